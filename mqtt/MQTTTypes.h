#pragma once

// The names a program meets in the client's interface: packet bytes, packet types and the
// five notification events.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Object.h"

namespace Tarvisk {

using TBytes = std::vector<uint8_t>;

// The keep-alive CONNECT announces unless the owner chose another, in seconds.
constexpr uint16_t DefaultKeepAliveSeconds = 40;

// The sixteen packet types in wire order.
enum class TMQTTMessageType : uint8_t {
  Reserved0,
  CONNECT,
  CONNACK,
  PUBLISH,
  PUBACK,
  PUBREC,
  PUBREL,
  PUBCOMP,
  SUBSCRIBE,
  SUBACK,
  UNSUBSCRIBE,
  UNSUBACK,
  PINGREQ,
  PINGRESP,
  DISCONNECT,
  Reserved15
};

// Notifications raised on a receive thread, one per decoded packet. Sender is the raising
// object (for the client's own callbacks, the client).
using TConnAckEvent = std::function<void(TObject* Sender, int32_t ReturnCode)>;
// Topic and payload are handed over by value: the handler owns them and can keep them uncopied.
using TPublishEvent =
    std::function<void(TObject* Sender, std::string topic, std::string payload, bool retain)>;
using TPingRespEvent = std::function<void(TObject* Sender)>;
using TSubAckEvent = std::function<void(TObject* Sender, int32_t MessageID, int32_t GrantedQoS)>;
using TUnSubAckEvent = std::function<void(TObject* Sender, int32_t MessageID)>;

}  // namespace Tarvisk
