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

// Runs the machine like Trace and returns the data of every packet it dispatched; Held receives
// the capacity of the buffer of the packet in progress when the script ran out.
std::vector<TBytes> Dispatched(std::deque<TEvent> Script, size_t* Held = nullptr) {
  TScriptedSocket Socket(std::move(Script));
  std::vector<TBytes> Packets;
  TRxMachine<TScriptedSocket> Machine(Socket, [&](const MQTTReadThread::TMQTTMessage& Message) {
    Packets.emplace_back(Message.Data.begin(), Message.Data.end());
  });
  TRxStates State = RX_FIXED_HEADER;
  for (int Steps = 0; State != RX_ERROR && Steps < 10000; ++Steps) State = Machine.Step(State);
  EXPECT_EQ(State, RX_ERROR);
  if (Held) *Held = Machine.CurrentMessage().Data.capacity();
  return Packets;
}

// The lengths the machine asked the socket for while it read Script.
std::vector<int> BufferRequests(std::deque<TEvent> Script) {
  TScriptedSocket Socket(std::move(Script));
  TRxMachine<TScriptedSocket> Machine(Socket, [](const MQTTReadThread::TMQTTMessage&) {});
  TRxStates State = RX_FIXED_HEADER;
  for (int Steps = 0; State != RX_ERROR && Steps < 10000; ++Steps) State = Machine.Step(State);
  EXPECT_EQ(State, RX_ERROR);
  return Socket.BufferRequests;
}

// Length bytes, then Length data bytes of a counting pattern, as one PUBACK-typed packet.
TBytes PacketOf(size_t Length) {
  TBytes Whole{0x40};
  const auto Encoded = EncodeRemainingLength(static_cast<int32_t>(Length));
  Whole.insert(Whole.end(), Encoded.begin(), Encoded.end());
  for (size_t I = 0; I < Length; ++I) Whole.push_back(static_cast<uint8_t>(I % 251));
  return Whole;
}

std::deque<TEvent> InRunsOf(const TBytes& Bytes, size_t Run) {
  std::deque<TEvent> Script;
  for (size_t At = 0; At < Bytes.size(); At += Run)
    Script.push_back(TBytes(Bytes.begin() + static_cast<long>(At),
                            Bytes.begin() + static_cast<long>(std::min(Bytes.size(), At + Run))));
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

TEST(RxMachine, DataAcrossTheBufferGrowthStepsArrivesWhole) {
  // Lengths around the first piece of the buffer and its doublings, whole and in odd runs.
  for (const size_t Length : {4095u, 4096u, 4097u, 8192u, 8193u, 100000u}) {
    const TBytes Packet = PacketOf(Length);
    const TBytes Data(Packet.end() - static_cast<long>(Length), Packet.end());
    for (const size_t Run : {Packet.size(), size_t{777}, size_t{4096}}) {
      const auto Packets = Dispatched(InRunsOf(Packet, Run));
      ASSERT_EQ(Packets.size(), 1u) << "length " << Length << ", runs of " << Run;
      EXPECT_TRUE(Packets[0] == Data) << "length " << Length << ", runs of " << Run;
    }
  }
}

TEST(RxMachine, AnAnnouncedLengthCostsOnlyTheBytesThatArrived) {
  // The largest remaining length, then 10,000 bytes, then the broker closes: the buffer held for
  // the packet stays within twice what arrived, not the 256 MiB announced.
  TBytes Partial = Hex("40 FF FF FF 7F");
  Partial.resize(Partial.size() + 10000, 0x5A);
  size_t Held = 0;
  EXPECT_TRUE(Dispatched(InRunsOf(Partial, 1000), &Held).empty());
  EXPECT_GE(Held, 10000u);
  EXPECT_LE(Held, 20000u);
}

TEST(RxMachine, AGrowingBufferNeverHoldsMoreThanThePacket) {
  // Each growth copies what arrived into a new buffer: the old and the new one are held together
  // for a moment. The piece asked for next must be about what arrived or more (so the old buffer
  // and its copy together take no more than the new one, never above the packet's size; halving
  // an odd length rounds up, so by a byte) and at most twice it (the guard against a broker that
  // announces more than it sends).
  for (const size_t Length : {4097u, 8193u, 100000u, 1048577u}) {
    const std::vector<int> Requests = BufferRequests({PacketOf(Length)});
    size_t Got = 0;
    for (const int Request : Requests) {
      const auto Piece = static_cast<size_t>(Request);
      if (Got > 0) {
        EXPECT_GE(Piece + 1, Got) << "length " << Length << ": a piece after " << Got << " bytes";
      }
      EXPECT_LE(Got + Piece, std::max<size_t>(4096, 2 * Got))
          << "length " << Length << ": a piece after " << Got << " bytes";
      Got += Piece;
    }
    EXPECT_EQ(Got, Length);
  }
}

// The socket's TLS codes and the WebSocket's, each with the end reason a program reads and the
// detail it keeps.
TEST(SocketCodeEnds, EachTLSAndWebSocketFailureIsItsOwnReasonWithItsDetail) {
  struct TCase {
    int Code;
    TMQTTEndReason Reason;
  };
  const TCase Cases[] = {
      {SOCK_TLS_UNKNOWN_ISSUER, TMQTTEndReason::TLS_UNKNOWN_ISSUER},
      {SOCK_TLS_EXPIRED, TMQTTEndReason::TLS_EXPIRED},
      {SOCK_TLS_WRONG_HOST, TMQTTEndReason::TLS_WRONG_HOST},
      {SOCK_TLS_HANDSHAKE, TMQTTEndReason::TLS_HANDSHAKE},
      {SOCK_TLS_PLAIN_PEER, TMQTTEndReason::TLS_PLAIN_PEER},
      {SOCK_TLS_SETTINGS, TMQTTEndReason::BAD_OPTIONS},
      {SOCK_TLS_CUT, TMQTTEndReason::BROKER_CLOSED},
      {SOCK_WS_UPGRADE, TMQTTEndReason::WEBSOCKET_REFUSED},
      {SOCK_WS_UPGRADE_CUT, TMQTTEndReason::BROKER_CLOSED},
      {SOCK_WS_CLOSED, TMQTTEndReason::WEBSOCKET_CLOSED},
      {SOCK_WS_PROTOCOL, TMQTTEndReason::WEBSOCKET_ERROR},
      {SOCK_WS_NO_RANDOM, TMQTTEndReason::WEBSOCKET_ERROR},
  };
  for (const TCase& Case : Cases) {
    const TMQTTEnd End = EndOfSocketCode(Case.Code, "words of the failing layer");
    EXPECT_EQ(static_cast<int>(End.Reason), static_cast<int>(Case.Reason)) << Case.Code;
    EXPECT_EQ(End.Detail, "words of the failing layer") << Case.Code;
  }
  EXPECT_EQ(EndText(EndOfSocketCode(SOCK_TLS_EXPIRED, "certificate is not yet valid"),
                    TMQTTProtocol::MQTT311),
            "TLS: certificate outside its validity period: certificate is not yet valid");
}

}  // namespace
