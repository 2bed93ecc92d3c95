// The socket over TLS against a real mosquitto with TLS listeners and certificates made by the
// test: what is verified and how each failure is named; and against a TLS peer of the test's
// own, what TLS changes in the socket (bytes OpenSSL holds, write progress, a stalled handshake).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlockSocket.h"
#include "ScriptedBroker.h"
#include "TLS.h"
#include "TLSBrokerEnvironment.h"
#include "TLSMosquitto.h"
#include "TestCertificates.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TBytes = std::vector<uint8_t>;

// CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, client "tls".
const TBytes Connect = Hex("10 0F 00 04 4D 51 54 54 04 02 00 3C 00 03 74 6C 73");
// CONNACK, accepted.
const TBytes ConnAckAccepted = Hex("20 02 00 00");

// Shared by every case: made once, since certificates and a broker take a moment to make.
TTestCertificates* Certificates = nullptr;
TTLSMosquitto* Broker = nullptr;

const auto* const Environment =
    ::testing::AddGlobalTestEnvironment(new TTLSBrokerEnvironment(Certificates, Broker));

void Prepare(TTCPBlockSocket& Socket) {
  Socket.NonblockSendTimeout = 1000;
}

int Send(TTCPBlockSocket& Socket, const TBytes& Bytes) {
  return Socket.SendBuffer(Bytes.data(), static_cast<int>(Bytes.size()));
}

TBytes Receive(TTCPBlockSocket& Socket, size_t Count, int Timeout = 5000) {
  TBytes Bytes(Count);
  Bytes.resize(static_cast<size_t>(
      std::max(Socket.RecvBufferEx(Bytes.data(), static_cast<int>(Count), Timeout), 0)));
  return Bytes;
}

enum TCA { TEST_CA, SYSTEM_STORE_WITH_TEST_CA, SYSTEM_STORE, MISSING_FILE };

// One connection attempt: which listener, by which name, with which settings, and the code it
// ends with (after CONNECT and CONNACK when it connects).
struct TVerifyCase {
  const char* Name;
  TTLSMosquitto::TListener Listener;
  const char* Host;
  TCA Authorities;
  const char* ExpectedName;
  bool InsecureSkipVerify;
  bool ClientCertificate;
  int Code;
  const char* Detail;  // a part of ErrorDetail; empty: not checked
};

class TLSVerifyTest : public ::testing::TestWithParam<TVerifyCase> {};

TEST_P(TLSVerifyTest, TheAttemptConnectsOrEndsWithItsReason) {
  const TVerifyCase& Case = GetParam();
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.TLS.Enabled = true;
  Socket.TLS.ExpectedName = Case.ExpectedName;
  Socket.TLS.InsecureSkipVerify = Case.InsecureSkipVerify;
  // The system store is OpenSSL's default paths, which SSL_CERT_FILE redirects for this process.
  std::optional<std::string> SavedCertFile;
  if (const char* Value = std::getenv("SSL_CERT_FILE")) SavedCertFile = Value;
  switch (Case.Authorities) {
    case TEST_CA:
      Socket.TLS.CAFile = Certificates->CAFile();
      break;
    case SYSTEM_STORE_WITH_TEST_CA:
      setenv("SSL_CERT_FILE", Certificates->CAFile().c_str(), 1);
      break;
    case SYSTEM_STORE:
      break;
    case MISSING_FILE:
      Socket.TLS.CAFile = Certificates->Folder() + "/no-such-ca.crt";
      break;
  }
  if (Case.ClientCertificate) {
    Socket.TLS.CertFile = Certificates->Client().Cert;
    Socket.TLS.KeyFile = Certificates->Client().Key;
  }

  Socket.Connect(Case.Host, std::to_string(Broker->TLSPort(Case.Listener)));
  const bool Decided = Socket.CanWrite(5000);
  if (Case.Authorities == SYSTEM_STORE_WITH_TEST_CA) {
    if (SavedCertFile) {
      setenv("SSL_CERT_FILE", SavedCertFile->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  ASSERT_TRUE(Decided) << "the handshake was not decided within 5 s";
  int Code = Socket.LastError();
  if (Code == SOCK_OK) {
    Send(Socket, Connect);
    Code = Socket.LastError();
  }
  // A broker that refuses once the handshake is over may reset the connection before CONNECT
  // has gone; its alert is still there to read.
  if (Code == SOCK_OK || Code == SOCK_CONN_RESET) {
    const TBytes Answer = Receive(Socket, ConnAckAccepted.size());
    Code = Socket.LastError();
    if (Code == SOCK_OK) {
      EXPECT_EQ(DescribePacket(Answer), DescribePacket(ConnAckAccepted));
    }
  }
  EXPECT_EQ(Code, Case.Code) << Socket.ErrorDetail();
  EXPECT_NE(Socket.ErrorDetail().find(Case.Detail), std::string::npos) << Socket.ErrorDetail();
}

using TL = TTLSMosquitto;
INSTANTIATE_TEST_SUITE_P(
    Certificates, TLSVerifyTest,
    ::testing::Values(
        TVerifyCase{"ByAddress", TL::VERIFIED, "127.0.0.1", TEST_CA, "", false, false, SOCK_OK, ""},
        TVerifyCase{"ByName", TL::VERIFIED, "localhost", TEST_CA, "", false, false, SOCK_OK, ""},
        TVerifyCase{"SystemStoreThroughSSLCertFile", TL::VERIFIED, "127.0.0.1",
                    SYSTEM_STORE_WITH_TEST_CA, "", false, false, SOCK_OK, ""},
        TVerifyCase{"NoCAGiven", TL::VERIFIED, "127.0.0.1", SYSTEM_STORE, "", false, false,
                    SOCK_TLS_UNKNOWN_ISSUER, "unable to get local issuer certificate"},
        TVerifyCase{"UnknownCA", TL::UNKNOWN_CA, "127.0.0.1", TEST_CA, "", false, false,
                    SOCK_TLS_UNKNOWN_ISSUER, "issuer"},
        TVerifyCase{"UnknownCAAcceptedWhenVerificationIsOff", TL::UNKNOWN_CA, "127.0.0.1", TEST_CA,
                    "", true, false, SOCK_OK, ""},
        TVerifyCase{"Expired", TL::EXPIRED, "127.0.0.1", TEST_CA, "", false, false,
                    SOCK_TLS_EXPIRED, "certificate has expired"},
        TVerifyCase{"AnotherHostsCertificate", TL::OTHER_HOST, "127.0.0.1", TEST_CA, "", false,
                    false, SOCK_TLS_WRONG_HOST, "IP address mismatch"},
        TVerifyCase{"AnotherHostsCertificateByName", TL::OTHER_HOST, "localhost", TEST_CA, "",
                    false, false, SOCK_TLS_WRONG_HOST, "hostname mismatch"},
        TVerifyCase{"TheExpectedNameServes", TL::OTHER_HOST, "127.0.0.1", TEST_CA, "other.example",
                    false, false, SOCK_OK, ""},
        TVerifyCase{"TheExpectedNameIsChecked", TL::VERIFIED, "127.0.0.1", TEST_CA, "other.example",
                    false, false, SOCK_TLS_WRONG_HOST, "hostname mismatch"},
        TVerifyCase{"AClientCertificateShown", TL::CLIENT_CERTIFICATE, "127.0.0.1", TEST_CA, "",
                    false, true, SOCK_OK, ""},
        TVerifyCase{"AClientCertificateMissing", TL::CLIENT_CERTIFICATE, "127.0.0.1", TEST_CA, "",
                    false, false, SOCK_TLS_HANDSHAKE, "certificate required"},
        TVerifyCase{"AMissingCAFile", TL::VERIFIED, "127.0.0.1", MISSING_FILE, "", false, false,
                    SOCK_TLS_SETTINGS, "no-such-ca.crt"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TLSPlainPeer, ATLSClientOnAPlainPortEndsAtOnceAsAPlainPeer) {
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.TLS.Enabled = true;
  Socket.TLS.CAFile = Certificates->CAFile();
  Socket.Connect(Broker->Address(), std::to_string(Broker->Broker().Port()));
  ASSERT_TRUE(Socket.CanWrite(5000));
  EXPECT_EQ(Send(Socket, Connect), 0);
  EXPECT_EQ(Socket.LastError(), SOCK_TLS_PLAIN_PEER) << Socket.ErrorDetail();
}

// mosquitto resets a plain client on its TLS port without a word (OpenSSL sends no alert for a
// first record that is not TLS): the client sees the broker close before any byte.
TEST(TLSPlainPeer, APlainClientOnATLSPortSeesTheConnectionClosedBeforeAnyByte) {
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.Connect(Broker->Address(), std::to_string(Broker->TLSPort(TTLSMosquitto::VERIFIED)));
  ASSERT_TRUE(Socket.CanWrite(5000));
  EXPECT_EQ(Send(Socket, Connect), static_cast<int>(Connect.size()));
  Socket.RecvByte(5000);
  EXPECT_EQ(Socket.LastError(), SOCK_CONN_RESET);
  EXPECT_EQ(Socket.FirstByteReceived(), -1);
}

// A TLS server of the test's own on 127.0.0.1, for what mosquitto cannot be made to do: send
// records at chosen moments, stop reading. Blocking calls, each bounded.
class TTLSPeer {
 public:
  // With ClientCAFile, the peer wants a client certificate by that authority, over TLS 1.2: a
  // client without one learns of the refusal inside its handshake (under TLS 1.3, only after).
  explicit TTLSPeer(const TTestCertificates::TPair& Pair, const std::string& ClientCAFile = {})
      : FContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_use_certificate_chain_file(FContext.get(), Pair.Cert.c_str());
    SSL_CTX_use_PrivateKey_file(FContext.get(), Pair.Key.c_str(), SSL_FILETYPE_PEM);
    if (!ClientCAFile.empty()) {
      SSL_CTX_set_max_proto_version(FContext.get(), TLS1_2_VERSION);
      SSL_CTX_load_verify_locations(FContext.get(), ClientCAFile.c_str(), nullptr);
      SSL_CTX_set_verify(FContext.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Size = sizeof Address;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
        listen(FListen, 4) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
      throw std::runtime_error("TLS peer: cannot listen");
    FPort = ntohs(Address.sin_port);
  }
  ~TTLSPeer() {
    SSL_free(FConnection);
    if (FClient >= 0) close(FClient);
    close(FListen);
  }
  TTLSPeer(const TTLSPeer&) = delete;
  TTLSPeer& operator=(const TTLSPeer&) = delete;

  int Port() const { return FPort; }

  // Accepts one client and completes the handshake; false when either fails within 5 s.
  bool Accept() {
    pollfd Entry{FListen, POLLIN, 0};
    if (poll(&Entry, 1, 5000) != 1) return false;
    FClient = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    const timeval Limit{5, 0};
    setsockopt(FClient, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    setsockopt(FClient, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    FConnection = SSL_new(FContext.get());
    SSL_set_fd(FConnection, FClient);
    return SSL_accept(FConnection) == 1;
  }
  // Each packet as a record of its own.
  bool Send(const std::vector<TBytes>& Packets) {
    for (const TBytes& Packet : Packets) {
      size_t Written = 0;
      if (SSL_write_ex(FConnection, Packet.data(), Packet.size(), &Written) != 1) return false;
    }
    return true;
  }
  // The SSL_get_error answer of a read that waits at most 5 s for the client's next record.
  int ReadError() {
    uint8_t Byte = 0;
    size_t Read = 0;
    const int Result = SSL_read_ex(FConnection, &Byte, 1, &Read);
    return Result == 1 ? SSL_ERROR_NONE : SSL_get_error(FConnection, Result);
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> FContext;
  SSL* FConnection = nullptr;
  int FListen = -1;
  int FClient = -1;
  int FPort = 0;
};

class TLSPeerTest : public ::testing::Test {
 protected:
  void ConnectAndAccept() {
    Prepare(Socket);
    Socket.TLS.Enabled = true;
    Socket.TLS.CAFile = Certificates->CAFile();
    Socket.Connect("127.0.0.1", std::to_string(Peer.Port()));
    std::thread Client([this] { Socket.CanWrite(5000); });
    ASSERT_TRUE(Peer.Accept());
    Client.join();
    ASSERT_EQ(Socket.LastError(), SOCK_OK) << Socket.ErrorDetail();
  }

  TTLSPeer Peer{Certificates->Server()};
  TTCPBlockSocket Socket;
};

// Every record below is in OpenSSL's buffer before the first read: the socket holds nothing
// that would wake poll, and a receive that waited first would run out in the middle of them.
TEST_F(TLSPeerTest, RecordsOpenSSLHoldsAreReadWithoutAWait) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  std::vector<TBytes> Packets;
  for (uint8_t I = 0; I < 40; ++I) Packets.push_back({0x30, 0x04, 0x00, 0x01, 0x74, I});
  ASSERT_TRUE(Peer.Send(Packets));
  for (const TBytes& Packet : Packets) {
    TBytes Got = {Socket.RecvByte(300)};
    ASSERT_EQ(Socket.LastError(), SOCK_OK);
    const TBytes Rest = Receive(Socket, Packet.size() - 1, 300);
    ASSERT_EQ(Socket.LastError(), SOCK_OK);
    Got.insert(Got.end(), Rest.begin(), Rest.end());
    EXPECT_EQ(DescribePacket(Got), DescribePacket(Packet));
  }
  Socket.RecvByte(50);
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT) << "nothing beyond what was sent";
}

// A peer that takes nothing more: what SSL_write accepts, then what the socket holds, stops
// moving, and the send stops with 110 after NonblockSendTimeout, having reported what moved.
TEST_F(TLSPeerTest, ASendToAPeerThatStopsReadingStopsWith110) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const TBytes Huge(32UL * 1024 * 1024);
  const auto Start = TClock::now();
  const int Sent = Socket.SendBuffer(Huge.data(), static_cast<int>(Huge.size()));
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
  EXPECT_GT(Sent, 0);
  EXPECT_LT(Sent, static_cast<int>(Huge.size()));
  EXPECT_LT(TClock::now() - Start, 10s);
}

// A write after the connection was shut (a stop cutting a send short, or a peer gone) fails with
// the system's error; it never raises SIGPIPE, which would end the program.
TEST_F(TLSPeerTest, AWriteAfterAShutdownFailsWithoutASignal) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test runs with SIGPIPE's default";
  Socket.Shutdown();
  // The first write may meet the reset, the next one the broken pipe.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    EXPECT_EQ(Send(Socket, Connect), 0);
    EXPECT_NE(Socket.LastError(), SOCK_OK);
  }
  EXPECT_EQ(Socket.LastError(), EPIPE) << Socket.ErrorDetail();
}

// An abort sends nothing: the peer sees the connection end without close_notify.
TEST_F(TLSPeerTest, CloseSendsNoCloseNotify) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  Socket.CloseSocket();
  EXPECT_NE(Peer.ReadError(), SSL_ERROR_ZERO_RETURN);
}

// Without verification the client checks nothing of the peer's certificate, and what OpenSSL
// found wrong with it (here: no authority loaded at all) counts for nothing. A peer that wants a
// client certificate fails the handshake for that, and the failure once read "certificate issuer
// unknown" instead.
TEST(TLSInsecure, AFailedHandshakeIsNamedForItselfNotForTheUncheckedCertificate) {
  TTLSPeer Peer(Certificates->Server(), Certificates->CAFile());
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.TLS.Enabled = true;
  Socket.TLS.InsecureSkipVerify = true;
  Socket.Connect("127.0.0.1", std::to_string(Peer.Port()));
  int Code = SOCK_OK;
  std::string Detail;
  std::thread Client([&] {
    Socket.CanWrite(5000);
    Send(Socket, Connect);
    Code = Socket.LastError();
    Detail = Socket.ErrorDetail();
  });
  EXPECT_FALSE(Peer.Accept()) << "the peer took a client without a certificate";
  Client.join();
  EXPECT_EQ(Code, SOCK_TLS_HANDSHAKE) << Detail;
  EXPECT_NE(Detail.find("handshake failure"), std::string::npos) << Detail;
}

// A file that the settings name and that cannot be read is named with the system's reason, as
// strerror words it, rather than OpenSSL's "system lib".
TEST(TLSSettingsFiles, AFileThatCannotBeReadIsNamedWithTheSystemsReason) {
  const std::string Missing = Certificates->Folder() + "/missing.pem";
  const auto Settings = [](std::string CAFile, std::string CertFile, std::string KeyFile) {
    TTLSSettings Result;
    Result.Enabled = true;
    Result.CAFile = std::move(CAFile);
    Result.CertFile = std::move(CertFile);
    Result.KeyFile = std::move(KeyFile);
    return Result;
  };
  const auto& Client = Certificates->Client();
  const struct {
    const char* Name;
    TTLSSettings Settings;
    std::string Detail;
  } Cases[] = {
      {"CA file", Settings(Missing, "", ""),
       "cannot load the CA file " + Missing + ": No such file or directory"},
      {"client certificate", Settings(Certificates->CAFile(), Missing, Client.Key),
       "cannot load the client certificate " + Missing + ": No such file or directory"},
      {"client key", Settings(Certificates->CAFile(), Client.Cert, Missing),
       "cannot use the client key " + Missing + ": No such file or directory"},
  };
  for (const auto& Case : Cases) {
    const TTLSSession Session(Case.Settings, "127.0.0.1");
    EXPECT_EQ(Session.Code(), SOCK_TLS_SETTINGS) << Case.Name;
    EXPECT_EQ(Session.Detail(), Case.Detail) << Case.Name;
  }
}

// A peer that accepts the TCP connection and never answers the ClientHello: every wait of the
// attempt ends at its own limit or at an interrupt, and closing sends nothing after the
// ClientHello.
TEST(TLSStalledHandshake, EveryWaitEndsAtItsLimitOrAnInterruptAndCloseSendsNothing) {
  TScriptedBroker Silent;
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.TLS.Enabled = true;
  Socket.Connect("127.0.0.1", std::to_string(Silent.Port()));
  ASSERT_TRUE(Silent.Accept());
  for (int Round = 0; Round < 3; ++Round) {
    const auto Start = TClock::now();
    EXPECT_FALSE(Socket.CanWrite(100));
    EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
    EXPECT_LT(TClock::now() - Start, 1s);
  }
  const auto Start = TClock::now();
  EXPECT_EQ(Send(Socket, Connect), 0);
  EXPECT_EQ(Socket.LastError(), SOCK_TIMED_OUT);
  EXPECT_LT(TClock::now() - Start, 3s);
  // An interrupt ends the handshake's waits as it ends the others.
  Socket.Interrupt();
  const auto Interrupted = TClock::now();
  EXPECT_FALSE(Socket.CanWrite(5000));
  EXPECT_EQ(Socket.LastError(), SOCK_INTERRUPTED);
  EXPECT_LT(TClock::now() - Interrupted, 1s);

  // The ClientHello: a handshake record, its length in bytes 4 and 5.
  const TBytes Header = Silent.Read(5);
  ASSERT_EQ(Header.size(), 5u);
  EXPECT_EQ(Header[0], 0x16);
  EXPECT_EQ(Silent.Read(static_cast<size_t>(Header[3] << 8 | Header[4])).size(),
            static_cast<size_t>(Header[3] << 8 | Header[4]));
  Socket.CloseSocket();
  EXPECT_TRUE(Silent.Read(1, 2s).empty()) << "a byte after the ClientHello";
  EXPECT_TRUE(Silent.PeerClosed());
}

// A publication of 1 MiB to the client's own subscription and back: it crosses many TLS records
// and the read-ahead buffer both ways.
TEST(TLSLargePublication, OneMebibyteGoesToTheBrokerAndComesBackWhole) {
  TTCPBlockSocket Socket;
  Prepare(Socket);
  Socket.TLS.Enabled = true;
  Socket.TLS.CAFile = Certificates->CAFile();
  Socket.Connect("localhost", std::to_string(Broker->TLSPort(TTLSMosquitto::VERIFIED)));
  ASSERT_TRUE(Socket.CanWrite(5000));
  ASSERT_EQ(Send(Socket, Connect), static_cast<int>(Connect.size())) << Socket.ErrorDetail();
  EXPECT_EQ(DescribePacket(Receive(Socket, 4)), DescribePacket(ConnAckAccepted));
  // SUBSCRIBE message 1 to "t" at QoS 0; SUBACK granting QoS 0.
  ASSERT_EQ(Send(Socket, Hex("82 06 00 01 00 01 74 00")), 8);
  EXPECT_EQ(DescribePacket(Receive(Socket, 5)), DescribePacket(Hex("90 03 00 01 00")));

  // PUBLISH QoS 0 to "t": remaining length 3 + 1048576 = 1048579, sent as 83 80 40.
  TBytes Publish = Hex("30 83 80 40 00 01 74");
  for (size_t I = 0; I < 1048576; ++I) Publish.push_back(static_cast<uint8_t>(I * 7 + I / 251));
  ASSERT_EQ(Send(Socket, Publish), static_cast<int>(Publish.size())) << Socket.ErrorDetail();
  TBytes Back = {Socket.RecvByte(5000)};
  const TBytes Rest = Receive(Socket, Publish.size() - 1);
  Back.insert(Back.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Socket.LastError(), SOCK_OK) << Socket.ErrorDetail();
  EXPECT_TRUE(Back == Publish) << "the publication came back changed: " << Back.size() << " bytes";
}

}  // namespace
