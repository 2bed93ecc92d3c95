// tarvisk-bench-tally: what a subscriber printed of a paced stream (tarvisk-bench-pace), each
// line stamped as it arrives.
//
//   tarvisk-bench-tally N [MARK...]
//
// Reads a subscriber's output on standard input, one publication a line, its payload the last
// word (tarvisk-sub prints "topic payload", mosquitto_sub the payload alone); a line is stamped
// when it is read, so the subscriber is to flush each line (both do). A payload "ready" is the
// sign that the subscriber has subscribed: its first arrival is printed as "ready at T" and it is
// not counted. Of the stream's lines 0..N-1 it prints, as they happen, "mark M at T" once M
// different lines have arrived, for each MARK, and "complete at T" once every one has; T is in
// seconds since the epoch. At the end of the input one RESULT line:
//
//   RESULT received=R distinct=D duplicates=R-D missing=N-D wrong=W complete=T|-
//          stalls=MS,MS...|- stalled=MS
//
// wrong counts the lines that are neither a line of the stream nor the marker; stalls are the
// gaps of more than 200 ms between two arrivals before the stream was complete, in
// milliseconds, and stalled their sum: the time the stream stood still at the subscriber.
//
// Exit codes: 0 every line arrived and nothing wrong; 1 a line missing or a wrong one; 2 usage.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FloodPayload.h"

namespace {

constexpr std::string_view Ready = "ready";
constexpr double StallSeconds = 0.2;

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class TTally {
 public:
  TTally(uint64_t N, std::vector<uint64_t> Marks) : FSeen(N), FMarks(std::move(Marks)) {}

  // One line of the subscriber's output, without its line end, read at At.
  void Take(std::string_view Line, double At);
  bool Complete() const { return FDistinct == FSeen.size(); }
  // Every line of the stream arrived, and nothing else but the marker.
  bool Right() const { return Complete() && FWrong == 0; }
  void PrintResult() const;

 private:
  void Arrived(uint64_t Line, double At);

  std::vector<bool> FSeen;
  std::vector<uint64_t> FMarks;
  uint64_t FReceived = 0;
  uint64_t FDistinct = 0;
  uint64_t FWrong = 0;
  bool FReady = false;
  std::optional<double> FLast;
  std::optional<double> FCompleteAt;
  std::vector<double> FStalls;
};

void TTally::Take(std::string_view Line, double At) {
  const size_t Space = Line.rfind(' ');
  const std::string_view Payload = Space == std::string_view::npos ? Line : Line.substr(Space + 1);
  if (Payload == Ready) {
    if (!FReady) std::printf("ready at %.6f\n", At);
    FReady = true;
    return;
  }
  const auto Sequence = Flood::Sequence(Payload);
  if (!Sequence || *Sequence >= FSeen.size()) {
    ++FWrong;
    return;
  }
  Arrived(*Sequence, At);
}

void TTally::Arrived(uint64_t Line, double At) {
  ++FReceived;
  if (!FCompleteAt && FLast && At - *FLast > StallSeconds) FStalls.push_back(At - *FLast);
  FLast = At;
  if (FSeen[Line]) return;
  FSeen[Line] = true;
  ++FDistinct;
  for (const uint64_t Mark : FMarks)
    if (Mark == FDistinct)
      std::printf("mark %llu at %.6f\n", static_cast<unsigned long long>(Mark), At);
  if (Complete()) {
    FCompleteAt = At;
    std::printf("complete at %.6f\n", At);
  }
}

void TTally::PrintResult() const {
  std::string Stalls;
  double Stalled = 0;
  for (const double Stall : FStalls) {
    if (!Stalls.empty()) Stalls += ',';
    Stalls += std::to_string(std::llround(Stall * 1000));
    Stalled += Stall;
  }
  std::printf(
      "RESULT received=%llu distinct=%llu duplicates=%llu missing=%llu wrong=%llu complete=%s "
      "stalls=%s stalled=%lld\n",
      static_cast<unsigned long long>(FReceived), static_cast<unsigned long long>(FDistinct),
      static_cast<unsigned long long>(FReceived - FDistinct),
      static_cast<unsigned long long>(FSeen.size() - FDistinct),
      static_cast<unsigned long long>(FWrong),
      FCompleteAt ? std::to_string(*FCompleteAt).c_str() : "-",
      Stalls.empty() ? "-" : Stalls.c_str(), std::llround(Stalled * 1000));
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto N = argc >= 2 ? Flood::Count(argv[1]) : std::nullopt;
  std::vector<uint64_t> Marks;
  for (int At = 2; N && At < argc; ++At) {
    const auto Mark = Flood::Count(argv[At]);
    if (!Mark || *Mark > *N) {
      std::fprintf(stderr, "tarvisk-bench-tally: a mark is a count of lines, 1 to N\n");
      return 2;
    }
    Marks.push_back(*Mark);
  }
  if (!N) {
    std::fprintf(stderr, "usage: tarvisk-bench-tally N [MARK...]\n");
    return 2;
  }
  // Each event line goes out at once: the script waits on it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TTally Tally(*N, std::move(Marks));
  std::string Pending;
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    const double At = EpochNow();
    Pending.append(Buffer, static_cast<size_t>(Got));
    size_t From = 0;
    for (size_t End; (End = Pending.find('\n', From)) != std::string::npos; From = End + 1)
      Tally.Take(std::string_view(Pending).substr(From, End - From), At);
    Pending.erase(0, From);
  }
  // An unfinished last line is a line too.
  if (!Pending.empty()) Tally.Take(Pending, EpochNow());
  Tally.PrintResult();
  return Tally.Right() ? 0 : 1;
}
