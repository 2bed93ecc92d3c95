#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "MainThread.h"
#include "Thread.h"

using namespace Tarvisk;

using namespace std::chrono_literals;

namespace {

// Polls a condition set by another thread, for at most Limit.
bool Eventually(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 10s) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread running a given body. Tests end it before destroying it, since the body is a member.
class TBodyThread : public TThread {
 public:
  using TBody = std::function<void(TBodyThread&)>;

  explicit TBodyThread(TBody Body, std::shared_ptr<std::atomic<bool>> Destroyed = nullptr)
      : FBody(std::move(Body)), FDestroyed(std::move(Destroyed)) {}
  ~TBodyThread() override {
    if (FDestroyed) *FDestroyed = true;
  }

 protected:
  void Execute() override { FBody(*this); }

 private:
  TBody FBody;
  std::shared_ptr<std::atomic<bool>> FDestroyed;
};

void UntilTerminated(TBodyThread& Self) {
  Eventually([&Self] { return Self.Terminated(); });
}

}  // namespace

TEST(MainThreadTest, SynchronizeRunsCallsOnTheMainThreadAndRethrowsOnTheWorker) {
  std::atomic<int> Hooks{0};
  MainThread::SetWakeHook([&Hooks] { ++Hooks; });
  std::thread::id RanOn;
  std::string Caught;
  std::atomic<bool> WorkerDone{false};
  std::thread Worker([&] {
    MainThread::Synchronize([&RanOn] { RanOn = std::this_thread::get_id(); });
    try {
      MainThread::Synchronize([] { throw std::runtime_error("thrown on main"); });
    } catch (const std::runtime_error& Error) {
      Caught = Error.what();
    }
    WorkerDone = true;
    MainThread::Notify();
  });
  EXPECT_TRUE(MainThread::ServeUntil([&WorkerDone] { return WorkerDone.load(); }, 10s));
  Worker.join();
  MainThread::SetWakeHook(nullptr);

  EXPECT_TRUE(MainThread::IsMainThread());
  EXPECT_EQ(RanOn, std::this_thread::get_id());
  EXPECT_EQ(Caught, "thrown on main");
  EXPECT_EQ(Hooks, 3) << "two queued calls and one Notify";
}

TEST(MainThreadTest, WakeHookAnnouncesAQueuedCallThatCheckSynchronizeRuns) {
  std::atomic<int> Hooks{0};
  MainThread::SetWakeHook([&Hooks] { ++Hooks; });
  bool Ran = false;
  std::atomic<bool> WorkerDone{false};
  std::thread Worker([&] {
    MainThread::Synchronize([&Ran] { Ran = true; });
    WorkerDone = true;
    MainThread::Notify();
  });
  EXPECT_TRUE(Eventually([&Hooks] { return Hooks == 1; }));
  EXPECT_FALSE(Ran) << "a queued call waits for the main thread";
  EXPECT_TRUE(MainThread::CheckSynchronize());
  // Serves on in case the hook failed, so that the worker can always be joined.
  MainThread::ServeUntil([&WorkerDone] { return WorkerDone.load(); }, 10s);
  Worker.join();
  MainThread::SetWakeHook(nullptr);

  EXPECT_TRUE(Ran);
  EXPECT_FALSE(MainThread::CheckSynchronize());
}

// CheckSynchronize once moved its whole batch out of the queue before running it: a call of the
// batch that waited for a later one of the same batch waited for good. It serves only the calls
// queued on entry, and leaves the rest where a nested wait finds them.
TEST(MainThreadTest, ACallOfABatchThatWaitsForALaterCallOfTheSameBatchFindsIt) {
  std::atomic<int> Queued{0};
  MainThread::SetWakeHook([&Queued] { ++Queued; });
  std::atomic<bool> SecondRan{false};
  bool FirstSawSecond = false;
  std::thread First([&] {
    MainThread::Synchronize(
        [&] { FirstSawSecond = MainThread::ServeUntil([&] { return SecondRan.load(); }, 5s); });
  });
  ASSERT_TRUE(Eventually([&Queued] { return Queued == 1; }));
  std::thread Second([&] { MainThread::Synchronize([&] { SecondRan = true; }); });
  ASSERT_TRUE(Eventually([&Queued] { return Queued == 2; }));
  MainThread::SetWakeHook(nullptr);
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_TRUE(FirstSawSecond) << "the nested wait did not find the rest of its batch";
  EXPECT_TRUE(SecondRan);
  First.join();
  Second.join();
}

// A call queued while a batch runs is left for the next batch, so that calls that keep coming
// cannot hold an event loop inside one CheckSynchronize.
TEST(MainThreadTest, CheckSynchronizeRunsOnlyTheCallsQueuedBeforeIt) {
  std::atomic<int> Queued{0};
  MainThread::SetWakeHook([&Queued] { ++Queued; });
  std::atomic<bool> LaterRan{false};
  std::thread Later;
  std::thread First([&] {
    MainThread::Synchronize([&] {
      Later = std::thread([&] { MainThread::Synchronize([&] { LaterRan = true; }); });
      Eventually([&Queued] { return Queued == 2; });
    });
  });
  ASSERT_TRUE(Eventually([&Queued] { return Queued == 1; }));
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_FALSE(LaterRan) << "a call queued during the batch ran in it";
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_TRUE(LaterRan);
  MainThread::SetWakeHook(nullptr);
  First.join();
  Later.join();
}

TEST(MainThreadTest, ServeUntilReturnsAtItsLimitOrWhenNotified) {
  EXPECT_FALSE(MainThread::ServeUntil([] { return false; }, 50ms));

  std::atomic<bool> Flag{false};
  std::thread Worker([&Flag] {
    std::this_thread::sleep_for(50ms);
    Flag = true;
    MainThread::Notify();
  });
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_TRUE(MainThread::ServeUntil([&Flag] { return Flag.load(); }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 30s) << "woken by Notify, not by the limit";
  Worker.join();
}

TEST(ThreadTest, RunsOnlyAfterStartAndSeesTerminate) {
  std::atomic<bool> Running{false};
  std::atomic<bool> SawTerminate{false};
  const auto Body = [&](TBodyThread& Self) {
    Running = true;
    UntilTerminated(Self);
    SawTerminate = Self.Terminated();
  };
  { TBodyThread NeverStarted(Body); }
  TBodyThread Thread(Body);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Running) << "a thread is created suspended";

  Thread.Start();
  EXPECT_TRUE(Eventually([&Running] { return Running.load(); }));
  Thread.Terminate();
  Thread.WaitFor();
  EXPECT_TRUE(SawTerminate);
  EXPECT_TRUE(Thread.EndSignal()->Ended);
  EXPECT_FALSE(Thread.FatalException);
}

TEST(ThreadTest, OnTerminateRunsOnTheMainThreadOnlyWhileItServes) {
  std::atomic<bool> Executed{false};
  int Calls = 0;
  std::thread::id CalledOn;
  TObject* Sender = nullptr;
  TBodyThread Thread([&Executed](TBodyThread&) { Executed = true; });
  Thread.OnTerminate = [&](TObject* From) {
    ++Calls;
    CalledOn = std::this_thread::get_id();
    Sender = From;
  };
  Thread.Start();
  ASSERT_TRUE(Eventually([&Executed] { return Executed.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Calls, 0) << "OnTerminate ran while the main thread was not serving";
  EXPECT_FALSE(Thread.EndSignal()->Ended) << "the thread must wait for its OnTerminate";

  EXPECT_TRUE(WaitForThreadEnd(Thread.EndSignal(), 10s));
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(CalledOn, std::this_thread::get_id());
  EXPECT_EQ(Sender, &Thread);
  // Thread is destroyed without WaitFor: its destructor must join the ended thread.
}

TEST(ThreadTest, SelfFreeingThreadKeepsItsExceptionForOnTerminateThenFreesItself) {
  auto Destroyed = std::make_shared<std::atomic<bool>>(false);
  auto* Thread = new TBodyThread(
      [](TBodyThread&) { throw std::runtime_error("failed in Execute"); }, Destroyed);
  Thread->FreeOnTerminate = true;
  bool DestroyedBeforeOnTerminate = true;
  std::string Message;
  Thread->OnTerminate = [&](TObject* Sender) {
    DestroyedBeforeOnTerminate = *Destroyed;
    const std::exception_ptr Fatal = static_cast<TThread*>(Sender)->FatalException;
    ASSERT_TRUE(Fatal);
    try {
      std::rethrow_exception(Fatal);
    } catch (const std::runtime_error& Error) {
      Message = Error.what();
    }
  };
  const auto End = Thread->EndSignal();
  Thread->Start();

  ASSERT_TRUE(WaitForThreadEnd(End, 10s));
  EXPECT_FALSE(DestroyedBeforeOnTerminate);
  EXPECT_EQ(Message, "failed in Execute");
  EXPECT_TRUE(*Destroyed) << "the end is signalled after the object released itself";
  EXPECT_TRUE(WaitForThreadEnd(End, 0ms));
}

TEST(ThreadTest, OnTerminateClearedOnTheMainThreadBeforeTheEndIsNotCalled) {
  bool Called = false;
  auto* Thread = new TBodyThread(UntilTerminated);
  Thread->FreeOnTerminate = true;
  Thread->OnTerminate = [&Called](TObject*) { Called = true; };
  const auto End = Thread->EndSignal();
  Thread->Start();
  // The thread cannot end before Terminate, so the object is still there.
  Thread->OnTerminate = nullptr;
  Thread->Terminate();

  ASSERT_TRUE(WaitForThreadEnd(End, 10s));
  EXPECT_FALSE(Called);
}

// A shared thread's object goes with the last of its owners and its run, whichever ends last.
TEST(ThreadTest, ASharedThreadLivesUntilItsRunHasEndedAndNoOwnerHoldsIt) {
  for (const bool OwnerFirst : {true, false}) {
    SCOPED_TRACE(OwnerFirst ? "the owner lets go first" : "the run ends first");
    auto Destroyed = std::make_shared<std::atomic<bool>>(false);
    auto Thread = std::make_shared<TBodyThread>(UntilTerminated, Destroyed);
    const std::weak_ptr<TBodyThread> Watch = Thread;
    const auto End = Thread->EndSignal();
    Thread->Start();
    if (OwnerFirst) {
      Thread.reset();
      EXPECT_FALSE(*Destroyed) << "freed while it runs";
      if (const auto Running = Watch.lock()) Running->Terminate();
      ASSERT_TRUE(WaitForThreadEnd(End, 10s));
    } else {
      Thread->Terminate();
      ASSERT_TRUE(WaitForThreadEnd(End, 10s));
      EXPECT_FALSE(*Destroyed) << "freed while its owner holds it";
      Thread.reset();
    }
    EXPECT_TRUE(*Destroyed);
  }
}
