#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BlockSocket.h"
#include "OpenSockets.h"
#include "PrivateHosts.h"
#include "PrivateNetwork.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

namespace {

const TBytes Connect = Hex("10 0C 00 04 4D 51 54 54 04 02 00 3C 00 00");

// The socket set up as the receive thread sets it up: a send gives up after a second in which no
// byte moved.
void Prepare(TTCPBlockSocket& Socket) {
  Socket.NonblockSendTimeout = 1000;
}

TBytes Pattern(size_t Size) {
  TBytes Bytes(Size);
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<uint8_t>(I * 7 + I / 256);
  return Bytes;
}

class BlockSocketTest : public ::testing::Test {
 protected:
  void ConnectAndAccept() {
    Prepare(Socket);
    Socket.Connect("127.0.0.1", std::to_string(Broker.Port()));
    ASSERT_EQ(Socket.LastError(), SOCK_OK);
    ASSERT_TRUE(Broker.Accept());
    ASSERT_TRUE(Socket.CanWrite(5000));
  }

  TScriptedBroker Broker;
  TTCPBlockSocket Socket;
};

}  // namespace

class ConnectTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectTest, ConnectsThenDeliversWhatItSends) {
  TScriptedBroker Broker(GetParam());
  TTCPBlockSocket Socket;
  Socket.NonblockSendTimeout = 1;
  Socket.Connect(GetParam(), std::to_string(Broker.Port()));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  ASSERT_TRUE(Broker.Accept());
  EXPECT_TRUE(Socket.CanWrite(5000));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);

  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
            static_cast<int>(Connect.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  const TBytes Received = Broker.ReadPacket();
  EXPECT_EQ(Received, Connect) << DescribePacket(Received);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ConnectTest, ::testing::Values("127.0.0.1", "::1"));

// Connect once waited, by default, until the attempt was decided: with no bound at all for a TLS
// handshake that is never answered, and an Interrupt then left it reporting success. It waits for
// nothing now; the handshake goes on in the waits that follow, which the Interrupt ends with 4.
TEST(BlockSocketConnectTest, ConnectWaitsForNothingAndAnInterruptedHandshakeNeverSucceeds) {
  TScriptedBroker Silent;
  TTCPBlockSocket Socket;
  Socket.TLS.Enabled = true;
  // Frees a Connect that waits, should it wait.
  std::promise<void> Returned;
  std::thread Interrupter([&Socket, Done = Returned.get_future()] {
    if (Done.wait_for(2s) == std::future_status::timeout) Socket.Interrupt();
  });
  const auto Began = std::chrono::steady_clock::now();
  Socket.Connect("127.0.0.1", std::to_string(Silent.Port()));
  const int Code = Socket.LastError();
  const auto Took = std::chrono::steady_clock::now() - Began;
  Returned.set_value();
  Interrupter.join();
  EXPECT_EQ(Code, SOCK_OK);
  EXPECT_LT(Took, 1s) << "Connect waited for the handshake";

  ASSERT_TRUE(Silent.Accept());
  Socket.Interrupt();
  EXPECT_FALSE(Socket.CanWrite(5000));
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())), 0);
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
}

TEST(BlockSocketRefusedTest, RefusedConnectionCanWriteThenTheSendFails) {
  int Port = 0;
  {
    TScriptedBroker Closed;
    Port = Closed.Port();
  }
  TTCPBlockSocket Socket;
  Socket.NonblockSendTimeout = 1;
  Socket.Connect("127.0.0.1", std::to_string(Port));
  EXPECT_TRUE(Socket.CanWrite(5000)) << "an ended connection attempt counts as writable";
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())), 0);
  EXPECT_NE(Socket.LastError(), SOCK_OK);
  EXPECT_NE(Socket.LastError(), SOCK_TIMED_OUT);
}

// A regression: the attempt once stayed unfailed, never writable, and the caller retried for ever.
TEST(BlockSocketNameTest, UnresolvableNameFailsTheAttemptAtOnce) {
  TTCPBlockSocket Socket;
  Prepare(Socket);
  // Not a valid host name: the resolver refuses it without asking a name server.
  Socket.Connect("no such host", "1883");
  EXPECT_EQ(Socket.LastError(), SOCK_NO_SUCH_HOST);
  EXPECT_TRUE(Socket.CanWrite(0)) << "an ended connection attempt counts as writable";
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())), 0);
  EXPECT_EQ(Socket.LastError(), SOCK_NO_SUCH_HOST);
}

// A name whose first address refuses (nothing listens there at the port) and whose second has a
// broker listening or not: the Debian desktop's localhost (::1 first) against a broker that
// listens on IPv4 only. The resolver may put the two addresses in either order.
TEST(BlockSocketEveryAddressTest, TheSecondAddressOfANameIsReachedAndTheLastFailureReported) {
  TPrivateHosts Hosts("::1 tarvisk-broker\n127.0.0.1 tarvisk-broker\n");
  if (!Hosts.Available()) GTEST_SKIP() << Hosts.Why();
  const auto Addresses = TPrivateHosts::Resolve("tarvisk-broker");
  ASSERT_EQ(Addresses.size(), 2u);

  TScriptedBroker Broker(Addresses[1]);
  TTCPBlockSocket Socket;
  Socket.NonblockSendTimeout = 1;
  Socket.Connect("tarvisk-broker", std::to_string(Broker.Port()));
  ASSERT_TRUE(Socket.CanWrite(5000));
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
            static_cast<int>(Connect.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Connect));

  Broker.StopListening();
  Socket.Connect("tarvisk-broker", std::to_string(Broker.Port()));
  EXPECT_TRUE(Socket.CanWrite(5000)) << "the attempt ends at the last address";
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())), 0);
  EXPECT_EQ(Socket.LastError(), ECONNREFUSED);
}

TEST_F(BlockSocketTest, ReceiveReportsTimeOutThenDataThenPeerClose) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  uint8_t Buffer[4] = {};
  Socket.RecvByte(50);
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
  EXPECT_EQ(Socket.RecvBufferEx(Buffer, 0, 50), 0);
  EXPECT_EQ(Socket.LastError(), SOCK_OK) << "nothing to wait for with Len 0";

  ASSERT_TRUE(Broker.Send(Hex("AA BB")));
  Broker.CloseClient();
  EXPECT_EQ(Socket.RecvByte(5000), 0xAA);
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  EXPECT_EQ(Socket.RecvBufferEx(Buffer, 4, 5000), 1);
  EXPECT_EQ(Buffer[0], 0xBB);
  EXPECT_EQ(Socket.LastError(), SOCK_CONN_RESET);
  Socket.RecvByte(5000);
  EXPECT_EQ(Socket.LastError(), SOCK_CONN_RESET);
}

TEST_F(BlockSocketTest, ReadAheadLosesNothingBetweenByteAndBufferReads) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  // Two packets in one write, then a block larger than the read-ahead.
  const TBytes Packets = Hex("30 03 00 01 41 D0 00");
  const TBytes Large = Pattern(300000);
  TBytes All = Packets;
  All.insert(All.end(), Large.begin(), Large.end());
  std::thread Sender([&] { EXPECT_TRUE(Broker.Send(All)); });

  TBytes Read;
  Read.push_back(Socket.RecvByte(5000));
  Read.push_back(Socket.RecvByte(5000));
  Read.resize(5);
  EXPECT_EQ(Socket.RecvBufferEx(Read.data() + 2, 3, 5000), 3);
  Read.push_back(Socket.RecvByte(5000));
  Read.push_back(Socket.RecvByte(5000));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  EXPECT_EQ(Read, Packets);

  TBytes Block(Large.size());
  EXPECT_EQ(Socket.RecvBufferEx(Block.data(), static_cast<int>(Block.size()), 5000),
            static_cast<int>(Block.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  EXPECT_EQ(Block, Large);
  Sender.join();
  Socket.RecvByte(50);
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT) << "nothing beyond what was sent";
}

struct TPauseCase {
  const char* Name;
  std::vector<std::chrono::milliseconds> Pauses;  // before each further chunk
  int Timeout;
  bool InterPacketTimeout;
  bool Completes;
};

class RecvBufferPauseTest : public ::testing::TestWithParam<TPauseCase> {};

TEST_P(RecvBufferPauseTest, TimeOutAppliesPerChunkOrPerCall) {
  const TPauseCase& Case = GetParam();
  TScriptedBroker Broker;
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.InterPacketTimeout = Case.InterPacketTimeout;
  Socket.Connect("127.0.0.1", std::to_string(Broker.Port()));
  ASSERT_TRUE(Broker.Accept());

  const TBytes Chunk = Hex("01 02 03 04");
  const size_t Chunks = Case.Pauses.size() + 1;
  std::thread Sender([&] {
    EXPECT_TRUE(Broker.Send(Chunk));
    for (const auto Pause : Case.Pauses) {
      std::this_thread::sleep_for(Pause);
      EXPECT_TRUE(Broker.Send(Chunk));
    }
  });
  TBytes Buffer(Chunk.size() * Chunks);
  const int Got = Socket.RecvBufferEx(Buffer.data(), static_cast<int>(Buffer.size()), Case.Timeout);
  const int Code = Socket.LastError();
  Sender.join();

  if (Case.Completes) {
    EXPECT_EQ(Got, static_cast<int>(Buffer.size()));
    EXPECT_EQ(Code, SOCK_OK);
  } else {
    EXPECT_LT(Got, static_cast<int>(Buffer.size()));
    EXPECT_EQ(Code, SOCK_TIMED_OUT);
  }
}

// Twelve pauses of 100 ms: each far shorter than the per-chunk time-out, together far longer
// than the per-call one, so that a busy machine (a late receiver, a slow sender) changes neither
// outcome.
const std::vector<std::chrono::milliseconds> ShortPauses(12, 100ms);
INSTANTIATE_TEST_SUITE_P(
    Pauses, RecvBufferPauseTest,
    ::testing::Values(TPauseCase{"ShortPausesPerChunk", ShortPauses, 1000, true, true},
                      TPauseCase{"ShortPausesPerCall", ShortPauses, 300, false, false},
                      TPauseCase{"LongPause", {1500ms}, 200, true, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(BlockSocketTest, LastErrorBelongsToTheCallingThread) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  ASSERT_TRUE(Broker.Send(Hex("D0")));
  std::promise<void> Received;
  std::promise<void> SendFailed;
  int CodeAfterSend = -1;
  int CodeAfterClose = -1;
  std::thread Receiver([&] {
    Socket.RecvByte(5000);
    Received.set_value();
    SendFailed.get_future().wait_for(10s);
    CodeAfterSend = Socket.LastError();
    Socket.RecvByte(5000);
    CodeAfterClose = Socket.LastError();
  });
  Received.get_future().wait_for(10s);
  // The broker reads nothing, so this outgrows every socket buffer and stops with 110.
  const TBytes Huge(32UL * 1024 * 1024);
  EXPECT_LT(Socket.SendBuffer(Huge.data(), static_cast<int>(Huge.size())),
            static_cast<int>(Huge.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
  Broker.CloseClient();
  SendFailed.set_value();
  Receiver.join();
  EXPECT_EQ(CodeAfterSend, SOCK_OK) << "the failed send changed the receive thread's code";
  EXPECT_EQ(CodeAfterClose, SOCK_CONN_RESET);
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT) << "the receive changed the sending thread's code";
}

// A failure to make an address's socket at all (no descriptor left here; elsewhere, IPv6 turned
// off in the kernel) is that address's failure, reported at once.
TEST(BlockSocketNoDescriptorTest, AnAddressWhoseSocketCannotBeMadeFailsWithThatError) {
  TTCPBlockSocket Socket;
  Prepare(Socket);
  // UBSan checks a polymorphic object's type on its first call through a pipe of its own: made
  // here, while a descriptor is left for it.
  Socket.CloseSocket();
  rlimit Saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
  const int Lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Lowest, 0);
  close(Lowest);
  rlimit NoneLeft = Saved;
  NoneLeft.rlim_cur = static_cast<rlim_t>(Lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &NoneLeft), 0);
  Socket.Connect("127.0.0.1", "1883");
  const int ConnectCode = Socket.LastError();
  const bool Writable = Socket.CanWrite(0);
  const int Sent = Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size()));
  const int SendCode = Socket.LastError();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Saved), 0);

  EXPECT_EQ(ConnectCode, EMFILE);
  EXPECT_TRUE(Writable) << "the attempt is over";
  EXPECT_EQ(Sent, 0);
  EXPECT_EQ(SendCode, EMFILE);
}

// Every packet to an address dropped on arrival, as a vanished or silently filtered host does.
std::string DropTo(const std::string& Address, int Port) {
  const std::string Family = Address.find(':') == std::string::npos ? "ip" : "ip6";
  return Family + " daddr " + Address + " tcp dport " + std::to_string(Port) + " drop\n";
}

// The addresses of a name raced, in a network of the test's own where nftables silences chosen
// addresses. The name gives ::1 and 127.0.0.1, in whatever order the resolver puts them.
class AddressRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Network.Available()) GTEST_SKIP() << Network.Why();
    if (!Hosts.Available()) GTEST_SKIP() << Hosts.Why();
    Addresses = TPrivateHosts::Resolve("tarvisk-broker");
    ASSERT_EQ(Addresses.size(), 2u);
    Prepare(Socket);
  }

  static constexpr int Port = 1883;
  TPrivateNetwork Network;
  TPrivateHosts Hosts{"::1 tarvisk-broker\n127.0.0.1 tarvisk-broker\n"};
  std::vector<std::string> Addresses;
  TTCPBlockSocket Socket;
};

TEST_F(AddressRaceTest, AFirstAddressThatNeverAnswersGivesWayToTheSecond) {
  Network.Filter(DropTo(Addresses[0], Port));
  TScriptedBroker Broker(Addresses[1], Port);
  const size_t Before = OpenSockets();
  Socket.Connect("tarvisk-broker", std::to_string(Port));
  EXPECT_EQ(Socket.LastError(), SOCK_OK);
  ASSERT_TRUE(Socket.CanWrite(5000)) << "the second address waited for the first";
  EXPECT_EQ(OpenSockets(), Before + 1) << "the attempt at the silent address was left open";
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
            static_cast<int>(Connect.size()));
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Connect));
}

// The first address is slow to answer and the second refuses: the first attempt goes on, and
// wins when the address answers at last (its SYN is sent again after a second).
TEST_F(AddressRaceTest, AnEarlierAttemptGoesOnWhenALaterOneFails) {
  Network.Filter(DropTo(Addresses[0], Port));
  TScriptedBroker Broker(Addresses[0], Port);
  Socket.Connect("tarvisk-broker", std::to_string(Port));
  EXPECT_FALSE(Socket.CanWrite(static_cast<int>(4 * TTCPBlockSocket::AttemptStagger.count())))
      << "the race ended while the first attempt was under way";
  Network.Filter("");
  ASSERT_TRUE(Socket.CanWrite(10000));
  EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
            static_cast<int>(Connect.size()));
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Connect));
}

TEST_F(AddressRaceTest, EveryAddressSilentIsTriedSideBySideAndCloseEndsEveryAttempt) {
  Network.Filter(DropTo(Addresses[0], Port) + DropTo(Addresses[1], Port));
  const size_t Before = OpenSockets();
  Socket.Connect("tarvisk-broker", std::to_string(Port));
  EXPECT_FALSE(Socket.CanWrite(static_cast<int>(4 * TTCPBlockSocket::AttemptStagger.count())));
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
  EXPECT_EQ(OpenSockets(), Before + 2);
  Socket.CloseSocket();
  EXPECT_EQ(OpenSockets(), Before);
}

// A peer that stops answering, with data of ours unacknowledged or with nothing to send: the
// connection ends with SOCK_PEER_SILENT, which no receive mistakes for a wait that ran out (110).
struct TSilenceCase {
  const char* Name;
  bool SendsData;
};

class DeadPeerTest : public ::testing::TestWithParam<TSilenceCase> {};

TEST_P(DeadPeerTest, APeerThatFallsSilentEndsTheConnectionAsSilent) {
  TPrivateNetwork Network;
  if (!Network.Available()) GTEST_SKIP() << Network.Why();
  TScriptedBroker Broker("127.0.0.1", 1883);
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.DeadPeerTimeout = 1000;
  Socket.Connect("127.0.0.1", "1883");
  ASSERT_TRUE(Broker.Accept());
  ASSERT_TRUE(Socket.CanWrite(5000));

  Network.Filter("tcp sport 1883 drop\ntcp dport 1883 drop");
  if (GetParam().SendsData) {
    EXPECT_EQ(Socket.SendBuffer(Connect.data(), static_cast<int>(Connect.size())),
              static_cast<int>(Connect.size()));
  }
  int Code = SOCK_TIMED_OUT;
  for (int Waits = 0; Waits < 30 && Code == SOCK_TIMED_OUT; ++Waits) {
    Socket.RecvByte(1000);
    Code = Socket.LastError();
  }
  EXPECT_EQ(Code, SOCK_PEER_SILENT);
}

INSTANTIATE_TEST_SUITE_P(Silences, DeadPeerTest,
                         ::testing::Values(TSilenceCase{"DataUnacknowledged", true},
                                           TSilenceCase{"Idle", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Interrupt ends the wait under way on another thread, and every later one, at once: a receive
// on a silent connection, a send into a socket the peer does not read. Afterwards Connect opens
// nothing.
TEST_F(BlockSocketTest, InterruptEndsEveryWaitAndConnectOpensNothingAfterIt) {
  ConnectAndAccept();
  Socket.NonblockSendTimeout = 60000;
  std::thread Interrupter([this] { Socket.Interrupt(); });
  const auto Began = std::chrono::steady_clock::now();
  Socket.RecvByte(60000);
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  const TBytes Large = Pattern(64UL << 20);
  const int Sent = Socket.SendBuffer(Large.data(), static_cast<int>(Large.size()));
  EXPECT_LT(Sent, static_cast<int>(Large.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  EXPECT_FALSE(Socket.CanWrite(60000));
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 30s) << "a wait ran its course";
  Interrupter.join();

  Socket.CloseSocket();
  const size_t Before = OpenSockets();
  Socket.Connect("127.0.0.1", std::to_string(Broker.Port()));
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  EXPECT_EQ(OpenSockets(), Before);
  EXPECT_FALSE(Broker.Accept(300ms));
}
