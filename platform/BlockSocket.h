#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Tarvisk {

// Error codes left by the socket's operations (Linux errno values).
constexpr int SOCK_OK = 0;
constexpr int SOCK_TIMED_OUT = 110;   // a wait ran out
constexpr int SOCK_CONN_RESET = 104;  // the peer closed the connection

// A TCP client socket with blocking-style calls bounded by time-outs.
//
// Every operation leaves a code in LastError: 0 on success, 110 when a wait ran out, 104 when the
// peer has closed the connection, another errno value on any other failure. LastError is kept
// per calling thread, like errno: a send on one thread and a receive on another never see each
// other's code.
//
// One thread may receive while another sends on the same socket; the receive side alone uses
// the read-ahead buffer. Connect, CloseSocket and the destructor need the socket to themselves,
// and so do CanWrite and SendBuffer until the connection is made (they may move to another
// address).
class TTCPBlockSocket {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket();
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  // Non-blocking mode: Connect returns at once and the connection completes in the background.
  bool NonBlockMode = false;
  // Milliseconds a send waits for room in the socket before it stops with 110.
  int NonblockSendTimeout = 15000;
  // Receive time-outs count afresh for every chunk that arrives.
  bool InterPacketTimeout = true;

  // Resolves IP (a host name or address) and connects to Port (decimal text), trying every
  // address of the name in the resolver's order until one connects. In non-blocking mode the
  // attempts go on in the background, each moving to the next address when it fails (see
  // CanWrite). When the name does not resolve no socket is opened, and the socket never becomes
  // writable. When every address fails, the last one's socket is kept, so that the next send
  // reports that failure.
  void Connect(const std::string& IP, const std::string& Port);
  // True when the socket can take data now, or the connection attempt has ended: connected, or
  // failed at the last address. A failure at an earlier address starts the attempt at the next.
  bool CanWrite(int Timeout);
  // Writes Length bytes; returns how many were written. While the connection is still sought it
  // waits for it as for room (at most NonblockSendTimeout), and writes nothing before it is made.
  int SendBuffer(const void* Buffer, int Length);
  // One byte, waiting at most Timeout ms.
  uint8_t RecvByte(int Timeout);
  // Exactly Len bytes into Buffer; returns how many arrived. Without InterPacketTimeout the
  // whole call shares one Timeout.
  int RecvBufferEx(void* Buffer, int Len, int Timeout);
  int LastError() const;
  // Ends the connection in both directions without releasing the socket, so that it is safe
  // while another thread waits in a receive there (which then reports the end). Leaves
  // LastError as it was.
  void Shutdown();
  void CloseSocket();

 private:
  struct TAddress {
    int Family = 0;
    int Protocol = 0;
    sockaddr_storage Storage{};
    socklen_t Length = 0;
  };

  // Starts connecting to the untried addresses in turn until an attempt is under way or has
  // succeeded; returns 0 then, else the last address's failure.
  int StartAttempts();
  int Attempt(const TAddress& Address);
  // Waits until the socket is writable or the connection attempt has ended for good.
  bool AwaitWritable(std::chrono::steady_clock::time_point Deadline);
  void CloseHandle();
  size_t ReceiveChunk(void* Into, size_t Size, std::chrono::steady_clock::time_point Deadline);
  bool FillReadAhead(std::chrono::steady_clock::time_point Deadline);

  int FHandle = -1;
  // Addresses still to try should the current attempt fail; empty once connected, and while
  // the last address is tried.
  std::deque<TAddress> FUntried;
  // The last address's failure when connect reported it at once (otherwise the socket holds it).
  int FConnectError = SOCK_OK;
  std::vector<uint8_t> FReadAhead;
  size_t FReadPos = 0;
  size_t FReadEnd = 0;
  // The last receive found data: more is likely on its way.
  bool FStreaming = false;
};

}  // namespace Tarvisk
