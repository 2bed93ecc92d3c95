// tarvisk-bench-raw-pub: the yardstick of a QoS 1 publisher, what a broker takes from one that
// keeps many publications in flight. Plain POSIX sockets and MQTT 3.1.1 built by hand: no client
// library, no thread, no lock.
//
//   tarvisk-bench-raw-pub [--in-flight N] HOST PORT TOPIC
//
// Connects (clean session), waits for the CONNACK, then publishes each line of standard input,
// without its line end, on TOPIC at QoS 1, keeping at most N (default 1000) unacknowledged. One
// poll() loop: as much input as the window has room for is encoded into one buffer and written
// with as few send() calls as the socket allows; PUBACKs are read 64 KiB at a time. Once every
// line is acknowledged it sends DISCONNECT and prints one line:
//
//   RESULT published=P acknowledged=A seconds=S
//
// Exit codes: 0 every line acknowledged; 1 the connection ended, the broker refused or sent no
// MQTT, or nothing was acknowledged for 30 s; 2 usage.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char* Program = "tarvisk-bench-raw-pub";
constexpr size_t DefaultInFlight = 1000;
constexpr size_t MaxInFlight = 65'000;
constexpr int ProgressLimitMs = 30'000;
constexpr size_t ReadSize = size_t{64} * 1024;
using TClock = std::chrono::steady_clock;

// Says why the run ends; false.
bool Fail(const char* What) {
  std::fprintf(stderr, "%s: %s\n", Program, What);
  return false;
}

// MQTT's variable-length remaining length.
void AppendLength(std::string& Out, size_t Length) {
  do {
    auto Byte = static_cast<uint8_t>(Length % 128);
    Length /= 128;
    if (Length > 0) Byte |= 0x80;
    Out.push_back(static_cast<char>(Byte));
  } while (Length > 0);
}

void AppendWord(std::string& Out, size_t Value) {
  Out.push_back(static_cast<char>((Value >> 8) & 0xFF));
  Out.push_back(static_cast<char>(Value & 0xFF));
}

std::string ConnectPacket(std::string_view ClientId) {
  std::string Body;
  AppendWord(Body, 4);
  Body += "MQTT";
  Body.push_back(4);     // protocol level 3.1.1
  Body.push_back(0x02);  // clean session
  AppendWord(Body, 60);  // keep-alive, s
  AppendWord(Body, ClientId.size());
  Body += ClientId;
  std::string Packet(1, '\x10');
  AppendLength(Packet, Body.size());
  return Packet + Body;
}

void AppendPublish(std::string& Out, std::string_view Topic, std::string_view Payload,
                   uint16_t Id) {
  Out.push_back('\x32');  // PUBLISH, QoS 1
  AppendLength(Out, 2 + Topic.size() + 2 + Payload.size());
  AppendWord(Out, Topic.size());
  Out += Topic;
  AppendWord(Out, Id);
  Out += Payload;
}

int Dial(const char* Host, const char* Port) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Host, Port, &Hints, &Found) != 0) return -1;
  int Fd = -1;
  for (const addrinfo* At = Found; At && Fd < 0; At = At->ai_next) {
    Fd = socket(At->ai_family, At->ai_socktype | SOCK_CLOEXEC, At->ai_protocol);
    if (Fd >= 0 && connect(Fd, At->ai_addr, At->ai_addrlen) != 0) {
      close(Fd);
      Fd = -1;
    }
  }
  freeaddrinfo(Found);
  if (Fd < 0) return -1;
  const int On = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  return Fd;
}

class TPublisher {
 public:
  TPublisher(int Socket, std::string Topic, size_t InFlight)
      : FSocket(Socket), FTopic(std::move(Topic)), FWindow(InFlight) {}

  // Until every line is acknowledged; false, with the reason on standard error, when that fails.
  bool Run();
  uint64_t Published() const { return FPublished; }
  uint64_t Acknowledged() const { return FAcknowledged; }

 private:
  // Encodes whole lines of the input while the window has room.
  void EncodeLines();
  // Writes what the socket takes now; false on a socket error.
  bool Flush();
  // Reads what came and takes its packets; false once the connection ended or the bytes are no
  // MQTT.
  bool Receive();
  bool TakePackets();

  const int FSocket;
  const std::string FTopic;
  const size_t FWindow;
  std::string FInput;
  size_t FInputFrom = 0;
  bool FInputEnded = false;
  std::string FOut;
  size_t FOutFrom = 0;
  std::string FIn;
  std::bitset<65536> FHeld;
  uint16_t FNextId = 1;
  size_t FInFlight = 0;
  uint64_t FPublished = 0;
  uint64_t FAcknowledged = 0;
  bool FConnAcked = false;
};

void TPublisher::EncodeLines() {
  while (FInFlight < FWindow) {
    const size_t End = FInput.find('\n', FInputFrom);
    if (End == std::string::npos) break;
    while (FNextId == 0 || FHeld.test(FNextId)) ++FNextId;
    FHeld.set(FNextId);
    AppendPublish(FOut, FTopic, std::string_view(FInput).substr(FInputFrom, End - FInputFrom),
                  FNextId++);
    ++FInFlight;
    ++FPublished;
    FInputFrom = End + 1;
  }
  if (FInputFrom > 0 && FInputFrom == FInput.size()) {
    FInput.clear();
    FInputFrom = 0;
  }
}

bool TPublisher::Flush() {
  while (FOutFrom < FOut.size()) {
    const ssize_t Sent =
        send(FSocket, FOut.data() + FOutFrom, FOut.size() - FOutFrom, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    FOutFrom += static_cast<size_t>(Sent);
  }
  FOut.clear();
  FOutFrom = 0;
  return true;
}

bool TPublisher::Receive() {
  const size_t Had = FIn.size();
  FIn.resize(Had + ReadSize);
  const ssize_t Got = recv(FSocket, FIn.data() + Had, ReadSize, MSG_DONTWAIT);
  if (Got <= 0) {
    FIn.resize(Had);
    return Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  FIn.resize(Had + static_cast<size_t>(Got));
  return TakePackets();
}

bool TPublisher::TakePackets() {
  size_t At = 0;
  for (;;) {
    // The fixed header: the type byte and up to four length bytes.
    size_t Length = 0;
    size_t Header = 1;
    bool Whole = false;
    for (unsigned Shift = 0; Header < 5 && At + Header < FIn.size(); Shift += 7) {
      const auto Byte = static_cast<uint8_t>(FIn[At + Header++]);
      Length |= size_t{Byte & 0x7Fu} << Shift;
      if ((Byte & 0x80) == 0) {
        Whole = true;
        break;
      }
    }
    if (!Whole) {
      if (Header >= 5) return Fail("the broker sent no MQTT");
      break;
    }
    if (At + Header + Length > FIn.size()) break;
    const auto Type = static_cast<uint8_t>(FIn[At]) >> 4;
    const auto* Body = reinterpret_cast<const uint8_t*>(FIn.data() + At + Header);
    if (Type == 2) {  // CONNACK
      if (Length < 2 || Body[1] != 0) return Fail("the broker refused the connection");
      FConnAcked = true;
    } else if (Type == 4 && Length >= 2) {  // PUBACK
      const auto Id = static_cast<uint16_t>(Body[0] << 8 | Body[1]);
      if (FHeld.test(Id)) {
        FHeld.reset(Id);
        --FInFlight;
        ++FAcknowledged;
      }
    }
    At += Header + Length;
  }
  FIn.erase(0, At);
  return true;
}

bool TPublisher::Run() {
  auto LastProgress = TClock::now();
  for (;;) {
    if (FConnAcked) EncodeLines();
    if (!Flush()) return Fail("the connection ended");
    const bool LinesLeft = FInput.find('\n', FInputFrom) != std::string::npos;
    if (FInputEnded && !LinesLeft && FInFlight == 0 && FOut.empty()) return true;
    // The input is read only while the window has room for more than it holds.
    const bool WantInput = FConnAcked && !FInputEnded && !LinesLeft;
    pollfd Watched[] = {{FSocket, static_cast<short>(POLLIN | (FOut.empty() ? 0 : POLLOUT)), 0},
                        {STDIN_FILENO, static_cast<short>(WantInput ? POLLIN : 0), 0}};
    const auto Left =
        ProgressLimitMs -
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LastProgress).count();
    if (Left <= 0) return Fail("nothing acknowledged for 30 s");
    if (poll(Watched, 2, static_cast<int>(Left)) < 0 && errno != EINTR) return Fail("poll failed");
    if (Watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const uint64_t Before = FAcknowledged;
      if (!Receive()) return Fail("the connection ended");
      if (FAcknowledged != Before) LastProgress = TClock::now();
    }
    if (!(Watched[1].revents & (POLLIN | POLLHUP))) continue;
    const size_t Had = FInput.size();
    FInput.resize(Had + ReadSize);
    const ssize_t Got = read(STDIN_FILENO, FInput.data() + Had, ReadSize);
    FInput.resize(Had + static_cast<size_t>(std::max<ssize_t>(Got, 0)));
    if (Got > 0) continue;
    // The end of the input; an unfinished last line is published too.
    FInputEnded = true;
    if (FInput.size() > FInputFrom && FInput.back() != '\n') FInput += '\n';
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  size_t InFlight = DefaultInFlight;
  int First = 1;
  if (argc > 2 && std::strcmp(argv[1], "--in-flight") == 0) {
    InFlight = std::strtoul(argv[2], nullptr, 10);
    First = 3;
  }
  if (argc - First != 3 || InFlight == 0 || InFlight > MaxInFlight) {
    std::fprintf(stderr, "usage: %s [--in-flight N (1 to %zu)] HOST PORT TOPIC\n", Program,
                 MaxInFlight);
    return 2;
  }
  const int Socket = Dial(argv[First], argv[First + 1]);
  if (Socket < 0) {
    Fail("cannot connect");
    return 1;
  }
  const std::string Connect = ConnectPacket(std::string(Program) + "-" + std::to_string(getpid()));
  if (send(Socket, Connect.data(), Connect.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(Connect.size())) {
    Fail("cannot send CONNECT");
    return 1;
  }

  const auto Start = TClock::now();
  TPublisher Publisher(Socket, argv[First + 2], InFlight);
  const bool Done = Publisher.Run();
  const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  if (Done) {
    const char Disconnect[] = {'\xE0', '\x00'};
    send(Socket, Disconnect, sizeof Disconnect, MSG_NOSIGNAL);
  }
  close(Socket);
  std::printf("RESULT published=%llu acknowledged=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(Publisher.Published()),
              static_cast<unsigned long long>(Publisher.Acknowledged()), Seconds);
  return Done ? 0 : 1;
}
