// The socket over TLS against a real mosquitto with TLS listeners and certificates made by the
// test: what is verified and how each failure is named; and against a TLS peer of the test's
// own, what TLS changes in the socket (bytes OpenSSL holds, write progress, a stalled handshake).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BlockSocket.h"
#include "ScriptedBroker.h"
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

class TLSSocketEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FCertificates = std::make_unique<TTestCertificates>();
    FBroker = std::make_unique<TTLSMosquitto>(*FCertificates);
    Certificates = FCertificates.get();
    Broker = FBroker.get();
  }
  void TearDown() override {
    Broker = nullptr;
    Certificates = nullptr;
    FBroker.reset();
    FCertificates.reset();
  }

 private:
  std::unique_ptr<TTestCertificates> FCertificates;
  std::unique_ptr<TTLSMosquitto> FBroker;
};

const auto* const Environment = ::testing::AddGlobalTestEnvironment(new TLSSocketEnvironment);

void Prepare(TTCPBlockSocket& Socket) {
  Socket.NonBlockMode = true;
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
        TVerifyCase{"ByAddress", TL::VERIFIED, "127.0.0.1", TEST_CA, "", false, false, SOCK_OK,
                    ""},
        TVerifyCase{"ByName", TL::VERIFIED, "localhost", TEST_CA, "", false, false, SOCK_OK, ""},
        TVerifyCase{"SystemStoreThroughSSLCertFile", TL::VERIFIED, "127.0.0.1",
                    SYSTEM_STORE_WITH_TEST_CA, "", false, false, SOCK_OK, ""},
        TVerifyCase{"NoCAGiven", TL::VERIFIED, "127.0.0.1", SYSTEM_STORE, "", false, false,
                    SOCK_TLS_UNKNOWN_ISSUER, "unable to get local issuer certificate"},
        TVerifyCase{"UnknownCA", TL::UNKNOWN_CA, "127.0.0.1", TEST_CA, "", false, false,
                    SOCK_TLS_UNKNOWN_ISSUER, "issuer"},
        TVerifyCase{"UnknownCAAcceptedWhenVerificationIsOff", TL::UNKNOWN_CA, "127.0.0.1",
                    TEST_CA, "", true, false, SOCK_OK, ""},
        TVerifyCase{"Expired", TL::EXPIRED, "127.0.0.1", TEST_CA, "", false, false,
                    SOCK_TLS_EXPIRED, "certificate has expired"},
        TVerifyCase{"AnotherHostsCertificate", TL::OTHER_HOST, "127.0.0.1", TEST_CA, "", false,
                    false, SOCK_TLS_WRONG_HOST, "IP address mismatch"},
        TVerifyCase{"AnotherHostsCertificateByName", TL::OTHER_HOST, "localhost", TEST_CA, "",
                    false, false, SOCK_TLS_WRONG_HOST, "hostname mismatch"},
        TVerifyCase{"TheExpectedNameServes", TL::OTHER_HOST, "127.0.0.1", TEST_CA,
                    "other.example", false, false, SOCK_OK, ""},
        TVerifyCase{"TheExpectedNameIsChecked", TL::VERIFIED, "127.0.0.1", TEST_CA,
                    "other.example", false, false, SOCK_TLS_WRONG_HOST, "hostname mismatch"},
        TVerifyCase{"AClientCertificateShown", TL::CLIENT_CERTIFICATE, "127.0.0.1", TEST_CA, "",
                    false, true, SOCK_OK, ""},
        TVerifyCase{"AClientCertificateMissing", TL::CLIENT_CERTIFICATE, "127.0.0.1", TEST_CA,
                    "", false, false, SOCK_TLS_HANDSHAKE, "certificate required"},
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

}  // namespace
