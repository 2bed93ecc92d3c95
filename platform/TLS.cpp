#include "TLS.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "IPAddress.h"

namespace Tarvisk {

namespace {

// One read from the socket takes up to this much ciphertext, several records at once.
constexpr int CiphertextReadSize = 64 * 1024;

// OpenSSL's words for Error, e.g. "wrong version number".
std::string ReasonText(unsigned long Error) {
  if (Error == 0) return {};
  if (const char* Reason = ERR_reason_error_string(Error)) return Reason;
  char Text[256];
  ERR_error_string_n(Error, Text, sizeof Text);
  return Text;
}

// OpenSSL's words for the error it queued last.
std::string QueuedReason() {
  const unsigned long Error = ERR_peek_last_error();
  ERR_clear_error();
  return ReasonText(Error);
}

// Why a file named in the settings could not be used: the system's words when it could not be
// read ("No such file or directory": OpenSSL queues the errno value and words it "system lib"),
// else OpenSSL's ("no certificate or crl found").
std::string FileReason() {
  unsigned long Last = 0;
  int SystemError = 0;
  while (const unsigned long Error = ERR_get_error()) {
    Last = Error;
    if (ERR_SYSTEM_ERROR(Error)) SystemError = ERR_GET_REASON(Error);
  }
  if (SystemError == 0) return ReasonText(Last);
  // On the receive thread: strerror_r (its GNU form returns the text), not strerror.
  char Text[256];
  return strerror_r(SystemError, Text, sizeof Text);
}

// A verification failure as the reason a program can act on.
int VerifyCode(long Result) {
  switch (Result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return SOCK_TLS_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return SOCK_TLS_WRONG_HOST;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return SOCK_TLS_UNKNOWN_ISSUER;
    default:
      return SOCK_TLS_HANDSHAKE;
  }
}

// Every TLS record starts with its content type, 20 to 23: cipher change, alert, handshake or data.
bool IsRecordType(int Byte) {
  return Byte >= 0x14 && Byte <= 0x17;
}

// A key file protected by a passphrase is refused rather than prompted for on a terminal.
int NoPassphrase(char* /*Buffer*/, int /*Size*/, int /*Writing*/, void* /*Data*/) {
  return 0;
}

}  // namespace

struct TTLSSession::TOpenSSL {
  SSL_CTX* Context = nullptr;
  SSL* Connection = nullptr;
  ~TOpenSSL() {
    SSL_free(Connection);
    SSL_CTX_free(Context);
  }
};

TTLSSession::TTLSSession(const TTLSSettings& Settings, const std::string& Host)
    : F(std::make_unique<TOpenSSL>()),
      FName(Settings.ExpectedName.empty() ? Host : Settings.ExpectedName),
      FVerify(!Settings.InsecureSkipVerify) {
  Load(Settings);
}

void TTLSSession::Load(const TTLSSettings& Settings) {
  ERR_clear_error();
  SSL_CTX* Context = F->Context = SSL_CTX_new(TLS_client_method());
  if (Context == nullptr) return SetFailure(SOCK_TLS_SETTINGS, QueuedReason());
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  // A broker that closes without close_notify has closed, as over plain TCP: MQTT's own framing
  // shows a cut packet. No renegotiation: a write never has to wait for the peer's bytes, which
  // the receiving thread takes.
  SSL_CTX_set_options(Context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write returns once a record has gone, and may be retried with the rest of the bytes.
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(Context, 1);
  SSL_CTX_set_default_read_buffer_len(Context, CiphertextReadSize);
  SSL_CTX_set_default_passwd_cb(Context, NoPassphrase);

  if (FVerify) {
    SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, nullptr);
    // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    const bool Loaded = Settings.CAFile.empty()
                            ? SSL_CTX_set_default_verify_paths(Context) == 1
                            : SSL_CTX_load_verify_file(Context, Settings.CAFile.c_str()) == 1;
    if (!Loaded)
      return SetFailure(SOCK_TLS_SETTINGS,
                        "cannot load the CA file " + Settings.CAFile + ": " + FileReason());
  } else {
    SSL_CTX_set_verify(Context, SSL_VERIFY_NONE, nullptr);
  }

  if (Settings.CertFile.empty() != Settings.KeyFile.empty())
    return SetFailure(SOCK_TLS_SETTINGS,
                      "a client certificate needs its key, and a key its "
                      "certificate");
  if (Settings.CertFile.empty()) return;
  if (SSL_CTX_use_certificate_chain_file(Context, Settings.CertFile.c_str()) != 1)
    return SetFailure(SOCK_TLS_SETTINGS, "cannot load the client certificate " + Settings.CertFile +
                                             ": " + FileReason());
  if (SSL_CTX_use_PrivateKey_file(Context, Settings.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(Context) != 1)
    return SetFailure(SOCK_TLS_SETTINGS,
                      "cannot use the client key " + Settings.KeyFile + ": " + FileReason());
}

TTLSSession::~TTLSSession() = default;

void TTLSSession::SetFailure(int Code, std::string Detail) {
  FCode = Code;
  FDetail = std::move(Detail);
}

namespace {
// OpenSSL's socket BIO, except that it writes with send(MSG_NOSIGNAL): write(2) to a connection
// the peer reset raises SIGPIPE, which would end the program.
int SendWithoutSignal(BIO* Bio, const char* Data, int Length) {
  const ssize_t Sent = send(static_cast<int>(BIO_get_fd(Bio, nullptr)), Data,
                            static_cast<size_t>(std::max(Length, 0)), MSG_NOSIGNAL);
  BIO_clear_retry_flags(Bio);
  if (Sent <= 0 && BIO_sock_should_retry(static_cast<int>(Sent))) BIO_set_retry_write(Bio);
  return static_cast<int>(Sent);
}

const BIO_METHOD* SocketWithoutSignal() {
  static BIO_METHOD* const Method = [] {
    const BIO_METHOD* Socket = BIO_s_socket();
    BIO_METHOD* Own = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (Own == nullptr) return Own;
    BIO_meth_set_write(Own, SendWithoutSignal);
    BIO_meth_set_read(Own, BIO_meth_get_read(Socket));
    BIO_meth_set_puts(Own, BIO_meth_get_puts(Socket));
    BIO_meth_set_ctrl(Own, BIO_meth_get_ctrl(Socket));
    BIO_meth_set_create(Own, BIO_meth_get_create(Socket));
    BIO_meth_set_destroy(Own, BIO_meth_get_destroy(Socket));
    return Own;
  }();
  return Method;
}
}  // namespace

bool TTLSSession::Attach(int Fd) {
  std::lock_guard Lock(FLock);
  ERR_clear_error();
  SSL* Connection = F->Connection = SSL_new(F->Context);
  BIO* Socket = Connection != nullptr && SocketWithoutSignal() != nullptr
                    ? BIO_new(SocketWithoutSignal())
                    : nullptr;
  bool Ready = Socket != nullptr;
  if (Ready) {
    BIO_set_fd(Socket, Fd, BIO_NOCLOSE);
    // The connection owns the BIO from here, for reading and writing.
    SSL_set_bio(Connection, Socket, Socket);
    BIO_set_callback_arg(Socket, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(Socket, NoteFirstByte);
  }
  if (Ready && IsIPAddress(FName)) {
    Ready = !FVerify || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Connection), FName.c_str());
  } else if (Ready) {
    SSL_set_hostflags(Connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    Ready = SSL_set_tlsext_host_name(Connection, FName.c_str()) == 1 &&
            (!FVerify || SSL_set1_host(Connection, FName.c_str()) == 1);
  }
  if (!Ready) SetFailure(SOCK_TLS_SETTINGS, "cannot use the name " + FName + ": " + QueuedReason());
  return Ready;
}

// Notes the first byte OpenSSL reads from the peer, before it is taken apart.
long TTLSSession::NoteFirstByte(BIO* Bio, int Operation, const char* Data, size_t /*Length*/,
                                int /*Flags*/, long /*Unused*/, int Result, size_t* Processed) {
  if (Operation == (BIO_CB_READ | BIO_CB_RETURN) && Result > 0 && *Processed > 0) {
    auto* Session = reinterpret_cast<TTLSSession*>(BIO_get_callback_arg(Bio));
    Session->FFirstByte = static_cast<uint8_t>(Data[0]);
    BIO_set_callback_ex(Bio, nullptr);
  }
  return Result;
}

int TTLSSession::Handshake() {
  std::lock_guard Lock(FLock);
  ERR_clear_error();
  errno = 0;
  const int Result = SSL_connect(F->Connection);
  if (Result == 1) return 0;
  const int Error = SSL_get_error(F->Connection, Result);
  if (Error == SSL_ERROR_WANT_READ) return POLLIN;
  if (Error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  HandshakeFailed(Error);
  return -1;
}

// A certificate that fails verification names its fault; without verification OpenSSL still
// checks the chain, and what it found counts for nothing. A peer whose first byte begins no TLS
// record, or that closes before sending any, does not speak TLS: a plain MQTT broker closes on
// a ClientHello it reads as a malformed CONNECT, or answers it with some packet. A TLS peer that
// closes or resets in the middle without a word of TLS has ended the connection, as a broker
// going down or a proxy losing its backend does: a transport end, not a fault of the settings or
// certificates, so worth another attempt. Its socket is closed, with no last words of a broker
// left to read.
void TTLSSession::HandshakeFailed(int Error) {
  const int SystemError = errno;
  const long Verified = SSL_get_verify_result(F->Connection);
  if (FVerify && Verified != X509_V_OK) {
    ERR_clear_error();
    return SetFailure(VerifyCode(Verified), X509_verify_cert_error_string(Verified));
  }
  const std::string Reason = QueuedReason();
  const bool Reset =
      Error == SSL_ERROR_SYSCALL && (SystemError == ECONNRESET || SystemError == EPIPE);
  const bool Closed =
      Error == SSL_ERROR_ZERO_RETURN || (Error == SSL_ERROR_SYSCALL && SystemError == 0);
  if (FFirstByte < 0 && (Closed || Reset))
    return SetFailure(SOCK_TLS_PLAIN_PEER, "the peer closed the connection without a TLS answer");
  if (FFirstByte >= 0 && !IsRecordType(FFirstByte))
    return SetFailure(SOCK_TLS_PLAIN_PEER, "the peer's answer is no TLS record");
  if (Reset) return SetFailure(SOCK_TLS_CUT, "reset during the TLS handshake");
  if (Error == SSL_ERROR_SYSCALL && SystemError != 0) return SetFailure(SystemError, Reason);
  if (Closed && Reason.empty()) return SetFailure(SOCK_TLS_CUT, "closed during the TLS handshake");
  SetFailure(SOCK_TLS_HANDSHAKE, Reason.empty() ? "no reason given" : Reason);
}

TTransfer SystemFailure(int Errno) {
  const bool Cut = Errno == ECONNRESET || Errno == EPIPE;
  return TTransfer{0, 0, Errno, Cut ? std::strerror(Errno) : std::string()};
}

TTransfer TTLSSession::Failure(int Error) {
  TTransfer Result;
  switch (Error) {
    case SSL_ERROR_WANT_READ:
      Result.Wait = POLLIN;
      break;
    case SSL_ERROR_WANT_WRITE:
      Result.Wait = POLLOUT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      Result.Code = ECONNRESET;
      break;
    case SSL_ERROR_SYSCALL:
      Result = errno != 0 ? SystemFailure(errno) : TTransfer{0, 0, ECONNRESET, {}};
      ERR_clear_error();
      break;
    default:
      Result.Code = SOCK_TLS_HANDSHAKE;
      Result.Detail = QueuedReason();
      break;
  }
  return Result;
}

TTransfer TTLSSession::Read(void* Into, size_t Size) {
  auto* Out = static_cast<uint8_t*>(Into);
  TTransfer Result;
  std::lock_guard Lock(FLock);
  while (Result.Count < Size) {
    ERR_clear_error();
    errno = 0;
    size_t Got = 0;
    const int Done = SSL_read_ex(F->Connection, Out + Result.Count, Size - Result.Count, &Got);
    if (Done == 1) {
      Result.Count += Got;
      // Records that OpenSSL has already taken from the socket wake no poll: take them now.
      if (SSL_has_pending(F->Connection) == 0) break;
      continue;
    }
    const int Error = SSL_get_error(F->Connection, Done);
    // What was read counts; a failure repeats on the next call.
    if (Result.Count > 0) {
      ERR_clear_error();
      break;
    }
    return Failure(Error);
  }
  return Result;
}

TTransfer TTLSSession::Write(const void* Data, size_t Size) {
  std::lock_guard Lock(FLock);
  ERR_clear_error();
  errno = 0;
  size_t Written = 0;
  const int Done = SSL_write_ex(F->Connection, Data, Size, &Written);
  if (Done == 1) return TTransfer{Written, 0, 0, {}};
  return Failure(SSL_get_error(F->Connection, Done));
}

}  // namespace Tarvisk
