#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "BlockSocket.h"
#include "ScriptedBroker.h"
#include "ScriptedWebSocketPeer.h"
#include "WebSocketStream.h"

using namespace Tarvisk;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& Text) {
  return Bytes(Text.begin(), Text.end());
}

// A WebSocket stream to a scripted peer on loopback; Open upgrades it with the peer's answer.
struct TWebSocketFixture {
  TScriptedBroker Broker;
  TScriptedWebSocketPeer Peer{Broker};
  TTCPBlockSocket Socket;
  TWebSocketStream Stream{Socket};
  std::string Request;

  // Connects and lets the peer answer with Answer (the accepting one when empty); true when
  // CanWrite then says the attempt is decided.
  bool Open(const std::string& Answer = {}) {
    auto Served = std::async(std::launch::async, [&] {
      if (!Broker.Accept()) return std::string();
      std::string Got = Peer.ReadRequest();
      if (!Got.empty())
        Peer.SendText(Answer.empty() ? TScriptedWebSocketPeer::Accepting(Got) : Answer);
      return Got;
    });
    Stream.Connect("127.0.0.1", std::to_string(Broker.Port()));
    const auto GiveUp = std::chrono::steady_clock::now() + 5s;
    bool Decided = false;
    while (!Decided && std::chrono::steady_clock::now() < GiveUp) Decided = Stream.CanWrite(100);
    Request = Served.get();
    return Decided;
  }
};

}  // namespace

// The upgrade asks for mqtt at the path, and the packets go out as masked binary frames, each with
// a key of its own; what the peer sends comes back as one byte stream whatever the frames.
TEST(WebSocketStreamTest, PacketsGoOutMaskedAndComeBackWhateverTheFrames) {
  TWebSocketFixture F;
  ASSERT_TRUE(F.Open());
  EXPECT_EQ(F.Request.rfind("GET /mqtt HTTP/1.1\r\n", 0), 0u) << F.Request;
  EXPECT_NE(F.Request.find("\r\nSec-WebSocket-Protocol: mqtt\r\n"), std::string::npos);

  const Bytes Connect = Hex("10 0C 00 04 4D 51 54 54 04 02 00 3C 00 00");
  ASSERT_EQ(F.Stream.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
            static_cast<int>(Connect.size()));
  for (int I = 0; I < 8; ++I) {
    const Bytes Ping = Hex("C0 00");
    ASSERT_EQ(F.Stream.SendNow(Ping.data(), Ping.size()), Ping.size());
  }
  auto Frame = F.Peer.ReadFrame();
  ASSERT_TRUE(Frame) << F.Peer.Fault();
  EXPECT_TRUE(Frame->Fin);
  EXPECT_EQ(Frame->Opcode, 0x2);
  EXPECT_EQ(Frame->Payload, Connect);
  EXPECT_EQ(F.Peer.ReadPayload(16), Hex("C0 00 C0 00 C0 00 C0 00 C0 00 C0 00 C0 00 C0 00"));
  EXPECT_EQ(F.Peer.FramesRead(), 9u);
  EXPECT_EQ(F.Peer.Fault(), "");

  // A CONNACK split over a fragmented message, then two packets in one frame.
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("20"), false));
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x0, Hex("02 00 00"), true));
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("D0 00 90 03 00 01 00")));
  Bytes Got(11);
  ASSERT_EQ(F.Stream.RecvBufferEx(Got.data(), 11, 5000), 11);
  EXPECT_EQ(Got, Hex("20 02 00 00 D0 00 90 03 00 01 00"));
  EXPECT_EQ(F.Stream.FirstByteReceived(), 0x20);
}

// A ping between the fragments of a message is answered with a pong of its payload by the
// receiving side, and the message's bytes go on.
TEST(WebSocketStreamTest, APingIsAnsweredWithItsPayload) {
  TWebSocketFixture F;
  ASSERT_TRUE(F.Open());
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("20 02"), false));
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x9, BytesOf("are you there")));
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x0, Hex("00 00"), true));
  Bytes Got(4);
  ASSERT_EQ(F.Stream.RecvBufferEx(Got.data(), 4, 5000), 4);
  EXPECT_EQ(Got, Hex("20 02 00 00"));
  const auto Pong = F.Peer.ReadFrame();
  ASSERT_TRUE(Pong) << F.Peer.Fault();
  EXPECT_EQ(Pong->Opcode, 0xA);
  EXPECT_EQ(Pong->Payload, BytesOf("are you there"));
}

// The peer's close ends the stream with its code and reason, after the bytes before it, and is
// answered with a close of the same code; a frame that breaks the protocol, or runs longer than
// the stream takes, is answered with 1002.
TEST(WebSocketStreamTest, ACloseOrABrokenFrameEndsTheStreamNamed) {
  struct TCase {
    Bytes Sent;
    int Code;
    std::string Detail;
    Bytes CloseAnswer;
    uint64_t MaxFrame = TWebSocketStream::MaxServerFrame;
  };
  const TCase Cases[] = {
      {TScriptedWebSocketPeer::Frame(0x8, Hex("03 F3 67 6F 69 6E 67 20 64 6F 77 6E")),
       SOCK_WS_CLOSED, "WebSocket close 1011: going down", Hex("03 F3")},
      {TScriptedWebSocketPeer::Frame(0x2, Hex("00"), true, std::array<uint8_t, 4>{1, 2, 3, 4}),
       SOCK_WS_PROTOCOL, "WebSocket: the server sent a masked frame", Hex("03 EA")},
      {TScriptedWebSocketPeer::Frame(0x2, Bytes(101, 0x30)), SOCK_WS_PROTOCOL,
       "WebSocket: the server sent a frame longer than the client takes", Hex("03 EA"), 100},
  };
  for (const TCase& Case : Cases) {
    TWebSocketFixture F;
    F.Stream.MaxFrame = Case.MaxFrame;
    ASSERT_TRUE(F.Open());
    F.Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("D0")));
    F.Peer.Send(Case.Sent);
    EXPECT_EQ(F.Stream.RecvByte(5000), 0xD0);
    F.Stream.RecvByte(5000);
    EXPECT_EQ(F.Stream.LastError(), Case.Code);
    EXPECT_EQ(F.Stream.ErrorDetail(), Case.Detail);
    const auto Close = F.Peer.ReadFrame();
    ASSERT_TRUE(Close) << F.Peer.Fault();
    EXPECT_EQ(Close->Opcode, 0x8);
    EXPECT_EQ(Close->Payload, Case.CloseAnswer);
    const Bytes More = Hex("E0 00");
    EXPECT_EQ(F.Stream.SendBuffer(More.data(), 2), 0);
  }
}

// An upgrade that fails fails the attempt, with the answer reader's words.
TEST(WebSocketStreamTest, AFailedUpgradeFailsTheAttemptWithItsReason) {
  struct TCase {
    std::string Answer;
    std::string Detail;
  };
  const TCase Cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "WebSocket upgrade refused: 404 Not Found"},
      {std::string("\x20\x02\x00\x00", 4),
       "the answer to the WebSocket upgrade is not HTTP but an MQTT packet (first byte 0x20): the "
       "port speaks MQTT without WebSocket"},
  };
  for (const TCase& Case : Cases) {
    TWebSocketFixture F;
    ASSERT_TRUE(F.Open(Case.Answer));
    const Bytes Connect = Hex("10 00");
    EXPECT_EQ(F.Stream.SendBuffer(Connect.data(), 2), 0);
    EXPECT_EQ(F.Stream.LastError(), SOCK_WS_UPGRADE);
    EXPECT_EQ(F.Stream.ErrorDetail(), Case.Detail);
  }
}

// A peer that never answers the upgrade holds the attempt only within the waits it is given, and
// an interrupt from another thread ends it well before the send's own wait (15 s) would.
TEST(WebSocketStreamTest, AnUnansweredUpgradeIsBoundedByTheWaitsAndAnInterrupt) {
  TScriptedBroker Broker;
  TTCPBlockSocket Socket;
  TWebSocketStream Stream(Socket);
  Stream.Connect("127.0.0.1", std::to_string(Broker.Port()));
  ASSERT_TRUE(Broker.Accept());
  EXPECT_FALSE(Stream.CanWrite(200));
  EXPECT_EQ(Stream.LastError(), SOCK_TIMED_OUT);
  std::thread Stopper([&] { Stream.Interrupt(); });
  const auto Started = std::chrono::steady_clock::now();
  const Bytes Connect = Hex("10 00");
  EXPECT_EQ(Stream.SendBuffer(Connect.data(), 2), 0);
  EXPECT_EQ(Stream.LastError(), SOCK_INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 4s);
  Stopper.join();
}

// After the last packet the client closes the WebSocket with 1000.
TEST(WebSocketStreamTest, FinishSendsANormalClose) {
  TWebSocketFixture F;
  ASSERT_TRUE(F.Open());
  const Bytes Disconnect = Hex("E0 00");
  ASSERT_EQ(F.Stream.SendBuffer(Disconnect.data(), 2), 2);
  F.Stream.Finish();
  EXPECT_EQ(F.Peer.ReadPayload(2), Disconnect);
  const auto Close = F.Peer.ReadFrame();
  ASSERT_TRUE(Close) << F.Peer.Fault();
  EXPECT_EQ(Close->Opcode, 0x8);
  EXPECT_EQ(Close->Payload, Hex("03 E8"));
}

namespace {

Bytes Pattern(size_t Size) {
  Bytes Data(Size);
  for (size_t I = 0; I < Size; ++I) Data[I] = static_cast<uint8_t>(I * 7 + I / 251);
  return Data;
}

}  // namespace

// A ping that comes while another thread's long send is stuck inside a frame (the peer reads
// nothing yet) is answered after that frame, never inside it: every binary frame comes whole,
// their payload is the send's bytes in order, and the pong is among them.
TEST(WebSocketStreamTest, APingDuringAnotherThreadsLongSendIsAnsweredBetweenFrames) {
  TWebSocketFixture F;
  ASSERT_TRUE(F.Open());
  const Bytes Data = Pattern(size_t{8} * 1024 * 1024);
  auto Sent = std::async(std::launch::async, [&] {
    return F.Stream.SendBuffer(Data.data(), static_cast<int>(Data.size()),
                               std::chrono::steady_clock::now() + 30s);
  });
  F.Peer.Send(TScriptedWebSocketPeer::Frame(0x9, BytesOf("ping")));
  // The receive takes the ping in and waits on: no payload comes.
  uint8_t Byte = 0;
  EXPECT_EQ(F.Stream.RecvSome(&Byte, 1, std::chrono::steady_clock::now() + 300ms), 0u);
  Bytes Payload;
  bool Ponged = false;
  while (Payload.size() < Data.size() || !Ponged) {
    const auto Frame = F.Peer.ReadFrame();
    ASSERT_TRUE(Frame) << F.Peer.Fault() << " after " << Payload.size() << " bytes";
    if (Frame->Opcode == 0xA) {
      EXPECT_EQ(Frame->Payload, BytesOf("ping"));
      Ponged = true;
      continue;
    }
    ASSERT_EQ(Frame->Opcode, 0x2);
    EXPECT_TRUE(Frame->Fin);
    Payload.insert(Payload.end(), Frame->Payload.begin(), Frame->Payload.end());
  }
  EXPECT_EQ(Sent.get(), static_cast<int>(Data.size()));
  EXPECT_TRUE(Payload == Data) << "the payload changed";
}

// SendNow into a full socket leaves a frame half out and reports none of its bytes taken; the
// next send, which begins with those bytes as the writer's does, finishes that frame and frames
// only what follows it: the peer reads every byte once, in order.
TEST(WebSocketStreamTest, ASendAfterAnUnfinishedSendNowCompletesItsFrame) {
  TWebSocketFixture F;
  ASSERT_TRUE(F.Open());
  const Bytes Data = Pattern(size_t{16} * 1024 * 1024);
  size_t Taken = 0;
  for (;;) {
    const size_t Now = F.Stream.SendNow(Data.data() + Taken, Data.size() - Taken);
    ASSERT_EQ(F.Stream.LastError(), SOCK_OK);
    if (Now == 0) break;
    Taken += Now;
    ASSERT_LT(Taken, Data.size()) << "the socket never filled";
  }
  auto Read = std::async(std::launch::async, [&] { return F.Peer.ReadPayload(Data.size(), 30s); });
  const int Rest = static_cast<int>(Data.size() - Taken);
  EXPECT_EQ(F.Stream.SendBuffer(Data.data() + Taken, Rest, std::chrono::steady_clock::now() + 30s),
            Rest);
  EXPECT_TRUE(Read.get() == Data) << "the payload changed";
  EXPECT_EQ(F.Peer.Fault(), "");
}
