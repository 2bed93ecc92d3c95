/*
 * Plays the server's end of a TCP connection, so that a test decides which bytes a client gets and
 * when. The constructor binds and listens, Accept makes one connection the current client, and the
 * reading, sending and closing methods act on that one. Reads poll against a deadline fixed when
 * the call begins. Time-outs and lost clients show in the return values, whereas a failure to
 * listen throws. The free functions at the end turn hexadecimal text into bytes and packets into
 * text.
 */
#include "ScriptedBroker.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// Waits until Fd is readable (or closed) before Deadline.
bool Readable(int Fd, TClock::time_point Deadline) {
  for (;;) {
    // Computed anew each round, so that signals do not lengthen the wait. Rounding up keeps a
    // remaining 0.4 ms from becoming a poll of 0 ms. A deadline already passed is clamped to 0,
    // since a negative time-out would wait forever; data already there is still noticed.
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
    pollfd Entry{Fd, POLLIN, 0};
    const int Ready = poll(&Entry, 1, static_cast<int>(std::max<int64_t>(Left.count(), 0)));
    if (Ready > 0) return true;
    if (Ready == 0 || errno != EINTR) return false;
  }
}

// Resets the caller's variable, so that closing twice is harmless and the other methods can tell a
// missing socket by its negative value.
void CloseFd(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error("scripted broker: " + What + " failed, errno " + std::to_string(errno));
}

// Reads Count bytes into Into before Deadline; returns how many arrived.
size_t ReadInto(int Fd, uint8_t* Into, size_t Count, TClock::time_point Deadline) {
  size_t Got = 0;
  while (Got < Count && Fd >= 0 && Readable(Fd, Deadline)) {
    const ssize_t Read = recv(Fd, Into + Got, Count - Got, 0);
    // End of stream or an error ends the loop with what has arrived so far; an interrupted call is
    // repeated.
    if (Read <= 0 && !(Read < 0 && errno == EINTR)) break;
    if (Read > 0) Got += static_cast<size_t>(Read);
  }
  return Got;
}

}  // namespace

TScriptedBroker::TScriptedBroker(const std::string& Address, int Port) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  // Address must be numeric: a host name fails here and is never looked up.
  Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Address.c_str(), std::to_string(Port).c_str(), &Hints, &Found) != 0)
    Fail("resolving " + Address);
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Addresses(Found, freeaddrinfo);

  FListen = socket(Found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) Fail("socket");
  const int On = 1;
  // Lets a fixed port be bound again while connections of an earlier listener are still in
  // TIME_WAIT.
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  if (bind(FListen, Found->ai_addr, Found->ai_addrlen) != 0 || listen(FListen, 8) != 0) {
    // Saved because closing may change errno, which Fail reports. The socket is closed here since
    // a constructor that throws runs no destructor.
    const int Error = errno;
    CloseFd(FListen);
    errno = Error;
    Fail("listening on " + Address);
  }
  // With Port 0 the kernel picks the port, so the number is read back from the socket.
  sockaddr_storage Bound{};
  socklen_t Size = sizeof Bound;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&Bound), &Size);
  FPort = ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&Bound)->sin_port);
}

TScriptedBroker::~TScriptedBroker() {
  CloseFd(FClient);
  CloseFd(FListen);
}

bool TScriptedBroker::Accept(std::chrono::milliseconds Wait) {
  if (FListen < 0 || !Readable(FListen, TClock::now() + Wait)) return false;
  const int Client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (Client < 0) return false;
  // The former client is dropped only now, so an Accept that times out leaves it connected.
  CloseFd(FClient);
  FClient = Client;
  return true;
}

TScriptedBroker::Bytes TScriptedBroker::Read(size_t Count, std::chrono::milliseconds Wait) {
  Bytes Data(Count);
  Data.resize(ReadInto(FClient, Data.data(), Count, TClock::now() + Wait));
  return Data;
}

TScriptedBroker::Bytes TScriptedBroker::ReadPacket(std::chrono::milliseconds Wait) {
  // One deadline covers the whole packet, however many pieces it comes in.
  const auto Deadline = TClock::now() + Wait;
  Bytes Packet;
  uint8_t Byte = 0;
  if (ReadInto(FClient, &Byte, 1, Deadline) != 1) return {};
  Packet.push_back(Byte);
  // Remaining length: 7 bits per byte, low group first, high bit set while more follow.
  size_t Remaining = 0;
  for (int Shift = 0;; Shift += 7) {
    // Shifts 0, 7, 14 and 21 are the four length bytes MQTT permits; a fifth is refused. The bytes
    // C1 02 give 0x41 + (2 << 7) = 65 + 256 = 321.
    if (Shift > 21 || ReadInto(FClient, &Byte, 1, Deadline) != 1) return {};
    Packet.push_back(Byte);
    Remaining |= static_cast<size_t>(Byte & 0x7F) << Shift;
    if ((Byte & 0x80) == 0) break;
  }
  const size_t Header = Packet.size();
  Packet.resize(Header + Remaining);
  // Bytes taken before a time-out are not put back, so a later read goes on from the middle of the
  // packet.
  if (ReadInto(FClient, Packet.data() + Header, Remaining, Deadline) != Remaining) return {};
  return Packet;
}

std::optional<TScriptedBroker::Bytes> TScriptedBroker::ReadSome(std::chrono::milliseconds Wait) {
  if (FClient < 0) return std::nullopt;
  if (!Readable(FClient, TClock::now() + Wait)) return Bytes();
  // Takes at most 4096 bytes; more stays in the socket for the next call.
  Bytes Data(4096);
  for (;;) {
    const ssize_t Count = recv(FClient, Data.data(), Data.size(), 0);
    if (Count > 0) {
      Data.resize(static_cast<size_t>(Count));
      return Data;
    }
    if (Count < 0 && errno == EINTR) continue;
    // A failed recv, as after a reset, counts as closed just like the end of stream.
    return std::nullopt;
  }
}

bool TScriptedBroker::Send(const Bytes& Data) {
  size_t Sent = 0;
  while (FClient >= 0 && Sent < Data.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the test process. The kernel may take only part of the data, so the loop continues from
    // Sent.
    const ssize_t Count = send(FClient, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
    if (Count < 0 && errno != EINTR) return false;
    if (Count > 0) Sent += static_cast<size_t>(Count);
  }
  return FClient >= 0;
}

// A reset counts as closed too; with no accepted client the answer is false at once.
bool TScriptedBroker::PeerClosed(std::chrono::milliseconds Wait) {
  const auto Deadline = TClock::now() + Wait;
  uint8_t Discard[4096];
  // Whatever the client still sends before closing is of no interest here.
  while (FClient >= 0 && Readable(FClient, Deadline)) {
    const ssize_t Count = recv(FClient, Discard, sizeof Discard, 0);
    if (Count == 0 || (Count < 0 && errno != EINTR)) return true;
  }
  return false;
}

void TScriptedBroker::CloseClient() {
  CloseFd(FClient);
}

void TScriptedBroker::ResetClient() {
  if (FClient < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset, so it must be set
  // before the descriptor is closed.
  const linger Abort{1, 0};
  setsockopt(FClient, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  CloseFd(FClient);
}

void TScriptedBroker::StopListening() {
  CloseFd(FListen);
}

std::vector<uint8_t> Hex(const std::string& Text) {
  std::vector<uint8_t> Bytes;
  std::string Digits;
  for (const char C : Text) {
    // Dropped before the digits are paired, so "3 0" also gives 0x30.
    if (C == ' ') continue;
    // The cast matters where char is signed: isxdigit is undefined for negative values other than
    // EOF.
    if (!std::isxdigit(static_cast<unsigned char>(C)))
      throw std::invalid_argument("Hex: bad digit in '" + Text + "'");
    Digits += C;
    if (Digits.size() == 2) {
      Bytes.push_back(static_cast<uint8_t>(std::stoi(Digits, nullptr, 16)));
      Digits.clear();
    }
  }
  if (!Digits.empty()) throw std::invalid_argument("Hex: odd digit count in '" + Text + "'");
  return Bytes;
}

std::string HexText(const std::string& Text) {
  const std::vector<uint8_t> Bytes = Hex(Text);
  return {Bytes.begin(), Bytes.end()};
}

std::string DescribePacket(const std::vector<uint8_t>& Packet) {
  static const char* const Names[16] = {"RESERVED",  "CONNECT",  "CONNACK",     "PUBLISH",
                                        "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                        "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                        "PINGREQ",   "PINGRESP", "DISCONNECT",  "AUTH"};
  if (Packet.empty()) return "(no packet)";
  size_t Remaining = 0;
  size_t Pos = 1;
  // Stops at the end of a short packet or after four length bytes, so that incomplete packets can
  // be described too. The length printed is the one the header states, which may differ from the
  // data shown.
  for (int Shift = 0; Pos < Packet.size() && Pos <= 4; Shift += 7) {
    const uint8_t Byte = Packet[Pos++];
    Remaining |= static_cast<size_t>(Byte & 0x7F) << Shift;
    if ((Byte & 0x80) == 0) break;
  }
  // The upper four bits are the type: 20 02 00 00 has type 2 and becomes "CONNACK len=2 [00 00]".
  std::string Text =
      std::string(Names[Packet[0] >> 4]) + " len=" + std::to_string(Remaining) + " [";
  for (size_t I = Pos; I < Packet.size(); ++I) {
    // Holds the longest piece exactly: a space, two digits and the terminator.
    char Pair[4];
    std::snprintf(Pair, sizeof Pair, I == Pos ? "%02X" : " %02X", Packet[I]);
    Text += Pair;
  }
  return Text + "]";
}
