#include "Thread.h"

#include "MainThread.h"

namespace Tarvisk {

TThread::TThread() = default;

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  if (FStarted) return;
  FStarted = true;
  FFreeSelf = FreeOnTerminate;
  std::thread Worker(&TThread::Run, this);
  // A self-freeing thread may already be gone here, so only the local handle is touched.
  if (FFreeSelf) {
    Worker.detach();
  } else {
    FThread = std::move(Worker);
  }
}

void TThread::Terminate() {
  FTerminated = true;
}

bool TThread::Terminated() const {
  return FTerminated;
}

void TThread::WaitFor() {
  if (!FThread.joinable()) return;
  // The ending thread waits on the main thread for OnTerminate, so the main thread must serve.
  if (MainThread::IsMainThread()) {
    while (!WaitForThreadEnd(FEnd)) {
    }
  }
  FThread.join();
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    FatalException = std::current_exception();
  }
  // An exception escaping OnTerminate ends the program, as on any thread.
  MainThread::Synchronize([this] {
    if (OnTerminate) OnTerminate(this);
  });
  const std::shared_ptr<TThreadEnd> End = FEnd;
  if (FFreeSelf) delete this;
  End->Ended = true;
  MainThread::Notify();
}

bool WaitForThreadEnd(const std::shared_ptr<const TThreadEnd>& End,
                      std::chrono::milliseconds Limit) {
  return MainThread::ServeUntil([&End] { return End->Ended.load(); }, Limit);
}

}  // namespace Tarvisk
