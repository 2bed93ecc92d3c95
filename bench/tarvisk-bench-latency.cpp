// tarvisk-bench-latency: how soon one publication on an idle connection reaches a subscriber.
//
//   tarvisk-bench-latency [--rounds N] [--gap-ms G] HOST PORT TOPIC -- PUBLISHER-COMMAND...
//
// Subscribes to TOPIC through the client library, then starts PUBLISHER-COMMAND (no shell), which
// is to publish each line of its standard input on TOPIC, with that input a pipe from here.
// Warm-up lines go into the pipe every 100 ms until one arrives (the publisher is connected).
// Then N rounds (default 200): a pause of G ms (default 50), so that the publisher's connection
// is idle, then the round's number as one line into the pipe. A round's time runs from just
// before that write to the arrival of the publication, taken in the client's OnPublish callback
// on the receive thread, so the main thread's own wake is not part of it. Afterwards the pipe is
// closed and the publisher has 10 s to exit, with exit code 0. Prints the median, the 10th and
// 90th percentiles and the maximum, and one RESULT line.
//
// Exit codes: 0 measured; 1 a line did not arrive within 5 s, arrived wrong, or the publisher
// failed (ended early, a non-zero exit code, no exit within its limit); 2 usage; 3 set-up (no
// connection or subscription, the publisher not started, no warm-up line within 10 s).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FloodPayload.h"
#include "MQTT.h"
#include "MainThread.h"

using namespace Tarvisk;

namespace {

constexpr const char* Program = "tarvisk-bench-latency";
using TClock = Flood::TClock;
// Bounds: one round's line, the publisher's first line (its start and connection), its exit.
constexpr auto ArrivalLimit = std::chrono::seconds(5);
constexpr auto WarmUpLimit = std::chrono::seconds(10);
constexpr auto WarmUpEvery = std::chrono::milliseconds(100);
constexpr auto ExitLimit = std::chrono::seconds(10);
// Warm-up lines start with this; one may still arrive after the first, and is passed over.
constexpr std::string_view WarmUpPrefix = "warm-up ";

struct TArrival {
  std::string Payload;
  TClock::time_point At;
};

// Publications as the receive thread stamped them, taken by the main thread.
class TArrivals {
 public:
  // Receive thread: stamps the publication at once, then queues it and wakes the main thread.
  void Take(std::string Payload) {
    const auto At = TClock::now();
    {
      const std::lock_guard Lock(FMutex);
      FQueue.push_back({std::move(Payload), At});
    }
    MainThread::WakeWaiters();
  }

  // Main thread: the next arrival other than a warm-up line, waiting at most Limit while
  // serving main-thread calls; false when none came in time or the connection ended.
  bool Next(TMQTTClient& Client, std::chrono::milliseconds Limit, TArrival& Arrival) {
    bool Popped = false;
    MainThread::ServeUntil([&] { return (Popped = Pop(Arrival)) || !Client.ReaderRunning(); },
                           Limit);
    return Popped;
  }

  // Main thread: true once any line has arrived (a warm-up line included), serving main-thread
  // calls for at most Limit.
  bool AnyWithin(TMQTTClient& Client, std::chrono::milliseconds Limit) {
    MainThread::ServeUntil([&] { return Count() > 0 || !Client.ReaderRunning(); }, Limit);
    return Count() > 0;
  }

  void Clear() {
    const std::lock_guard Lock(FMutex);
    FQueue.clear();
  }

 private:
  size_t Count() {
    const std::lock_guard Lock(FMutex);
    return FQueue.size();
  }
  bool Pop(TArrival& Arrival) {
    const std::lock_guard Lock(FMutex);
    while (!FQueue.empty()) {
      Arrival = std::move(FQueue.front());
      FQueue.pop_front();
      if (!std::string_view(Arrival.Payload).starts_with(WarmUpPrefix)) return true;
    }
    return false;
  }

  std::mutex FMutex;
  std::deque<TArrival> FQueue;
};

// The publisher: started with its standard input the read end of a pipe whose write end this
// process keeps.
class TPublisher {
 public:
  // False (with the reason on standard error) when it could not be started.
  bool Start(char* const* Command) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) return Fail("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // dup2 clears close-on-exec on the copy only: the publisher keeps just its standard input.
    posix_spawn_file_actions_adddup2(&Actions, Pipe[0], STDIN_FILENO);
    const int Error = ::posix_spawnp(&FPid, Command[0], &Actions, nullptr, Command, environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[0]);
    FInput = Pipe[1];
    if (Error != 0) {
      std::fprintf(stderr, "%s: cannot start %s: %s\n", Program, Command[0], std::strerror(Error));
      FPid = -1;
      return false;
    }
    return true;
  }

  // The whole line, or false when the publisher no longer reads (it ended).
  bool Write(const std::string& Line) {
    return ::write(FInput, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size());
  }

  // Closes its input and waits (at most ExitLimit) for its exit; true for exit code 0. One that
  // does not end in time is killed.
  bool Finish() {
    ::close(FInput);
    FInput = -1;
    const auto Deadline = TClock::now() + ExitLimit;
    int Status = 0;
    pid_t Ended = 0;
    while ((Ended = ::waitpid(FPid, &Status, WNOHANG)) == 0 && TClock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Ended == 0) {
      std::fprintf(stderr, "%s: the publisher did not exit within %lld s after its input ended\n",
                   Program, static_cast<long long>(ExitLimit.count()));
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &Status, 0);
      return false;
    }
    if (Ended < 0 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
      std::fprintf(stderr, "%s: the publisher failed (%s %d)\n", Program,
                   Ended > 0 && WIFSIGNALED(Status) ? "signal" : "exit code",
                   Ended > 0 && WIFSIGNALED(Status) ? WTERMSIG(Status) : WEXITSTATUS(Status));
      return false;
    }
    return true;
  }

  // On a failure: the publisher does not outlive this program.
  void Kill() const {
    if (FPid > 0) ::kill(FPid, SIGKILL);
  }

 private:
  static bool Fail(const char* What) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, What, std::strerror(errno));
    return false;
  }

  pid_t FPid = -1;
  int FInput = -1;
};

struct TArguments {
  uint64_t Rounds = 200;
  std::chrono::milliseconds Gap{50};
  const char* Host = nullptr;
  uint64_t Port = 0;
  std::string Topic;
  char** Command = nullptr;
};

std::optional<TArguments> Parse(int argc, char* argv[]) {
  TArguments Arguments;
  int At = 1;
  for (; At + 1 < argc && std::strncmp(argv[At], "--", 2) == 0 && argv[At][2] != '\0'; At += 2) {
    const auto Value = Flood::Count(argv[At + 1]);
    if (!Value) return std::nullopt;
    if (std::strcmp(argv[At], "--rounds") == 0)
      Arguments.Rounds = *Value;
    else if (std::strcmp(argv[At], "--gap-ms") == 0)
      Arguments.Gap = std::chrono::milliseconds(*Value);
    else
      return std::nullopt;
  }
  // HOST PORT TOPIC -- and at least the command's name.
  if (argc - At < 5 || std::strcmp(argv[At + 3], "--") != 0) return std::nullopt;
  const auto Port = Flood::Count(argv[At + 1]);
  if (!Port || *Port > 65535 || argv[At + 2][0] == '\0') return std::nullopt;
  Arguments.Host = argv[At];
  Arguments.Port = *Port;
  Arguments.Topic = argv[At + 2];
  Arguments.Command = argv + At + 4;
  return Arguments;
}

double Micro(TClock::duration Time) {
  return std::chrono::duration<double, std::micro>(Time).count();
}

// Ends the program after a failure once the publisher is running: the publisher goes too.
[[noreturn]] void Abandon(const TPublisher& Publisher, int Code) {
  Publisher.Kill();
  Flood::QuickExit(Code);
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto Arguments = Parse(argc, argv);
  if (!Arguments) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--gap-ms G] HOST PORT TOPIC -- PUBLISHER-COMMAND...\n",
                 Program);
    return 2;
  }
  // Lines in the order they happen, beside the messages on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A publisher that ended makes a write fail with EPIPE rather than end this program.
  std::signal(SIGPIPE, SIG_IGN);

  TArrivals Arrivals;
  const auto Client = Flood::ConnectOrExit(
      {Arguments->Host, Arguments->Port, 1, {}, {}, TMQTTTransport::TCP, {}}, Program,
      [&](TMQTTClient& Subscriber) {
        Subscriber.OnPublish = [&](TObject*, const std::string&, std::string Payload, bool) {
          Arrivals.Take(std::move(Payload));
        };
      });
  Client->Subscribe(Arguments->Topic);
  std::string Why;
  if (!Flood::AwaitAck(*Client, TMQTTMessageType::SUBACK, std::chrono::seconds(10), Why)) {
    std::fprintf(stderr, "%s: no SUBACK: %s\n", Program, Why.c_str());
    Flood::QuickExit(3);
  }

  TPublisher Publisher;
  if (!Publisher.Start(Arguments->Command)) Abandon(Publisher, 3);
  // Until the publisher is connected: its first line through.
  bool WarmedUp = false;
  for (int Line = 0; !WarmedUp && Line < WarmUpLimit / WarmUpEvery; ++Line) {
    if (!Publisher.Write(std::string(WarmUpPrefix) + std::to_string(Line) + "\n")) {
      std::fprintf(stderr, "%s: the publisher ended before its first line arrived\n", Program);
      Abandon(Publisher, 3);
    }
    WarmedUp = Arrivals.AnyWithin(*Client, WarmUpEvery);
  }
  if (!WarmedUp) {
    std::fprintf(stderr, "%s: no line arrived within %lld s of the publisher's start\n", Program,
                 static_cast<long long>(WarmUpLimit.count()));
    Abandon(Publisher, 3);
  }
  Arrivals.Clear();

  std::vector<double> Times;
  for (uint64_t Round = 0; Round < Arguments->Rounds; ++Round) {
    std::this_thread::sleep_for(Arguments->Gap);
    const std::string Line = std::to_string(Round);
    const auto Written = TClock::now();
    if (!Publisher.Write(Line + "\n")) {
      std::fprintf(stderr, "%s: round %llu: the publisher has ended\n", Program,
                   static_cast<unsigned long long>(Round));
      Abandon(Publisher, 1);
    }
    TArrival Arrival;
    if (!Arrivals.Next(*Client, ArrivalLimit, Arrival)) {
      std::fprintf(stderr, "%s: round %llu: the line did not arrive within %lld s%s\n", Program,
                   static_cast<unsigned long long>(Round),
                   static_cast<long long>(ArrivalLimit.count()),
                   Client->ReaderRunning() ? "" : " (the subscriber's connection ended)");
      Abandon(Publisher, 1);
    }
    if (Arrival.Payload != Line) {
      std::fprintf(stderr, "%s: round %llu: \"%s\" arrived instead of \"%s\"\n", Program,
                   static_cast<unsigned long long>(Round), Arrival.Payload.c_str(), Line.c_str());
      Abandon(Publisher, 1);
    }
    Times.push_back(Micro(Arrival.At - Written));
  }
  if (!Publisher.Finish()) Flood::QuickExit(1);

  std::sort(Times.begin(), Times.end());
  const auto At = [&](double Share) {
    return Times[std::min(Times.size() - 1, static_cast<size_t>(Share * double(Times.size())))];
  };
  std::printf(
      "%s: %zu rounds %lld ms apart, line written -> publication received: median %.0f us, "
      "p10 %.0f us, p90 %.0f us, max %.0f us\n",
      Program, Times.size(), static_cast<long long>(Arguments->Gap.count()), At(0.5), At(0.1),
      At(0.9), Times.back());
  std::printf("RESULT median_us=%.0f p10_us=%.0f p90_us=%.0f rounds=%zu\n", At(0.5), At(0.1),
              At(0.9), Times.size());
  Client->Disconnect();
  Flood::QuickExit(0);
}
