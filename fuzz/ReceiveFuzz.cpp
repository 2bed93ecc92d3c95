// Arbitrary broker bytes through the receive states and packet decoding, as on a live
// connection: the first byte chooses how the stream is cut into arrivals, whether receive
// time-outs fall between them, and the protocol level (3.1 or 5).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MQTTReadThread.h"
#include "ScriptedSocket.h"

using namespace Tarvisk;

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

TMQTTReadThread* MakeReader(TMQTTProtocol Protocol) {
  TMQTTOptions Options;
  Options.Protocol = Protocol;
  auto* Created = new TMQTTReadThread(Options);
  Created->OnConnAck = [](TObject*, const TConnAckFields& Fields) {
    Check(Fields.ReturnCode >= 0 && Fields.ReturnCode <= 255);
  };
  Created->OnPublish = [](TObject*, TPublishFields& Fields) {
    Check(Fields.QoS <= 2 && (Fields.QoS > 0 || Fields.MessageID == 0));
    Check(Fields.Topic.size() <= 65535 &&
          Fields.Topic.size() + Fields.Payload.size() + 2 <= MaxRemainingLength);
  };
  Created->OnPublishAck = [](TObject*, const TAckFields& Fields) {
    Check(Fields.Type >= TMQTTMessageType::PUBACK && Fields.Type <= TMQTTMessageType::PUBCOMP);
    Check(!Fields.Properties || *Fields.Properties != TMQTTProperties{});
  };
  Created->OnSubAck = [](TObject*, const TAckFields& Fields) {
    Check(Fields.Type == TMQTTMessageType::SUBACK);
  };
  Created->OnUnSubAck = [](TObject*, const TAckFields& Fields) {
    Check(Fields.Type == TMQTTMessageType::UNSUBACK);
  };
  Created->OnPingResp = [](TObject*) {};
  return Created;
}

TMQTTReadThread& Reader(bool Level5) {
  static TMQTTReadThread* const Below5 = MakeReader(TMQTTProtocol::MQTT31);
  static TMQTTReadThread* const At5 = MakeReader(TMQTTProtocol::MQTT5);
  return Level5 ? *At5 : *Below5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const size_t Cut = (Data[0] & 0x0F) + 1;
  const bool Pauses = (Data[0] & 0x10) != 0;
  const bool Level5 = (Data[0] & 0x20) != 0;
  std::deque<TScriptedSocket::TEvent> Script;
  for (size_t At = 1; At < Size; At += Cut) {
    Script.emplace_back(std::vector<uint8_t>(Data + At, Data + std::min(Size, At + Cut)));
    if (Pauses) Script.emplace_back(SOCK_TIMED_OUT);
  }
  TScriptedSocket Socket(std::move(Script));
  TRxMachine<TScriptedSocket> Machine(Socket, [Level5](MQTTReadThread::TMQTTMessage& Message) {
    Check(Message.Data.size() <= static_cast<size_t>(MaxRemainingLength));
    Reader(Level5).DispatchPacket(Message);
  });
  // Every step consumes input or a time-out, so the script's end bounds the loop.
  TRxStates State = RX_FIXED_HEADER;
  for (size_t Steps = 0; State != RX_ERROR && Steps <= 4 * Size + 8; ++Steps)
    State = Machine.Step(State);
  Check(State == RX_ERROR);
  return 0;
}
