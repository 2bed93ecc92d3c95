#include "Thread.h"

#include <cassert>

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
  std::shared_ptr<TThread> Self = weak_from_this().lock();
  assert(!(FFreeSelf && Self));
  if (FFreeSelf) {
    // The thread may have freed itself before std::thread's constructor returns: only the
    // temporary handle is touched.
    std::thread(&TThread::Run, this, nullptr).detach();
    return;
  }
  // A shared thread's run holds its object, so nobody joins it: its handle is detached.
  const bool Shared = Self != nullptr;
  std::thread Worker(&TThread::Run, this, std::move(Self));
  FThreadId = Worker.get_id();
  if (Shared) {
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

bool TThread::EndSilently() {
  TEndNotice Undecided = END_UNDECIDED;
  return FEndNotice.compare_exchange_strong(Undecided, END_SILENT) || FEndNotice == END_SILENT;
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

void TThread::Run(std::shared_ptr<TThread> Self) {
  try {
    Execute();
  } catch (...) {
    FatalException = std::current_exception();
  }
  // An exception escaping OnTerminate ends the program, as on any thread.
  TEndNotice Undecided = END_UNDECIDED;
  if (FEndNotice.compare_exchange_strong(Undecided, END_REPORTED)) {
    MainThread::Synchronize([this] {
      if (OnTerminate) OnTerminate(this);
    });
  }
  const std::shared_ptr<TThreadEnd> End = FEnd;
  if (FFreeSelf) delete this;
  // From here on the object may be gone: only the local End is touched. Only a wait for the end
  // learns of it: the program's wake hook is not called after the owner may have let go.
  Self.reset();
  End->Ended = true;
  MainThread::WakeWaiters();
}

bool WaitForThreadEnd(const std::shared_ptr<const TThreadEnd>& End,
                      std::chrono::milliseconds Limit) {
  return MainThread::ServeUntil([&End] { return End->Ended.load(); }, Limit);
}

}  // namespace Tarvisk
