#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "TLSSettings.h"

// OpenSSL's socket layer, named in a callback's signature.
struct bio_st;

namespace Tarvisk {

// Codes of TLS failures, beside the errno values the socket leaves in LastError; far above any
// errno value.
constexpr int SOCK_TLS_UNKNOWN_ISSUER = 2001;  // no trusted authority signed the certificate
constexpr int SOCK_TLS_EXPIRED = 2002;         // the certificate has expired or is not valid yet
constexpr int SOCK_TLS_WRONG_HOST = 2003;      // the certificate is for another name or address
constexpr int SOCK_TLS_HANDSHAKE = 2004;       // any other TLS failure; the detail says which
constexpr int SOCK_TLS_PLAIN_PEER = 2005;      // the peer does not speak TLS
constexpr int SOCK_TLS_SETTINGS = 2006;        // a file the settings name cannot be used
constexpr int SOCK_TLS_CUT = 2007;  // the peer reset or closed the connection in the handshake

// The outcome of one read or write that does not wait: bytes moved, or the readiness (POLLIN,
// POLLOUT) to wait for before trying again, or a failure: Code is an errno value (ECONNRESET when
// the peer closed) or SOCK_TLS_HANDSHAKE with OpenSSL's words in Detail.
struct TTransfer {
  size_t Count = 0;
  short Wait = 0;
  int Code = 0;
  std::string Detail;
};
// A system call's failure: a reset or a broken pipe names itself in Detail, since ECONNRESET
// alone also stands for an orderly close.
TTransfer SystemFailure(int Errno);

// The client side of one TLS connection over a connected non-blocking TCP socket, which stays
// the caller's. Nothing here waits: every call does what it can now and says what it needs next,
// and the caller waits (so that its own limits and stops apply).
//
// The receive thread reads while another thread writes: each OpenSSL call is made under the
// session's lock, and no lock is held once a call returns. Failures leave a code (SOCK_TLS_*, or
// an errno value when the system failed) and a detail in OpenSSL's words, e.g. "certificate has
// expired". Ending the session sends nothing, no close_notify either: the socket's owner closes
// the socket, as an abort does over plain TCP.
class TTLSSession {
 public:
  // Loads what Settings name (the authorities to trust, a client certificate). Host is the name
  // or address connected to: the certificate must carry it (or Settings.ExpectedName), and a
  // name goes out as the server name (SNI). Failed() tells whether loading failed.
  TTLSSession(const TTLSSettings& Settings, const std::string& Host);
  ~TTLSSession();
  TTLSSession(const TTLSSession&) = delete;
  TTLSSession& operator=(const TTLSSession&) = delete;

  bool Failed() const { return FCode != 0; }
  int Code() const { return FCode; }
  const std::string& Detail() const { return FDetail; }

  // Binds the session to the connected socket Fd; false (Failed) when OpenSSL cannot.
  bool Attach(int Fd);
  // Advances the handshake: 0 once it is done, POLLIN or POLLOUT while it needs the socket, -1
  // when it failed (Code, Detail).
  int Handshake();
  // Reads up to Size bytes: every byte already decrypted or buffered by OpenSSL first, since
  // those do not wake poll. A Count of 0 with no Wait and no Code never happens; the peer's close
  // is Code 104.
  TTransfer Read(void* Into, size_t Size);
  // Writes up to Size bytes; Count is what OpenSSL accepted (whole records, handed to the
  // socket or held by OpenSSL until the socket has room).
  TTransfer Write(const void* Data, size_t Size);

 private:
  struct TOpenSSL;
  // The context: the protocol's settings, the authorities, the client certificate.
  void Load(const TTLSSettings& Settings);
  // The last OpenSSL call's failure (SSL_get_error's answer Error) on a read or a write.
  static TTransfer Failure(int Error);
  // Sets Code and Detail for a handshake that failed with Error.
  void HandshakeFailed(int Error);
  void SetFailure(int Code, std::string Detail);
  // A callback on the socket's BIO (OpenSSL's signature): keeps the first byte read from the
  // peer, which tells a peer that does not speak TLS from a failed handshake.
  static long NoteFirstByte(bio_st* Bio, int Operation, const char* Data, size_t Length, int Flags,
                            long Unused, int Result, size_t* Processed);

  std::mutex FLock;
  std::unique_ptr<TOpenSSL> F;
  // The name or address the certificate must carry.
  std::string FName;
  bool FVerify;
  int FCode = 0;
  std::string FDetail;
  // The peer's first byte, once one has come.
  int FFirstByte = -1;
};

}  // namespace Tarvisk
