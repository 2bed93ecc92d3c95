#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "TLS.h"
#include "TLSSettings.h"

namespace Tarvisk {

// A TCP client socket with blocking-style calls bounded by time-outs, over TLS when asked: the
// byte stream of a plain connection, and the one a WebSocket runs on.
//
// Every operation leaves a code in LastError: 0 on success, 110 when a wait ran out, 104 when the
// peer has closed the connection (ErrorDetail "Connection reset by peer" when it reset it),
// SOCK_PEER_SILENT when the kernel gave up on a peer that stopped answering (its own ETIMEDOUT,
// which would otherwise read as a wait that ran out), SOCK_NO_SUCH_HOST when
// the name has no address, a SOCK_TLS_* code (TLS.h) when TLS failed, with OpenSSL's words in
// ErrorDetail, another errno value on any other failure. LastError and ErrorDetail are kept per
// calling thread, like errno: a send on one thread and a receive on another never see each
// other's code.
//
// One thread may receive while another sends on the same socket; the receive side alone uses
// the read-ahead buffer. Connect, CloseSocket and the destructor need the socket to themselves,
// and so do CanWrite and SendBuffer until the connection is made (they advance the race between
// the addresses, then the TLS handshake).
//
// Under TLS the calls keep their meaning; what changes:
// - The handshake is part of the connection attempt: the address race is won at the TCP
//   connect, then the winner's handshake goes on in the waits of CanWrite and SendBuffer, as the
//   race does, so every limit and stop that bounds a connection attempt bounds the handshake.
//   A handshake that fails ends the attempt with its reason: a certificate is the same at every
//   address.
// - Bytes that OpenSSL has already taken from the socket wake no poll: a receive takes them
//   before it waits.
// - Write progress: a byte moves when SSL_write accepts it, and ciphertext moves when the peer
//   acknowledges it (SIOCOUTQ shrinks); a send fails only when neither has happened for
//   NonblockSendTimeout. OpenSSL holds at most one record it could not hand to the socket, so
//   the dead-peer bound holds as over TCP.
// - CloseSocket sends nothing, no close_notify either, as an abort over TCP sends nothing.
class TTCPBlockSocket : public TByteStream {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket() override;
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  // Milliseconds a send waits for room in the socket, while no byte moves, before it stops with
  // 110.
  int NonblockSendTimeout = 15000;
  // Milliseconds after which a peer that acknowledges nothing counts as gone: data sent and not
  // acknowledged for that long, or an idle connection whose keep-alive probes go unanswered for
  // that long, ends the connection with 103. 0 leaves it to the kernel (many minutes).
  int DeadPeerTimeout = 0;
  // TLS on the next Connect, and how its peer is verified.
  TTLSSettings TLS;

  // How long an address may stay unanswered before the next one is tried beside it: RFC 8305's
  // connection attempt delay. Far above a real round trip, far below the kernel's give-up time.
  static constexpr std::chrono::milliseconds AttemptStagger{250};

  // Resolves IP (a host name or address) and starts connecting to Port (decimal text), racing
  // the addresses of the name in the resolver's order: the first attempt starts at once, each
  // further one when the attempts before it have not connected within AttemptStagger or one of
  // them has failed; the first to connect wins and the others are closed. Connect waits for
  // nothing but the resolver: the race, and then the TLS handshake, go on in the waits of
  // CanWrite and SendBuffer, so that their limits and Interrupt bound every step. A name that
  // does not resolve fails the attempt at once, as though every address had failed, with no
  // socket opened. When every address fails, the last failure is kept for the next send to
  // report (an address whose socket cannot even be made fails with that error).
  void Connect(const std::string& IP, const std::string& Port) override;
  // True when the socket can take data now, or the connection attempt has ended: connected, or
  // failed at every address.
  bool CanWrite(int Timeout) override;
  // Writes Length bytes; returns how many were written. Bytes move when the socket takes them or
  // when the peer acknowledges what it holds; the send stops when none has moved for
  // NonblockSendTimeout, and at GiveUpAt whatever moves (both with 110). While the connection is
  // still sought it waits for it (within the same bounds), and writes nothing before it is made.
  int SendBuffer(const void* Buffer, int Length,
                 std::chrono::steady_clock::time_point GiveUpAt =
                     std::chrono::steady_clock::time_point::max()) override;
  // Writes what the socket takes at once, never waiting, over a connection that is made; returns
  // how many bytes it took. LastError: 0, also when the socket was full; the error otherwise.
  size_t SendNow(const void* Buffer, size_t Length) override;
  // Any thread, while the object exists: ends every wait of this socket at once with 4, the one
  // under way and all later ones, and Connect opens nothing from then on. For a thread that is
  // asked to stop while it waits here.
  void Interrupt() override;
  // Ends the connection in both directions without releasing the socket, so that it is safe
  // while another thread waits in a receive there (which then reports the end). Leaves
  // LastError as it was.
  void Shutdown() override;
  void CloseSocket() override;

 protected:
  size_t ReceiveChunk(void* Into, size_t Size,
                      std::chrono::steady_clock::time_point Deadline) override;

 private:
  struct TAddress {
    int Family = 0;
    int Protocol = 0;
    sockaddr_storage Storage{};
    socklen_t Length = 0;
  };

  // Starts connecting to the next untried address.
  void StartAttempt();
  // Takes the answers of the attempts under way: the first connected one wins, failed ones close.
  void CollectAnswers(const std::vector<pollfd>& Entries);
  // Settles on Fd, closing every other attempt.
  void Win(int Fd);
  void Fail(int Code);
  // True while no address has connected and some are still tried or untried.
  bool Racing() const;
  // True while the winner's TLS handshake is under way.
  bool Handshaking() const;
  // Advances the race, then the handshake, until the attempt is decided or Deadline passes; true
  // when it is decided (connected, or failed).
  bool AwaitDecision(std::chrono::steady_clock::time_point Deadline);
  bool AwaitHandshake(std::chrono::steady_clock::time_point Deadline);
  // Ends the attempt with Code (and Detail) after the TCP connect: nothing is sent.
  void EndAttempt(int Code, std::string Detail);
  // One read or write that does not wait, over TLS or plain TCP.
  TTransfer Receive(void* Into, size_t Size);
  TTransfer Transmit(const void* Data, size_t Size);
  // Writes on from Data + Sent, advancing Sent, while the socket takes bytes at once. Returns the
  // transfer that stopped it (an error, or a wait for room), or an empty one once all went.
  TTransfer TransmitWhileRoom(const uint8_t* Data, size_t Total, size_t& Sent);
  void SetOptions(int Fd) const;
  void CloseAttempts();

  // Waits ending at Deadline that Interrupt also ends; true when Fd reported (or Interrupt came).
  bool WaitUntil(int Fd, short Events, std::chrono::steady_clock::time_point Deadline) const;

  // Readable once Interrupt has been called: every wait polls it beside the socket.
  int FInterrupt = -1;
  std::atomic<bool> FInterrupted{false};
  // The connection, once an attempt has won.
  int FHandle = -1;
  // Connection attempts under way, oldest first.
  std::vector<int> FAttempts;
  // Addresses not tried yet, in the resolver's order.
  std::deque<TAddress> FUntried;
  // When the next untried address is due, should no attempt have answered by then.
  std::chrono::steady_clock::time_point FNextAttempt;
  // Every address failed, or the handshake did; the last failure, for the next send to report.
  bool FFailed = false;
  int FConnectError = SOCK_OK;
  std::string FConnectDetail;
  // The TLS session of the attempt, from Connect until CloseSocket.
  std::unique_ptr<TTLSSession> FSession;
  bool FHandshakeDone = false;
  // The last receive found data: more is likely on its way.
  bool FStreaming = false;
};

}  // namespace Tarvisk
