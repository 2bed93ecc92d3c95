#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A broker played by the test: it listens on a loopback address (127.0.0.1 at a free port unless
// told otherwise), accepts one client at a time and exchanges exact bytes with it. Every wait is
// bounded.
class TScriptedBroker {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr std::chrono::milliseconds DefaultWait{5000};

  explicit TScriptedBroker(const std::string& Address = "127.0.0.1", int Port = 0);
  ~TScriptedBroker();
  TScriptedBroker(const TScriptedBroker&) = delete;
  TScriptedBroker& operator=(const TScriptedBroker&) = delete;

  int Port() const { return FPort; }

  // Waits for the next client; false on time-out.
  bool Accept(std::chrono::milliseconds Wait = DefaultWait);
  // Reads exactly Count bytes from the client; fewer when the wait runs out or the peer closes.
  Bytes Read(size_t Count, std::chrono::milliseconds Wait = DefaultWait);
  // Reads one whole MQTT packet (fixed header, remaining length, data); empty on time-out/close.
  Bytes ReadPacket(std::chrono::milliseconds Wait = DefaultWait);
  // Whatever the client has sent, waiting up to Wait for its first byte: empty on time-out, none
  // once the client has closed (or there is no client).
  std::optional<Bytes> ReadSome(std::chrono::milliseconds Wait);
  // Writes all the bytes (blocking); false when the client is gone.
  bool Send(const Bytes& Data);
  // True once the client has closed its side (read returns end of stream) within Wait.
  bool PeerClosed(std::chrono::milliseconds Wait = DefaultWait);
  // Closes the accepted client's connection.
  void CloseClient();
  // Closes it with a reset instead of the orderly end: the client's next read fails with 104.
  void ResetClient();
  // Stops listening; later connection attempts are refused.
  void StopListening();

 private:
  int FListen = -1;
  int FClient = -1;
  int FPort = 0;
};

// Bytes written as hexadecimal pairs, spaces ignored: Hex("30 18 00 0A").
std::vector<uint8_t> Hex(const std::string& Text);
// The same bytes in a string, as a received packet's data is held.
std::string HexText(const std::string& Text);
// An MQTT packet for failure output: its type name, remaining length and data in hexadecimal.
std::string DescribePacket(const std::vector<uint8_t>& Packet);
