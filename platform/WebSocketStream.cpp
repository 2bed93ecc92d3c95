/*
 * Carries a byte stream over WebSocket frames on a lower socket. Connect prepares the upgrade
 * request, and whichever of CanWrite, SendBuffer or ReceiveChunk runs next moves the phase from
 * SENDING_REQUEST through READING_ANSWER to OPEN. From then on sends are framed and masked into
 * FOut and flushed under FSendLock, while Decode turns raw bytes in FRaw into payload. Control
 * frames cross from the receiving to the sending side through a queue with its own lock and the
 * flag FControlDue. A failure is stored once, and later calls report it until CloseSocket resets
 * everything.
 */
#include "WebSocketStream.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "Random.h"

namespace Tarvisk {

namespace {

// Bytes taken from the socket in one read.
constexpr size_t RawSize = 64UL * 1024;

std::string CloseText(const TWebSocketEvent& Event) {
  if (!Event.CloseCode) return "WebSocket close without a status";
  std::string Text = "WebSocket close " + std::to_string(*Event.CloseCode);
  if (!Event.Payload.empty())
    Text += ": " +
            std::string(reinterpret_cast<const char*>(Event.Payload.data()), Event.Payload.size());
  return Text;
}

}  // namespace

TWebSocketStream::TWebSocketStream(TTCPBlockSocket& Lower) : FLower(Lower), FRaw(RawSize) {}

TWebSocketStream::~TWebSocketStream() {
  // Named with its class because a destructor does not dispatch to overrides of a derived class.
  TWebSocketStream::CloseSocket();
}

TWebSocketStream::TClock::time_point TWebSocketStream::Stalled() const {
  // Counted anew from each call; a negative time-out is taken as zero.
  return TClock::now() + std::chrono::milliseconds(std::max(FLower.NonblockSendTimeout, 0));
}

void TWebSocketStream::Fail(int Code, std::string Detail) {
  std::lock_guard Lock(FFailLock);
  if (FPhase == TPhase::FAILED) return;
  FFailCode = Code;
  // Code and words are stored before the phase turns FAILED, so a thread that sees FAILED finds
  // them complete in ReportFailure.
  FFailDetail = std::move(Detail);
  FPhase = TPhase::FAILED;
}

bool TWebSocketStream::ReportFailure() const {
  std::lock_guard Lock(FFailLock);
  SetError(FFailCode, FFailDetail);
  return false;
}

void TWebSocketStream::Connect(const std::string& Host, const std::string& Port) {
  CloseSocket();
  // The reset above leaves FInterrupted as it is, so an Interrupt that came before Connect still
  // stops the attempt.
  if (FInterrupted) return SetError(SOCK_INTERRUPTED);
  std::array<uint8_t, WebSocketNonceSize> Nonce{};
  if (!DrawSecureRandom(Nonce)) {
    Fail(SOCK_WS_NO_RANDOM, "no random bytes for the WebSocket key");
    return static_cast<void>(ReportFailure());
  }
  TWebSocketTarget Target;
  Target.Host = Host;
  // The number serves the Host header only; the socket gets Port as text.
  uint16_t Number = 0;
  std::from_chars(Port.data(), Port.data() + Port.size(), Number);
  Target.Port = Number;
  Target.Path = Path;
  Target.Secure = Secure;
  const std::string Key = WebSocketKey(Nonce);
  FRequest = WebSocketUpgradeRequest(Target, Key);
  // The reader must get the same key as the request, or no answer would match.
  FReader.emplace(Key);
  FPhase = TPhase::SENDING_REQUEST;
  FLower.Connect(Host, Port);
}

bool TWebSocketStream::AdvanceUpgrade(TClock::time_point Deadline) {
  // Both steps can run in one call, since SendRequest moves the phase on. True also covers a
  // failed upgrade: callers look at the phase to tell which it was.
  if (FPhase == TPhase::SENDING_REQUEST && !SendRequest(Deadline)) return false;
  if (FPhase == TPhase::READING_ANSWER && !ReadAnswer(Deadline)) return false;
  return FPhase == TPhase::OPEN || FPhase == TPhase::FAILED;
}

// The socket's own attempt (the address race, the TLS handshake) goes on in its send's waits.
bool TWebSocketStream::SendRequest(TClock::time_point Deadline) {
  const size_t Left = FRequest.size() - FRequestSent;
  const int Sent =
      FLower.SendBuffer(FRequest.data() + FRequestSent, static_cast<int>(Left), Deadline);
  // Kept across calls: if 100 of 250 bytes went before the deadline, the next call sends the
  // remaining 150.
  FRequestSent += static_cast<size_t>(std::max(Sent, 0));
  const int Code = FLower.LastError();
  if (Code == SOCK_OK) {
    FPhase = TPhase::READING_ANSWER;
    return true;
  }
  // Running out of time or being interrupted decides nothing, so the phase stays and a later call
  // resumes.
  if (Code == SOCK_TIMED_OUT || Code == SOCK_INTERRUPTED) return false;
  Fail(Code, FLower.ErrorDetail());
  return true;
}

bool TWebSocketStream::ReadAnswer(TClock::time_point Deadline) {
  while (FReader->State() == TWebSocketAnswerReader::MORE_NEEDED) {
    const size_t Count = FLower.RecvSome(FRaw.data(), FRaw.size(), Deadline);
    const int Code = FLower.LastError();
    if (Count == 0) {
      if (Code == SOCK_TIMED_OUT || Code == SOCK_INTERRUPTED) return false;
      // A connection that ended is left to the reader, which knows whether any of the answer had
      // come; other codes are the socket's own failures.
      if (Code != SOCK_CONN_RESET) {
        Fail(Code, FLower.ErrorDetail());
        return true;
      }
      FReader->PeerClosed();
      break;
    }
    // If the answer ends after 130 of 150 bytes read, FRawPos becomes 130 and FRawEnd 150, and
    // Decode starts with the 20 left over.
    const size_t Taken = FReader->Feed(std::span<const uint8_t>(FRaw.data(), Count));
    // What follows the answer in the same read are the server's first frames.
    FRawPos = Taken;
    FRawEnd = Count;
  }
  if (FReader->State() == TWebSocketAnswerReader::DONE) {
    FPhase = TPhase::OPEN;
  } else {
    const bool Cut = FReader->Fault() == TWebSocketUpgradeFault::CLOSED;
    Fail(Cut ? SOCK_WS_UPGRADE_CUT : SOCK_WS_UPGRADE, FReader->Reason());
  }
  // Its reason has been copied by now; the next Connect makes a new reader.
  FReader.reset();
  return true;
}

bool TWebSocketStream::CanWrite(int Timeout) {
  // One deadline covers both the upgrade and the wait on the socket after it.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(Timeout, 0));
  if (FPhase != TPhase::OPEN && FPhase != TPhase::FAILED && !AdvanceUpgrade(Deadline)) {
    SetError(FInterrupted ? SOCK_INTERRUPTED : SOCK_TIMED_OUT);
    return false;
  }
  // A failed attempt is decided: the next send reports it.
  if (FPhase == TPhase::FAILED) {
    SetError(SOCK_OK);
    return true;
  }
  // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of turning into a poll; a deadline
  // already past gives 0.
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
  return FLower.CanWrite(static_cast<int>(std::max<int64_t>(Left.count(), 0)));
}

bool TWebSocketStream::DrawMask(TWebSocketMask& Mask) {
  // FMaskPos starts at the array's end, so the first call draws. With WebSocket's 4-byte masks a
  // batch serves 64 frames, and no byte of it is used twice.
  if (FMaskPos + Mask.size() > FMasks.size()) {
    if (!DrawSecureRandom(FMasks)) return false;
    FMaskPos = 0;
  }
  std::memcpy(Mask.data(), FMasks.data() + FMaskPos, Mask.size());
  FMaskPos += Mask.size();
  return true;
}

bool TWebSocketStream::AppendFrame(TWebSocketOpcode Opcode, const uint8_t* Data, size_t Length) {
  TWebSocketMask Mask{};
  if (!DrawMask(Mask)) {
    Fail(SOCK_WS_NO_RANDOM, "no random bytes for a WebSocket mask");
    return false;
  }
  const TWebSocketFrameHeader Header = ClientFrameHeader(Opcode, Length, Mask);
  // The buffer is emptied only when all of it has gone; otherwise the new frame queues behind the
  // unsent rest, since a frame cut short would garble the stream.
  if (FOutFrom == FOut.size()) {
    FOut.clear();
    FOutFrom = 0;
  }
  FOut.insert(FOut.end(), Header.Bytes.begin(), Header.Bytes.begin() + Header.Size);
  // An offset, not a pointer, because the insert may move the buffer. Masking works on this copy
  // and leaves the caller's data alone.
  const size_t PayloadAt = FOut.size();
  FOut.insert(FOut.end(), Data, Data + Length);
  MaskPayload(std::span<uint8_t>(FOut.data() + PayloadAt, Length), Mask);
  return true;
}

bool TWebSocketStream::AppendControls() {
  // The flag is cleared before the queue is taken: a frame queued after the swap sets it again,
  // and one queued in between is taken now and costs only an empty pass later.
  if (!FControlDue.exchange(false)) return true;
  std::vector<std::pair<TWebSocketOpcode, std::vector<uint8_t>>> Due;
  {
    std::lock_guard Lock(FControlLock);
    Due.swap(FControls);
  }
  for (const auto& [Opcode, Payload] : Due) {
    if (FCloseSent) break;
    if (!AppendFrame(Opcode, Payload.data(), Payload.size())) return false;
    // Set once the close is framed, even if its bytes are still in FOut. Controls behind it are
    // dropped.
    FCloseSent = Opcode == TWebSocketOpcode::CLOSE;
  }
  return true;
}

bool TWebSocketStream::FlushOut(TClock::time_point GiveUpAt) {
  while (FOutFrom < FOut.size()) {
    const size_t Left = FOut.size() - FOutFrom;
    const int Sent = FLower.SendBuffer(FOut.data() + FOutFrom, static_cast<int>(Left), GiveUpAt);
    // Progress is kept on failure too, so the next flush goes on in the middle of the frame.
    FOutFrom += static_cast<size_t>(std::max(Sent, 0));
    if (FLower.LastError() != SOCK_OK) return false;
  }
  return true;
}

size_t TWebSocketStream::SkipFramed(size_t Length) {
  // With 100 bytes owed, a send of 300 skips 100 and owes none; a send of 60 skips 60 and still
  // owes 40.
  const size_t Skipped = std::min(FOwed, Length);
  FOwed -= Skipped;
  return Skipped;
}

int TWebSocketStream::SendBuffer(const void* Buffer, int Length, TClock::time_point GiveUpAt) {
  if (FPhase != TPhase::OPEN && FPhase != TPhase::FAILED &&
      !AdvanceUpgrade(std::min(Stalled(), GiveUpAt))) {
    SetError(FInterrupted ? SOCK_INTERRUPTED : SOCK_TIMED_OUT);
    return 0;
  }
  const auto* Data = static_cast<const uint8_t*>(Buffer);
  const auto Total = static_cast<size_t>(std::max(Length, 0));
  size_t Done = 0;
  {
    std::lock_guard Lock(FSendLock);
    if (FPhase == TPhase::FAILED || FCloseSent) {
      if (FPhase != TPhase::FAILED) Fail(SOCK_WS_CLOSED, "WebSocket closed");
      ReportFailure();
      return 0;
    }
    // These bytes are already in FOut as masked frames; framing them again would send them twice.
    Done = SkipFramed(Total);
    // Each frame's bytes go before the next is made: a pong due meanwhile goes between them.
    do {
      // 150,000 bytes go as 65,536, 65,536 and 18,928. The loop body runs once even with nothing
      // left to frame, so that frames of an earlier send and due controls still go out.
      const size_t Piece = std::min(Total - Done, MaxClientFrame);
      if (!AppendControls() ||
          (Piece > 0 && !AppendFrame(TWebSocketOpcode::BINARY, Data + Done, Piece))) {
        ReportFailure();
        return static_cast<int>(Done);
      }
      if (!FlushOut(GiveUpAt)) return static_cast<int>(Done);
      Done += Piece;
    } while (Done < Total);
  }
  // Called after FSendLock is released, because the same thread may not try to lock a mutex it
  // holds. It picks up controls queued while the lock was taken.
  SendControlsIfIdle();
  SetError(SOCK_OK);
  return static_cast<int>(Done);
}

size_t TWebSocketStream::SendNow(const void* Buffer, size_t Length) {
  const auto* Data = static_cast<const uint8_t*>(Buffer);
  size_t Taken = 0;
  {
    std::lock_guard Lock(FSendLock);
    if (FPhase == TPhase::FAILED) {
      ReportFailure();
      return 0;
    }
    // Unlike SendBuffer, this never advances the upgrade; it only tells the caller that the stream
    // is not open yet.
    if (FPhase != TPhase::OPEN || FCloseSent) {
      SetError(ENOTCONN);
      return 0;
    }
    const size_t Skipped = SkipFramed(Length);
    const size_t Piece = std::min(Length - Skipped, MaxClientFrame);
    if (!AppendControls() ||
        (Piece > 0 && !AppendFrame(TWebSocketOpcode::BINARY, Data + Skipped, Piece))) {
      ReportFailure();
      return 0;
    }
    FOutFrom += FLower.SendNow(FOut.data() + FOutFrom, FOut.size() - FOutFrom);
    if (FLower.LastError() != SOCK_OK) return 0;
    Taken = Skipped + Piece;
    // Frames not wholly out: the caller's next send begins with these bytes and finishes them.
    if (FOutFrom < FOut.size()) {
      // If 1,000 bytes were framed and only some went out, 0 is returned and 1,000 are owed. A
      // next call with 1,500 skips those, frames the other 500 and reports 1,500 once FOut is
      // empty.
      FOwed = Taken;
      Taken = 0;
    }
  }
  SendControlsIfIdle();
  SetError(SOCK_OK);
  return Taken;
}

void TWebSocketStream::QueueControl(TWebSocketOpcode Opcode, std::vector<uint8_t> Payload) {
  {
    std::lock_guard Lock(FControlLock);
    FControls.emplace_back(Opcode, std::move(Payload));
  }
  // Set after the entry is in the queue, so whoever sees the flag finds the frame.
  FControlDue = true;
}

// A send under way holds FSendLock and sends what is due once its frame is out, or, having just
// let go of it, finds the flag here: either way nothing due is left behind.
void TWebSocketStream::SendControlsIfIdle() {
  // Checked again after each pass, for a frame queued while this one was being sent.
  while (FControlDue) {
    std::unique_lock Lock(FSendLock, std::try_to_lock);
    if (!Lock.owns_lock()) return;
    // Before the upgrade is done no frame may go out; what is due stays queued.
    if (FPhase != TPhase::OPEN && FPhase != TPhase::FAILED) return;
    const int Code = LastError();
    const std::string Detail = ErrorDetail();
    if (AppendControls()) FlushOut(Stalled());
    // The receiving thread's own code stays what its receive found.
    SetError(Code, Detail);
  }
}

void TWebSocketStream::Finish() {
  QueueControl(TWebSocketOpcode::CLOSE, ClosePayload(WS_CLOSE_NORMAL));
  // Waits for a send under way instead of trying the lock, so the close follows that send's
  // frames.
  std::lock_guard Lock(FSendLock);
  if (FPhase == TPhase::OPEN && AppendControls()) FlushOut(Stalled());
}

void TWebSocketStream::OnClose(const TWebSocketEvent& Event) {
  // The answer repeats the server's code, or the normal one if it gave none. It is queued and
  // tried before Fail, because a send that finds the phase FAILED returns without appending
  // controls.
  QueueControl(TWebSocketOpcode::CLOSE, ClosePayload(Event.CloseCode.value_or(WS_CLOSE_NORMAL)));
  SendControlsIfIdle();
  Fail(SOCK_WS_CLOSED, CloseText(Event));
}

size_t TWebSocketStream::Decode(uint8_t* Into, size_t Size) {
  size_t Out = 0;
  while (FRawPos < FRawEnd && Out < Size && FPhase == TPhase::OPEN) {
    // The decoder is offered no more bytes than Into has room for, which bounds the payload copied
    // below.
    const size_t Given = std::min(FRawEnd - FRawPos, Size - Out);
    const TWebSocketEvent Event =
        FDecoder.Next(std::span<const uint8_t>(FRaw.data() + FRawPos, Given));
    FRawPos += Event.Taken;
    switch (Event.Kind) {
      case TWebSocketEvent::PAYLOAD:
        std::memcpy(Into + Out, Event.Payload.data(), Event.Payload.size());
        Out += Event.Payload.size();
        break;
      case TWebSocketEvent::PING:
        // The queue owns a copy of the ping's payload, since the sending thread may be the one to
        // send the pong, later.
        QueueControl(TWebSocketOpcode::PONG,
                     std::vector<uint8_t>(Event.Payload.begin(), Event.Payload.end()));
        SendControlsIfIdle();
        break;
      case TWebSocketEvent::CLOSE:
        OnClose(Event);
        break;
      case TWebSocketEvent::FAILED:
        // As in OnClose, the close goes ahead of Fail.
        QueueControl(TWebSocketOpcode::CLOSE, ClosePayload(WS_CLOSE_PROTOCOL_ERROR));
        SendControlsIfIdle();
        Fail(SOCK_WS_PROTOCOL, std::string("WebSocket: ") + FDecoder.Reason());
        break;
      case TWebSocketEvent::PONG:
      case TWebSocketEvent::MORE_NEEDED:
        break;
    }
  }
  return Out;
}

size_t TWebSocketStream::ReceiveChunk(void* Into, size_t Size, TClock::time_point Deadline) {
  if (FPhase != TPhase::OPEN && FPhase != TPhase::FAILED && !AdvanceUpgrade(Deadline)) {
    SetError(FInterrupted ? SOCK_INTERRUPTED : SOCK_TIMED_OUT);
    return 0;
  }
  for (;;) {
    // The payload before a close or a fault is delivered first; the end comes with the next call.
    const size_t Count = Decode(static_cast<uint8_t*>(Into), Size);
    if (Count > 0) {
      SetError(SOCK_OK);
      return Count;
    }
    if (FPhase == TPhase::FAILED) {
      ReportFailure();
      return 0;
    }
    // Decode has used up FRaw without finding payload, for instance only a ping or part of a
    // header, so the buffer is refilled from its start.
    FRawPos = 0;
    FRawEnd = FLower.RecvSome(FRaw.data(), FRaw.size(), Deadline);
    if (FRawEnd == 0) return 0;
  }
}

void TWebSocketStream::Interrupt() {
  // The flag is set first, so a wait that the socket's Interrupt ends finds it and reports
  // SOCK_INTERRUPTED, not a time-out.
  FInterrupted = true;
  FLower.Interrupt();
}

void TWebSocketStream::Shutdown() {
  FLower.Shutdown();
}

void TWebSocketStream::CloseSocket() {
  // The socket is closed before FSendLock is awaited, since a send holds that lock while it writes
  // to the socket.
  FLower.CloseSocket();
  std::lock_guard Lock(FSendLock);
  {
    // FFailLock and FControlLock are taken inside FSendLock, the same order as in the sending
    // methods; the reverse could deadlock.
    std::lock_guard Failure(FFailLock);
    FPhase = TPhase::IDLE;
    FFailCode = SOCK_OK;
    FFailDetail.clear();
  }
  FRequest.clear();
  FRequestSent = 0;
  FReader.reset();
  FRawPos = 0;
  FRawEnd = 0;
  // A new decoder forgets any half-read frame and takes up the current MaxFrame, which is why a
  // change to it counts from the next Connect.
  FDecoder = TWebSocketDecoder(MaxFrame);
  FOut.clear();
  FOutFrom = 0;
  FOwed = 0;
  FCloseSent = false;
  {
    std::lock_guard Controls(FControlLock);
    FControls.clear();
  }
  FControlDue = false;
  DropReceived();
}

}  // namespace Tarvisk
