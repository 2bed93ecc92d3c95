// Arbitrary packets through the codec's decoders at each level, as a broker or a test client might
// send them: the first byte chooses the level, the second is the fixed header, the rest is the
// packet's data. A refusal names MALFORMED_PACKET or PROTOCOL_ERROR (or, for CONNECT,
// UNSUPPORTED_PROTOCOL_VERSION). A packet that is taken and that a client also sends is encoded
// again: those bytes decode, and encode once more to the same bytes.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MQTTCodec.h"

using namespace Tarvisk;

namespace {

// Aborts rather than using assert, so a broken rule stops the run in a build with NDEBUG too; the
// fuzzer records the abort as a crash with its input.
void Check(bool Holds) {
  if (!Holds) std::abort();
}

// Picks the decoder at compile time from the packet type, which lets CheckPacket decode the input
// and its own encoding through the same call. The last branch serves TMQTTAuth, so another packet
// type needs a branch of its own before it. PUBLISH differs from the rest in handing its decoder a
// string built from the view.
template <class TPacket>
TDecoded<TPacket> DecodeAs(const TMQTTCodec& Codec, uint8_t FixedHeader, TByteView Data) {
  if constexpr (std::same_as<TPacket, TMQTTConnect>)
    return Codec.DecodeConnect(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTConnAck>)
    return Codec.DecodeConnAck(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTPublish>)
    return Codec.DecodePublish(FixedHeader, std::string(Data.begin(), Data.end()));
  else if constexpr (std::same_as<TPacket, TMQTTPubAck>)
    return Codec.DecodePubAck(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTPubRec>)
    return Codec.DecodePubRec(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTPubRel>)
    return Codec.DecodePubRel(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTPubComp>)
    return Codec.DecodePubComp(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTSubAck>)
    return Codec.DecodeSubAck(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTUnsubAck>)
    return Codec.DecodeUnsubAck(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTPingResp>)
    return Codec.DecodePingResp(FixedHeader, Data);
  else if constexpr (std::same_as<TPacket, TMQTTDisconnect>)
    return Codec.DecodeDisconnect(FixedHeader, Data);
  else
    return Codec.DecodeAuth(FixedHeader, Data);
}

template <class TPacket>
void CheckPacket(const TMQTTCodec& Codec, uint8_t FixedHeader, TByteView Data) {
  const TDecoded<TPacket> Decoded = DecodeAs<TPacket>(Codec, FixedHeader, Data);
  if (!Decoded) {
    const TMQTTReasonCode Reason = Decoded.Error().Reason;
    // The version refusal counts only when TPacket is TMQTTConnect; from another decoder the same
    // reason aborts.
    Check(Reason == TMQTTReasonCode::MALFORMED_PACKET ||
          Reason == TMQTTReasonCode::PROTOCOL_ERROR ||
          (std::same_as<TPacket, TMQTTConnect> &&
           Reason == TMQTTReasonCode::UNSUPPORTED_PROTOCOL_VERSION));
    return;
  }
  // A packet type for which the codec has no Encode overload compiles to the decoding check alone.
  if constexpr (requires { Codec.Encode(*Decoded); }) {
    const TBytes First = Codec.Encode(*Decoded);
    // An empty encoding has no header to read back, so the round trip ends here.
    if (First.empty()) return;
    TWireReader Reader(First);
    const auto Header = Reader.Byte();
    const auto Length = Reader.VarInt();
    // Tests both reads before using their values, as Take below needs the length. Only the type in
    // the high four bits must match the input; the flags may differ. For 40 02 00 07 the header is
    // 0x40, the length 2, and taking two bytes leaves none.
    Check(Header && Length && (*Header >> 4) == (FixedHeader >> 4));
    const auto Body = Reader.Take(*Length);
    Check(Body && Reader.Left() == 0);
    const TDecoded<TPacket> Again = DecodeAs<TPacket>(Codec, *Header, *Body);
    Check(static_cast<bool>(Again));
    // Compared with First and not with the input, which may spell the same packet in other bytes.
    Check(Codec.Encode(*Again) == First);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using enum TMQTTMessageType;
  // Both choosing bytes must exist; with exactly two, the packet's data is empty, which is still
  // worth decoding.
  if (Size < 2) return 0;
  constexpr TMQTTLevel Levels[] = {TMQTTLevel::MQTT31, TMQTTLevel::MQTT311, TMQTTLevel::MQTT5};
  // The remainder makes each byte value a valid index: 7 % 3 is 1, which selects MQTT311.
  const TMQTTCodec Codec(Levels[Data[0] % 3]);
  const uint8_t FixedHeader = Data[1];
  const TByteView Packet(Data + 2, Size - 2);
  // The high four bits are the type, so 0x32 gives 3, PUBLISH. The decoder gets the whole byte and
  // judges the flags itself.
  switch (static_cast<TMQTTMessageType>(FixedHeader >> 4)) {
    case CONNECT:
      CheckPacket<TMQTTConnect>(Codec, FixedHeader, Packet);
      break;
    case CONNACK:
      CheckPacket<TMQTTConnAck>(Codec, FixedHeader, Packet);
      break;
    case PUBLISH:
      CheckPacket<TMQTTPublish>(Codec, FixedHeader, Packet);
      break;
    case PUBACK:
      CheckPacket<TMQTTPubAck>(Codec, FixedHeader, Packet);
      break;
    case PUBREC:
      CheckPacket<TMQTTPubRec>(Codec, FixedHeader, Packet);
      break;
    case PUBREL:
      CheckPacket<TMQTTPubRel>(Codec, FixedHeader, Packet);
      break;
    case PUBCOMP:
      CheckPacket<TMQTTPubComp>(Codec, FixedHeader, Packet);
      break;
    case SUBACK:
      CheckPacket<TMQTTSubAck>(Codec, FixedHeader, Packet);
      break;
    case UNSUBACK:
      CheckPacket<TMQTTUnsubAck>(Codec, FixedHeader, Packet);
      break;
    case PINGRESP:
      CheckPacket<TMQTTPingResp>(Codec, FixedHeader, Packet);
      break;
    case DISCONNECT:
      CheckPacket<TMQTTDisconnect>(Codec, FixedHeader, Packet);
      break;
    // The level plays no part in the choice of case, so this decoder also meets packets at the
    // levels below 5.
    case AuthMessageType:
      CheckPacket<TMQTTAuth>(Codec, FixedHeader, Packet);
      break;
    // Types without a case, such as SUBSCRIBE, pass with nothing checked.
    default:
      break;
  }
  return 0;
}
