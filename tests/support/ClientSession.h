#pragma once

// A test's session with a broker through one client: its next acknowledgement or message within
// a wait, serving the main thread meanwhile (MainLoop.h), and a session started with one
// subscription.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MQTT.h"
#include "MainLoop.h"

namespace ClientSession {

constexpr std::chrono::seconds Prompt{10};

// The next acknowledgement queued within Wait, or none once the receive thread has ended.
inline std::unique_ptr<Tarvisk::TMQTTMessageAck> NextAck(Tarvisk::TMQTTClient& Client,
                                                         std::chrono::milliseconds Wait = Prompt) {
  std::unique_ptr<Tarvisk::TMQTTMessageAck> Taken;
  ServeUntil([&] { return (Taken = Client.NextAck()) != nullptr || !Client.ReaderRunning(); },
             Wait);
  if (!Taken) Taken = Client.NextAck();
  return Taken;
}

inline std::unique_ptr<Tarvisk::TMQTTMessage> NextMessage(Tarvisk::TMQTTClient& Client,
                                                          std::chrono::milliseconds Wait = Prompt) {
  std::unique_ptr<Tarvisk::TMQTTMessage> Taken;
  ServeUntil([&] { return (Taken = Client.NextMessage()) != nullptr; }, Wait);
  return Taken;
}

// Connects and subscribes to Filter at QoS: success once the broker has acknowledged both.
inline testing::AssertionResult StartSession(Tarvisk::TMQTTClient& Client,
                                             const std::string& Filter, uint8_t QoS = 0) {
  Client.Connect();
  const auto ConnAck = NextAck(Client);
  if (!ConnAck || ConnAck->MessageType != Tarvisk::TMQTTMessageType::CONNACK ||
      ConnAck->ReturnCode != 0)
    return testing::AssertionFailure() << "no accepting CONNACK; the end: "
                                       << Tarvisk::EndText(Client.End(), Client.Options.Protocol);
  const int32_t Id = Client.Subscribe(Filter, QoS);
  const auto SubAck = NextAck(Client);
  if (!SubAck || SubAck->MessageType != Tarvisk::TMQTTMessageType::SUBACK ||
      SubAck->MessageID != Id)
    return testing::AssertionFailure() << "no SUBACK for " << Id;
  return testing::AssertionSuccess();
}

// Size bytes of letters that do not repeat within a short stretch: a payload whose bytes out of
// place show.
inline std::string Pattern(size_t Size) {
  std::string Text(Size, '\0');
  for (size_t I = 0; I < Size; ++I) Text[I] = static_cast<char>('a' + (I * 7 + I / 251) % 26);
  return Text;
}

}  // namespace ClientSession
