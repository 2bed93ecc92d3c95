// The receive states against a scripted socket: framing, idling and errors without waiting.
#include <gtest/gtest.h>

#include "MQTTReadThread.h"
#include "ScriptedBroker.h"
#include "ScriptedSocket.h"

using namespace Tarvisk;

namespace {

using TEvent = TScriptedSocket::TEvent;
constexpr int TimedOut = SOCK_TIMED_OUT;

// Runs the machine from the first packet byte until it reaches RX_ERROR (bounded), and returns
// the packets it dispatched, described, followed by the code that ended it.
std::vector<std::string> Trace(std::deque<TEvent> Script) {
  TScriptedSocket Socket(std::move(Script));
  std::vector<std::string> Packets;
  TRxMachine<TScriptedSocket> Machine(Socket, [&](const MQTTReadThread::TMQTTMessage& Message) {
    std::vector<uint8_t> Whole{Message.FixedHeader};
    const auto Length = EncodeRemainingLength(static_cast<int32_t>(Message.Data.size()));
    Whole.insert(Whole.end(), Length.begin(), Length.end());
    Whole.insert(Whole.end(), Message.Data.begin(), Message.Data.end());
    Packets.push_back(DescribePacket(Whole));
  });
  TRxStates State = RX_FIXED_HEADER;
  for (int Steps = 0; State != RX_ERROR && Steps < 10000; ++Steps) State = Machine.Step(State);
  EXPECT_EQ(State, RX_ERROR);
  Packets.push_back("end " + std::to_string(Socket.LastError()));
  return Packets;
}

std::vector<std::string> Described(std::initializer_list<const char*> Packets, int EndCode) {
  std::vector<std::string> Result;
  for (const char* Packet : Packets) Result.push_back(DescribePacket(Hex(Packet)));
  Result.push_back("end " + std::to_string(EndCode));
  return Result;
}

std::deque<TEvent> ByteByByte(const std::vector<uint8_t>& Bytes) {
  std::deque<TEvent> Script;
  for (uint8_t Byte : Bytes) Script.push_back(std::vector<uint8_t>{Byte});
  return Script;
}

TEST(RxMachine, FramesPacketsHoweverTheBytesArrive) {
  const std::vector<uint8_t> Two = Hex("D0 00 31 08 00 03 61 2F 62 78 79 7A");
  const auto Expected = Described({"D0 00", "31 08 00 03 61 2F 62 78 79 7A"}, SOCK_CONN_RESET);
  EXPECT_EQ(Trace({Two}), Expected) << "two packets in one segment";
  EXPECT_EQ(Trace(ByteByByte(Two)), Expected) << "byte by byte";
}

TEST(RxMachine, TimeOutsBetweenPacketsAndLengthBytesAreIdling) {
  EXPECT_EQ(Trace({TimedOut, TimedOut, Hex("90"), TimedOut, Hex("03 00 07 01")}),
            Described({"90 03 00 07 01"}, SOCK_CONN_RESET));
  // A pause between length bytes keeps the partial sum: C1, pause, 02 is 65 + 2 * 128 = 321.
  std::vector<uint8_t> Whole = Hex("40 C1 02");
  Whole.resize(3 + 321, 0xAB);
  EXPECT_EQ(Trace({Hex("40 C1"), TimedOut, Hex("02"), std::vector<uint8_t>(321, 0xAB)}),
            (std::vector<std::string>{DescribePacket(Whole), "end 104"}));
}

TEST(RxMachine, ATimeOutInsideDataEndsTheConnection) {
  EXPECT_EQ(Trace({Hex("30 05 00 01"), TimedOut, Hex("74 78 79")}), Described({}, TimedOut));
}

TEST(RxMachine, ReceiveFailuresEndTheConnection) {
  EXPECT_EQ(Trace({Hex("20"), 32}), Described({}, 32)) << "in a length byte";
  EXPECT_EQ(Trace({7}), Described({}, 7)) << "in the fixed header";
  EXPECT_EQ(Trace({}), Described({}, SOCK_CONN_RESET)) << "peer closed";
}

TEST(RxMachine, AFifthLengthByteEndsTheConnectionBeforeAnyAllocation) {
  // The PINGRESP after it is never reached: the stream is broken.
  EXPECT_EQ(Trace({Hex("30 FF FF FF FF 01 D0 00")}), Described({}, SOCK_OK));
}

TEST(RxMachine, ZeroLengthPacketsNeedNoData) {
  EXPECT_EQ(Trace({Hex("D0 00 D0 00"), TimedOut}), Described({"D0 00", "D0 00"}, SOCK_CONN_RESET));
}

}  // namespace
