#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "Object.h"

namespace Tarvisk {

// Set once a thread has finished for good: Execute returned, OnTerminate ran, and the run let go
// of the thread object (with FreeOnTerminate, released it). It outlives the thread object, so a
// waiter can hold it after the thread has freed itself.
struct TThreadEnd {
  std::atomic<bool> Ended{false};
};

// A worker thread in the style of a classic thread class.
//
// Created suspended; Start runs Execute on a new thread. Terminate only raises the stop flag,
// which Execute polls through Terminated. When Execute ends (normally or by an exception, kept
// in FatalException), OnTerminate runs on the main thread through MainThread::Synchronize while
// the ending thread waits, unless the owner asked for a silent end (EndSilently); then, with
// FreeOnTerminate, the object deletes itself. Such a thread must be created with new, and after
// Start its owner must not delete it.
//
// A thread made with std::make_shared is instead one of its own owners while it runs: its object
// lives until its run has ended and no other owner holds it, so an owner never meets a freed
// thread, whatever the thread did meanwhile. Such a thread must not set FreeOnTerminate.
//
// OnTerminate is read on the main thread only, inside the synchronised call, so the owner may
// change or clear it on the main thread at any time. FreeOnTerminate counts as it was at Start.
//
// Destroying a started thread joined by its owner terminates it and waits for its end
// (serving main-thread calls when on the main thread). A subclass whose Execute uses its own
// members must end the thread (Terminate, WaitFor) in its own destructor, before those members go.
class TThread : public TObject, public std::enable_shared_from_this<TThread> {
 public:
  using TNotifyEvent = std::function<void(TObject* Sender)>;

  TThread();
  ~TThread() override;

  void Start();
  void Terminate();
  bool Terminated() const;

  // Waits for the end of a thread that is neither freeing itself nor shared. On the main thread
  // it keeps serving main-thread calls meanwhile.
  void WaitFor();

  std::shared_ptr<const TThreadEnd> EndSignal() const { return FEnd; }

  // Any thread: the thread's end reaches nobody (no OnTerminate, no main-thread call), so that
  // an owner that lets go of it need not wait for it. False when the end has begun already; it
  // then runs as usual.
  bool EndSilently();

  // The running thread's identifier, known after Start for a thread that does not free itself.
  std::thread::id ThreadId() const { return FThreadId; }

  bool FreeOnTerminate = false;
  TNotifyEvent OnTerminate;
  std::exception_ptr FatalException;

 protected:
  virtual void Execute() = 0;

 private:
  // Self is the run's own hold on a shared thread (empty otherwise).
  void Run(std::shared_ptr<TThread> Self);

  std::atomic<bool> FTerminated{false};
  // Whether the end is to be reported; whoever sets it first decides.
  enum TEndNotice { END_UNDECIDED, END_REPORTED, END_SILENT };
  std::atomic<TEndNotice> FEndNotice{END_UNDECIDED};
  bool FStarted = false;
  // FreeOnTerminate as it was at Start: whether the thread was detached decides who frees it.
  bool FFreeSelf = false;
  std::shared_ptr<TThreadEnd> FEnd = std::make_shared<TThreadEnd>();
  std::thread FThread;
  std::thread::id FThreadId;
};

// Main thread: waits until the thread behind End has ended, serving main-thread calls meanwhile
// (an ending thread waits for its OnTerminate to run there). Never touches the thread object.
// Returns false when Limit passed first.
bool WaitForThreadEnd(const std::shared_ptr<const TThreadEnd>& End,
                      std::chrono::milliseconds Limit = std::chrono::hours(1));

}  // namespace Tarvisk
