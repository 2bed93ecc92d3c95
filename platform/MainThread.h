#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Tarvisk {

// The main thread's call queue. Worker threads hand calls to the main thread and wait for
// them to run; whatever event loop the main thread runs serves the queue. The loop installs a
// wake hook so that it learns of a queued call at once instead of at its next poll.
//
// The main thread is the thread that initialised the program (static initialisation).
namespace MainThread {

bool IsMainThread();

// Runs Call on the main thread and returns once it has run. On the main thread itself the call
// runs at once. An exception thrown by Call is rethrown here, on the calling thread.
void Synchronize(const std::function<void()>& Call);

// Main thread: runs every call queued so far, oldest first, and none queued meanwhile. True when
// at least one ran. A call not run yet stays queued, so that a wait inside one of them
// (ServeUntil, or a client's end that waits for its callback) serves it.
bool CheckSynchronize();

// Called on the queuing thread each time a call is queued, and by every Notify (an MQTT client
// notifies when one of its queues stops being empty). The hook must be cheap and thread-safe,
// e.g. post an event to the main loop. The library calls it with none of its locks held, so it
// may take a lock that the main thread holds while it calls the library. It must not wait for
// the main thread to serve: a thread that hands a call over calls the hook before its call can
// run. An empty hook removes it.
void SetWakeHook(std::function<void()> Hook);

// Main thread: serves queued calls until Done() is true or Limit has passed.
// Returns the last value of Done(). Done is re-checked after every served call and after every
// Notify(); it must be cheap.
bool ServeUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit);

// Any thread: wakes ServeUntil so that it re-checks its condition, and calls the wake hook.
void Notify();

// Any thread: wakes ServeUntil so that it re-checks its condition, without the wake hook: for a
// condition that only ServeUntil waits for (a thread's end, a callback's return).
void WakeWaiters();

// Main thread: true while a call that Caller handed over with Synchronize is running, at any
// depth of serving. Caller waits for that call, so the main thread must not wait for Caller
// before the call returns.
bool Serves(std::thread::id Caller);

}  // namespace MainThread

}  // namespace Tarvisk
