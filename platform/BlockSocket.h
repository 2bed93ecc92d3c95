#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// the read-ahead buffer. Connect, CloseSocket and the destructor need the socket to themselves.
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

  // Resolves IP (a host name or address) and connects to Port (decimal text), to the first
  // address found. When the name does not resolve no socket is opened, and the socket never
  // becomes writable. A failed connection keeps its socket, so that the next send reports it.
  void Connect(const std::string& IP, const std::string& Port);
  // True when the socket can take data now, or a pending connection attempt has ended.
  bool CanWrite(int Timeout);
  // Writes Length bytes; returns how many were written.
  int SendBuffer(const void* Buffer, int Length);
  // One byte, waiting at most Timeout ms.
  uint8_t RecvByte(int Timeout);
  // Exactly Len bytes into Buffer; returns how many arrived. Without InterPacketTimeout the
  // whole call shares one Timeout.
  int RecvBufferEx(void* Buffer, int Len, int Timeout);
  int LastError() const;
  void CloseSocket();

 private:
  size_t ReceiveChunk(void* Into, size_t Size, std::chrono::steady_clock::time_point Deadline);
  bool FillReadAhead(std::chrono::steady_clock::time_point Deadline);

  int FHandle = -1;
  std::vector<uint8_t> FReadAhead;
  size_t FReadPos = 0;
  size_t FReadEnd = 0;
  // The last receive found data: more is likely on its way.
  bool FStreaming = false;
};

}  // namespace Tarvisk
