#pragma once

#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "MQTT.h"
#include "MainThread.h"

// The flood the benchmarks send and check: every publication goes to FloodTopic and its payload
// is the message's sequence number in ten decimal digits, zero-padded, then '.' up to 64 bytes:
//   "0000000042......................................................"
namespace Flood {

constexpr std::string_view Topic = "bench/flood";
constexpr size_t PayloadSize = 64;
constexpr size_t SequenceDigits = 10;

inline std::string Payload(uint64_t Sequence) {
  std::string Text(PayloadSize, '.');
  char Digits[SequenceDigits + 1];
  std::snprintf(Digits, sizeof Digits, "%010llu",
                static_cast<unsigned long long>(Sequence % 10000000000ULL));
  Text.replace(0, SequenceDigits, Digits, SequenceDigits);
  return Text;
}

// The sequence number at the start of a flood payload; empty when the payload is not one.
inline std::optional<uint64_t> Sequence(std::string_view Payload) {
  if (Payload.size() != PayloadSize) return std::nullopt;
  uint64_t Value = 0;
  const char* End = Payload.data() + SequenceDigits;
  const auto [Ptr, Error] = std::from_chars(Payload.data(), End, Value);
  if (Error != std::errc() || Ptr != End) return std::nullopt;
  return Value;
}

// A count from the command line: decimal, at least 1.
inline std::optional<uint64_t> Count(const char* Text) {
  const std::string_view View(Text);
  uint64_t Value = 0;
  const auto [Ptr, Error] = std::from_chars(View.data(), View.data() + View.size(), Value);
  if (Error != std::errc() || Ptr != View.data() + View.size() || Value == 0) return std::nullopt;
  return Value;
}

// The broker and the flood's size from the command line: HOST PORT N (a port up to 65535), or
// URL N, the broker in the library's URL form (mqtt://, mqtts://, ws:// or wss://, with cafile= and
// protocol= if wanted, e.g. mqtt://127.0.0.1:1883?protocol=5); N at least 1. Empty when Count is
// neither 3 nor 2, or a number or the URL is not one.
struct TTarget {
  std::string Host;
  uint64_t Port;
  uint64_t N;
  // TLS, verified against the authorities in this file, when not empty.
  std::string CAFile;
  // The level CONNECT announces; the client's default when empty.
  std::optional<Tarvisk::TMQTTProtocol> Protocol;
  // ws:// and wss://: a WebSocket at Path.
  Tarvisk::TMQTTTransport Transport = Tarvisk::TMQTTTransport::TCP;
  std::string Path;
};

inline std::optional<TTarget> ParseTarget(const char* const* Args, size_t Count) {
  if (Count == 2) {
    const auto N = Flood::Count(Args[1]);
    const auto Parsed = Tarvisk::ParseBrokerURL(Args[0]);
    const auto* URL = std::get_if<Tarvisk::TBrokerURL>(&Parsed);
    if (!URL || !N) return std::nullopt;
    // mqtts:// without cafile= trusts the system's authorities, which a private broker's
    // certificate is not signed by: TLS here always names its authority.
    if (URL->TLS && URL->CAFile.empty()) return std::nullopt;
    return TTarget{
        URL->Host, static_cast<uint64_t>(URL->Port), *N, URL->CAFile, URL->Protocol, URL->Transport,
        URL->Path};
  }
  if (Count != 3) return std::nullopt;
  const auto Port = Flood::Count(Args[1]);
  const auto N = Flood::Count(Args[2]);
  if (!Port || *Port > 65535 || !N) return std::nullopt;
  return TTarget{Args[0], *Port, *N, {}, {}, Tarvisk::TMQTTTransport::TCP, {}};
}

// The usage line of a program that takes just the target, on standard error; returns exit code 2.
inline int Usage(const char* Program) {
  std::fprintf(stderr, "usage: %s HOST PORT N\n       %s URL N\n", Program, Program);
  return 2;
}

using TClock = std::chrono::steady_clock;

inline double Seconds(TClock::duration Span) {
  return std::chrono::duration<double>(Span).count();
}

// Waits for the acknowledgement of type Type, serving main-thread calls meanwhile. Returns null
// (with Why set) when the receive thread ended or Limit passed.
inline std::unique_ptr<Tarvisk::TMQTTMessageAck> AwaitAck(Tarvisk::TMQTTClient& Client,
                                                          Tarvisk::TMQTTMessageType Type,
                                                          std::chrono::milliseconds Limit,
                                                          std::string& Why) {
  const auto Deadline = TClock::now() + Limit;
  for (;;) {
    Tarvisk::MainThread::CheckSynchronize();
    while (auto Ack = Client.NextAck())
      if (Ack->MessageType == Type) return Ack;
    if (!Client.ReaderRunning()) {
      Why = "the connection ended";
      return nullptr;
    }
    if (TClock::now() >= Deadline) {
      Why = "no answer within " + std::to_string(Limit.count() / 1000) + " s";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ends the process without waiting for the receive thread (its socket closes with the process):
// a benchmark's end should cost nothing measurable.
[[noreturn]] inline void QuickExit(int Code) {
  std::fflush(nullptr);
  std::_Exit(Code);
}

// A client of Target named after Program and this process, connected: an accepting CONNACK was
// taken, and the time from Connect to it (the TLS handshake included) printed. Otherwise the
// process ends with exit code 3 and a message on standard error. Prepare, when given, sees the
// client before Connect (its callbacks count from there).
inline std::unique_ptr<Tarvisk::TMQTTClient> ConnectOrExit(
    const TTarget& Target, const char* Program,
    const std::function<void(Tarvisk::TMQTTClient&)>& Prepare = {}) {
  auto Client =
      std::make_unique<Tarvisk::TMQTTClient>(Target.Host, static_cast<int32_t>(Target.Port));
  Client->ClientId = std::string(Program) + "-" + std::to_string(::getpid());
  Client->Options.TLS.Enabled = !Target.CAFile.empty();
  Client->Options.TLS.CAFile = Target.CAFile;
  if (Target.Protocol) Client->Options.Protocol = *Target.Protocol;
  Client->Options.Transport = Target.Transport;
  if (Target.Transport == Tarvisk::TMQTTTransport::WebSocket)
    Client->Options.WebSocketPath = Target.Path;
  if (Prepare) Prepare(*Client);
  const auto Start = TClock::now();
  Client->Connect();
  std::string Why;
  const auto Ack =
      AwaitAck(*Client, Tarvisk::TMQTTMessageType::CONNACK, std::chrono::seconds(10), Why);
  if (!Ack) {
    if (!Client->ReaderRunning()) Why = EndText(Client->End(), Client->Options.Protocol);
    std::fprintf(stderr, "%s: no CONNACK from %s:%d: %s\n", Program, Client->BrokerHost.c_str(),
                 Client->BrokerPort, Why.c_str());
    QuickExit(3);
  }
  const bool WebSocket = Target.Transport == Tarvisk::TMQTTTransport::WebSocket;
  std::printf("%s: connected in %.2f ms%s%s\n", Program, Seconds(TClock::now() - Start) * 1000,
              Client->Options.TLS.Enabled ? " over TLS" : "", WebSocket ? " over WebSocket" : "");
  if (Ack->ReturnCode != 0) {
    std::fprintf(stderr, "%s: the broker refused the connection (CONNACK return code %d)\n",
                 Program, Ack->ReturnCode);
    QuickExit(3);
  }
  return Client;
}

// Subscribes to "#" and waits for the SUBACK; false with a message on standard error otherwise.
inline bool SubscribeAllAndWait(Tarvisk::TMQTTClient& Client, const char* Program) {
  Client.Subscribe("#");
  std::string Why;
  if (!AwaitAck(Client, Tarvisk::TMQTTMessageType::SUBACK, std::chrono::seconds(10), Why)) {
    std::fprintf(stderr, "%s: no SUBACK: %s\n", Program, Why.c_str());
    return false;
  }
  return true;
}

}  // namespace Flood
