#pragma once

// A test's waits on a client: for its next acknowledgement and for the end of its receive thread,
// serving the main thread meanwhile (MainLoop.h).

#include <memory>

#include "MQTT.h"
#include "MainLoop.h"

// The next acknowledgement queued within the wait, or none.
inline std::unique_ptr<Tarvisk::TMQTTMessageAck> AwaitAck(Tarvisk::TMQTTClient& Client) {
  std::unique_ptr<Tarvisk::TMQTTMessageAck> Taken;
  ServeUntil([&] { return (Taken = Client.NextAck()) != nullptr; });
  return Taken;
}

// True once the client's receive thread has ended and its end was served.
inline bool AwaitEnd(Tarvisk::TMQTTClient& Client) {
  return ServeUntil([&] { return !Client.ReaderRunning(); });
}
