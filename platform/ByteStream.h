#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvisk {

// Error codes left by a stream's operations (Linux errno values).
constexpr int SOCK_OK = 0;
constexpr int SOCK_TIMED_OUT = 110;   // a wait ran out
constexpr int SOCK_CONN_RESET = 104;  // the peer closed or reset the connection
constexpr int SOCK_INTERRUPTED = 4;   // Interrupt ended the wait
// The streams' own codes, above errno's range.
constexpr int SOCK_NO_SUCH_HOST = 1001;  // the resolver knows no address for the name
constexpr int SOCK_PEER_SILENT = 1002;   // the kernel gave up on a peer that answered nothing

// The byte stream a client connection runs on, with blocking-style calls bounded by time-outs:
// what the receive thread and the writer use, whatever carries the bytes (a TCP socket, with TLS
// inside it, or a WebSocket over one).
//
// Every operation leaves a code in LastError (0 on success, 110 when a wait ran out, 104 when the
// peer has closed the connection, another code on a failure; each kind of stream says which) and
// words of the failing layer in ErrorDetail. Both are kept per calling thread, like errno: a send
// on one thread and a receive on another never see each other's code.
//
// One thread may receive while another sends; the receive side alone uses the read-ahead buffer,
// which this class keeps, so that a byte costs no call into the kind of stream. Connect, Close and
// the destructor need the stream to themselves, and so do CanWrite and SendBuffer until the
// connection is made.
class TByteStream {
 public:
  TByteStream();
  virtual ~TByteStream() = default;
  TByteStream(const TByteStream&) = delete;
  TByteStream& operator=(const TByteStream&) = delete;

  // Receive time-outs count afresh for every chunk that arrives.
  bool InterPacketTimeout = true;

  // Starts connecting to Host (a name or an address) at Port (decimal text); waits for nothing
  // but the resolver: the rest of the attempt goes on in the waits of CanWrite and SendBuffer, so
  // that their limits and Interrupt bound every step of it.
  virtual void Connect(const std::string& Host, const std::string& Port) = 0;
  // True when the stream can take data now, or the connection attempt has ended.
  virtual bool CanWrite(int Timeout) = 0;
  // Writes Length bytes; returns how many were written. Stops when no byte has moved for the
  // kind's send wait, and at GiveUpAt whatever moves (both with 110). While the connection is
  // still sought it waits for it within the same bounds.
  virtual int SendBuffer(const void* Buffer, int Length,
                         std::chrono::steady_clock::time_point GiveUpAt =
                             std::chrono::steady_clock::time_point::max()) = 0;
  // Writes what the stream takes at once, never waiting, over a connection that is made; returns
  // how many bytes it took. LastError: 0, also when the stream was full; the error otherwise.
  virtual size_t SendNow(const void* Buffer, size_t Length) = 0;
  // One byte, waiting at most Timeout ms.
  uint8_t RecvByte(int Timeout);
  // Exactly Len bytes into Buffer; returns how many arrived. Without InterPacketTimeout the
  // whole call shares one Timeout.
  int RecvBufferEx(void* Buffer, int Len, int Timeout);
  // What has arrived, up to Size bytes (what was read ahead first), waiting for it until
  // Deadline: the count, or 0 with LastError set. For a stream that runs on this one.
  size_t RecvSome(void* Into, size_t Size, std::chrono::steady_clock::time_point Deadline);
  int LastError() const;
  // Words of the failing layer that add to LastError; empty when there are none.
  std::string ErrorDetail() const;
  // The first byte received on this connection, once one has come (-1 before): the byte that
  // tells what speaks at the other end. For the receiving thread.
  int FirstByteReceived() const { return FFirstByte; }
  // Any thread, while the object exists: ends every wait of this stream at once with 4, the one
  // under way and all later ones, and Connect opens nothing from then on.
  virtual void Interrupt() = 0;
  // Ends the connection in both directions without releasing it, so that it is safe while
  // another thread waits in a receive there (which then reports the end). Leaves LastError as it
  // was.
  virtual void Shutdown() = 0;
  virtual void CloseSocket() = 0;
  // The connection's last packet has gone: tells the peer that nothing follows, where the kind
  // of stream has a way to (nothing over TCP). Waits at most as long as a send.
  virtual void Finish() {}

 protected:
  static void SetError(int Code, const std::string& Detail = {});
  // Receives what has arrived, up to Size bytes, waiting for data until Deadline. Returns the
  // count, or 0 with LastError set.
  virtual size_t ReceiveChunk(void* Into, size_t Size,
                              std::chrono::steady_clock::time_point Deadline) = 0;
  // Forgets what was received: for a connection that ends.
  void DropReceived();

 private:
  size_t Receive(void* Into, size_t Size, std::chrono::steady_clock::time_point Deadline);
  bool FillReadAhead(std::chrono::steady_clock::time_point Deadline);

  // Written by the receiving thread, read after the receive ended.
  int FFirstByte = -1;
  std::vector<uint8_t> FReadAhead;
  size_t FReadPos = 0;
  size_t FReadEnd = 0;
};

}  // namespace Tarvisk
