#include "MainThread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarvisk {

namespace MainThread {
namespace {

using TClock = std::chrono::steady_clock;

// A call queued by a waiting thread; it lives on that thread's stack.
struct TPending {
  const std::function<void()>& Call;
  std::thread::id Caller;
  std::exception_ptr Error;
  bool Done = false;
  // Its place in the order of queuing.
  uint64_t Number = 0;
};

struct TState {
  const std::thread::id Main = std::this_thread::get_id();
  std::mutex Lock;
  // Wakes ServeUntil: a call was queued or Notify ran.
  std::condition_variable Wake;
  // Wakes the queuing threads: a call has run.
  std::condition_variable Served;
  // Calls not yet running, oldest first: a call stays here until it runs, so that every wait
  // that serves sees it.
  std::deque<TPending*> Queue;
  // Numbers the queued calls.
  uint64_t Queued = 0;
  // Counts Notify calls, so that a waiter sees one that came between its checks.
  uint64_t Notifications = 0;
  // Copied under Lock and called outside it, so a hook may itself take locks.
  std::shared_ptr<const std::function<void()>> Hook;
  // The callers of the calls running now, innermost last. Main thread only.
  std::vector<std::thread::id> Serving;
};

// Never destroyed: worker threads may still queue calls or notify while the process exits.
TState& State() {
  static TState* const Instance = new TState;
  return *Instance;
}

// Created during static initialisation, which runs on the main thread: that records its id.
[[maybe_unused]] TState& GRecordMain = State();

void CallHook(const std::shared_ptr<const std::function<void()>>& Hook) {
  if (Hook) (*Hook)();
}

// Main thread: runs a queued call and hands its outcome back. The exception is handed over
// under the lock and never touched here again, so only the queuing thread releases it.
void Run(TPending& Pending) {
  TState& S = State();
  S.Serving.push_back(Pending.Caller);
  std::exception_ptr Error;
  try {
    Pending.Call();
  } catch (...) {
    Error = std::current_exception();
  }
  S.Serving.pop_back();
  {
    std::lock_guard Guard(S.Lock);
    Pending.Error = std::move(Error);
    Pending.Done = true;
  }
  S.Served.notify_all();
}

// Main thread: runs the oldest queued call, if any and if it was queued as number Last or
// earlier.
bool RunNext(uint64_t Last = UINT64_MAX) {
  TState& S = State();
  TPending* Pending = nullptr;
  {
    std::lock_guard Guard(S.Lock);
    if (S.Queue.empty() || S.Queue.front()->Number > Last) return false;
    Pending = S.Queue.front();
    S.Queue.pop_front();
  }
  Run(*Pending);
  return true;
}

}  // namespace

bool IsMainThread() {
  return std::this_thread::get_id() == State().Main;
}

void Synchronize(const std::function<void()>& Call) {
  if (IsMainThread()) {
    Call();
    return;
  }
  TState& S = State();
  TPending Pending{Call, std::this_thread::get_id(), nullptr, false};
  std::shared_ptr<const std::function<void()>> Hook;
  {
    std::lock_guard Guard(S.Lock);
    Pending.Number = ++S.Queued;
    S.Queue.push_back(&Pending);
    Hook = S.Hook;
  }
  S.Wake.notify_all();
  CallHook(Hook);
  {
    std::unique_lock Guard(S.Lock);
    S.Served.wait(Guard, [&Pending] { return Pending.Done; });
  }
  if (Pending.Error) std::rethrow_exception(Pending.Error);
}

bool CheckSynchronize() {
  if (!IsMainThread()) return false;
  TState& S = State();
  // Only the calls queued so far: calls that keep arriving cannot hold an event loop here. They
  // stay queued until they run, since one of them may end a client whose callback waits for a
  // later one, and the end's wait must be able to serve it.
  uint64_t Last = 0;
  {
    std::lock_guard Guard(S.Lock);
    Last = S.Queued;
  }
  bool Ran = false;
  while (RunNext(Last)) Ran = true;
  return Ran;
}

void SetWakeHook(std::function<void()> Hook) {
  auto Shared = Hook ? std::make_shared<const std::function<void()>>(std::move(Hook)) : nullptr;
  TState& S = State();
  std::lock_guard Guard(S.Lock);
  S.Hook = std::move(Shared);
}

bool ServeUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  TState& S = State();
  const bool Serving = IsMainThread();
  const auto Deadline = TClock::now() + Limit;
  for (;;) {
    uint64_t Seen = 0;
    {
      std::lock_guard Guard(S.Lock);
      Seen = S.Notifications;
    }
    while (Serving && RunNext()) {
      if (Done()) return true;
      // A stream of calls must not keep this loop past its limit.
      if (TClock::now() >= Deadline) return false;
    }
    if (Done()) return true;
    std::unique_lock Guard(S.Lock);
    const bool Woken = S.Wake.wait_until(
        Guard, Deadline, [&] { return (Serving && !S.Queue.empty()) || S.Notifications != Seen; });
    if (!Woken) {
      Guard.unlock();
      return Done();
    }
  }
}

void Notify() {
  TState& S = State();
  std::shared_ptr<const std::function<void()>> Hook;
  {
    std::lock_guard Guard(S.Lock);
    ++S.Notifications;
    Hook = S.Hook;
  }
  S.Wake.notify_all();
  CallHook(Hook);
}

void WakeWaiters() {
  TState& S = State();
  {
    std::lock_guard Guard(S.Lock);
    ++S.Notifications;
  }
  S.Wake.notify_all();
}

bool Serves(std::thread::id Caller) {
  const auto& Serving = State().Serving;
  return IsMainThread() && std::find(Serving.begin(), Serving.end(), Caller) != Serving.end();
}

}  // namespace MainThread

}  // namespace Tarvisk
