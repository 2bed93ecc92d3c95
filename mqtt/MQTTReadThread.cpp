#include "MQTTReadThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "IPAddress.h"
#include "Wipe.h"

namespace Tarvisk {

namespace {

std::unique_ptr<TWebSocketStream> WebSocketFor(const TMQTTOptions& Options,
                                               TTCPBlockSocket& Socket) {
  if (Options.Transport != TMQTTTransport::WebSocket) return nullptr;
  auto Stream = std::make_unique<TWebSocketStream>(Socket);
  Stream->Path = Options.WebSocketPath;
  Stream->Secure = Options.TLS.Enabled;
  if (const auto Largest = Options.ConnectProperties.MaximumPacketSize) Stream->MaxFrame = *Largest;
  return Stream;
}

// A wait in milliseconds that ends at Deadline (at once once it has passed), Longest at most.
int WaitUntil(std::chrono::steady_clock::time_point Deadline, int Longest) {
  const auto Left =
      std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(Left.count(), 0, Longest));
}

}  // namespace

TMQTTEnd EndOfSocketCode(int Code, std::string Detail) {
  switch (Code) {
    case SOCK_NO_SUCH_HOST:
      return EndBecause(TMQTTEndReason::NO_SUCH_HOST);
    case ECONNREFUSED:
      return EndBecause(TMQTTEndReason::REFUSED);
    // The errno value tells a reset (ECONNRESET, named in Detail) and a broken pipe from an
    // orderly close (0); a cut in the TLS handshake says where in Detail.
    case SOCK_CONN_RESET:
      return EndBecause(TMQTTEndReason::BROKER_CLOSED, Detail.empty() ? 0 : ECONNRESET);
    case EPIPE:
      return EndBecause(TMQTTEndReason::BROKER_CLOSED, EPIPE);
    case SOCK_TLS_CUT:
      return EndBecause(TMQTTEndReason::BROKER_CLOSED, 0, std::move(Detail));
    // A wait that ran out inside a packet, or the kernel giving up on a peer that acknowledged
    // nothing. A connection aborted on this host is a network error of its own (ECONNABORTED).
    case SOCK_TIMED_OUT:
    case SOCK_PEER_SILENT:
      return EndBecause(TMQTTEndReason::BROKER_SILENT);
    case SOCK_TLS_UNKNOWN_ISSUER:
      return EndBecause(TMQTTEndReason::TLS_UNKNOWN_ISSUER, 0, std::move(Detail));
    case SOCK_TLS_EXPIRED:
      return EndBecause(TMQTTEndReason::TLS_EXPIRED, 0, std::move(Detail));
    case SOCK_TLS_WRONG_HOST:
      return EndBecause(TMQTTEndReason::TLS_WRONG_HOST, 0, std::move(Detail));
    case SOCK_TLS_HANDSHAKE:
      return EndBecause(TMQTTEndReason::TLS_HANDSHAKE, 0, std::move(Detail));
    case SOCK_TLS_PLAIN_PEER:
      return EndBecause(TMQTTEndReason::TLS_PLAIN_PEER, 0, std::move(Detail));
    // A CA file, a certificate or a key that cannot be used: Detail names it.
    case SOCK_TLS_SETTINGS:
      return EndBecause(TMQTTEndReason::BAD_OPTIONS, 0, std::move(Detail));
    // The WebSocket's faults: Detail holds the stream's words ("WebSocket upgrade refused: 404
    // Not Found", "WebSocket close 1011: ..."). A connection cut during the upgrade is a close
    // like any other.
    case SOCK_WS_UPGRADE:
      return EndBecause(TMQTTEndReason::WEBSOCKET_REFUSED, 0, std::move(Detail));
    case SOCK_WS_UPGRADE_CUT:
      return EndBecause(TMQTTEndReason::BROKER_CLOSED, 0, std::move(Detail));
    case SOCK_WS_CLOSED:
      return EndBecause(TMQTTEndReason::WEBSOCKET_CLOSED, 0, std::move(Detail));
    case SOCK_WS_PROTOCOL:
    case SOCK_WS_NO_RANDOM:
      return EndBecause(TMQTTEndReason::WEBSOCKET_ERROR, 0, std::move(Detail));
    default:
      return EndBecause(TMQTTEndReason::NETWORK_ERROR, Code);
  }
}

// Copied, not moved: a short password lives inside the string itself, and a move would leave its
// bytes behind in Given.
TMQTTReadThread::TMQTTReadThread(TMQTTOptions Given, std::chrono::milliseconds StartDelay)
    : Options(Given),
      FCodec(LevelOf(Given.Protocol)),
      FKeepAlive(Given.KeepAlive),
      FSocket(std::make_unique<TTCPBlockSocket>()),
      FWebSocket(WebSocketFor(Given, *FSocket)),
      FStream(FWebSocket ? static_cast<TByteStream&>(*FWebSocket) : *FSocket),
      FStartDelay(StartDelay) {
  if (Given.Password) Wipe(*Given.Password);
}

// The run has ended (it holds the object), so nothing else reads the password.
TMQTTReadThread::~TMQTTReadThread() {
  ForgetPassword();
}

void TMQTTReadThread::ForgetPassword() {
  if (Options.Password) Wipe(*Options.Password);
  Options.Password.reset();
}

void TMQTTReadThread::Execute() {
  if (!Pause()) {
    FEnd = EndBecause(TMQTTEndReason::STOPPED);
    return;
  }
  {
    std::lock_guard Lock(FSocketLock);
    FSocket->NonblockSendTimeout = WriteWaitLimitMs;
    FSocket->DeadPeerTimeout = DeadBrokerMs;
    FSocket->TLS = Options.TLS;
    FOpen = true;
  }
  // Closes the socket on every way out, an exception from an event handler included.
  struct TSocketRelease {
    TMQTTReadThread& Thread;
    ~TSocketRelease() {
      Thread.FWriter.Stop();
      std::lock_guard Lock(Thread.FSocketLock);
      Thread.FStream.CloseSocket();
      Thread.FOpen = false;
      Thread.FConnected = false;
    }
  } Release{*this};

  // Only this thread opens and closes the connection, so the receive side reads without the lock.
  TRxMachine<TByteStream> Machine(
      FStream, [this](auto& Message) { DispatchPacket(Message); },
      [this] { return ReceiveWait(); });
  TRxStates State = RX_START;
  while (!Terminated() && State != RX_ERROR && FEnd.Reason == TMQTTEndReason::NONE) {
    if (State != RX_START)
      State = FConnAckSeen ? AcknowledgementStep(KeepAliveStep(State)) : ConnAckWaitStep(State);
    if (State == RX_ERROR) break;
    if (FHeld) {
      AwaitRoom();
      continue;
    }
    State = State == RX_START ? ConnectStep() : Machine.Step(State);
  }
  if (FEnd.Reason == TMQTTEndReason::NONE) FEnd = EndOfRun(Machine.StreamBroken());
  FEnd.ConnAckReceived = FConnAckSeen;
}

// A TLS server that meets a plain client may answer its CONNECT with an alert record (0x15)
// before it closes: no MQTT broker sends a packet of type 1 (CONNECT), so a first byte that
// begins an alert or a handshake record (0x16) tells a TLS port. A WebSocket port answers a
// CONNECT in HTTP ("HTTP/1.0 403 Forbidden" from mosquitto): 'H', a PUBACK with flags no broker
// sets, before any CONNACK.
TMQTTEnd TMQTTReadThread::EndOfRun(bool StreamBroken) const {
  if (Terminated()) return EndBecause(TMQTTEndReason::STOPPED);
  const int FirstByte = FStream.FirstByteReceived();
  if (!FConnAckSeen && !Options.TLS.Enabled && (FirstByte == 0x15 || FirstByte == 0x16))
    return EndBecause(TMQTTEndReason::TLS_ON_PLAIN_PORT);
  if (!FConnAckSeen && Options.Transport == TMQTTTransport::TCP && FirstByte == 'H')
    return EndBecause(TMQTTEndReason::HTTP_ON_MQTT_PORT);
  if (StreamBroken) return EndBecause(TMQTTEndReason::PROTOCOL_ERROR);
  if (FConnectStalled || FWriter.Stalled()) return EndBecause(TMQTTEndReason::WRITE_STALLED);
  TMQTTEnd End = EndOfSocketCode(FStream.LastError(), FStream.ErrorDetail());
  // A broker of 3.1.1 only may close at a CONNECT of level 5 without a word (RabbitMQ does).
  if (End.Reason == TMQTTEndReason::BROKER_CLOSED && FirstByte < 0 &&
      FCodec.Level() == TMQTTLevel::MQTT5 && End.Detail.empty())
    End.Detail = "closed without answering a CONNECT of level 5: the broker may not speak MQTT 5";
  return End;
}

TRxStates TMQTTReadThread::EndWith(TMQTTEndReason Reason, int32_t Code, std::string Detail) {
  FEnd = EndBecause(Reason, Code, std::move(Detail));
  return RX_ERROR;
}

bool TMQTTReadThread::Pause() {
  std::unique_lock Lock(FPauseLock);
  FPauseEnd.wait_for(Lock, FStartDelay, [this] { return Terminated() || FPauseCut; });
  return !Terminated();
}

void TMQTTReadThread::EndPause() {
  std::lock_guard Lock(FPauseLock);
  FPauseCut = true;
  FPauseEnd.notify_all();
}

void TMQTTReadThread::Stop() {
  Terminate();
  FStream.Interrupt();
  // Taken, so that a wait between its look at Terminated and its start cannot miss the wake.
  {
    std::lock_guard Lock(FPauseLock);
    FPauseEnd.notify_all();
  }
  std::lock_guard Lock(FRoomLock);
  FRoomWake.notify_all();
}

void TMQTTReadThread::RoomMade() {
  std::lock_guard Lock(FRoomLock);
  FRoomSignal = true;
  FRoomWake.notify_all();
}

void TMQTTReadThread::AwaitRoom() {
  {
    std::unique_lock Lock(FRoomLock);
    FRoomWake.wait_for(Lock, std::chrono::milliseconds(ReceiveWait()),
                       [this] { return FRoomSignal || Terminated(); });
    FRoomSignal = false;
  }
  // The broker's packets, its PINGRESPs and acknowledgements among them, wait behind the held
  // one: the time the client holds it is not the broker's silence.
  FLastReceived = TClock::now();
  FLastAcknowledged = FLastReceived;
  if (Terminated() || !RoomToReceive()) return;
  MQTTReadThread::TMQTTMessage Held = std::move(*FHeld);
  FHeld.reset();
  DispatchPacket(Held);
}

void TMQTTReadThread::ShutdownConnection() {
  std::lock_guard Lock(FSocketLock);
  if (FConnected) FStream.Shutdown();
}

TRxStates TMQTTReadThread::ConnectStep() {
  auto Problem = ConnectProblem(Options);
  if (!Problem) Problem = ConnectPropertiesProblem(Options, FCodec.Level());
  if (Problem) return EndWith(TMQTTEndReason::BAD_OPTIONS, 0, std::move(*Problem));
  FConnectDeadline = TClock::now() + Options.ConnectLimit;
  // An address asks no resolver: connecting to it starts at once, and a stop finds no thread
  // that it cannot wait for.
  FResolving = !IsIPAddress(Options.Host);
  FStream.Connect(Options.Host, std::to_string(Options.Port));
  FResolving = false;
  TBytes Packet = ConnectPacket();
  const TRxStates Next = SendConnect(Packet);
  // Nothing needs the password any more, whether CONNECT went or the attempt ended.
  Wipe(Packet);
  ForgetPassword();
  return Next;
}

// Below level 5 today's builder, so that those bytes stay exactly as they were.
TBytes TMQTTReadThread::ConnectPacket() const {
  if (FCodec.Level() != TMQTTLevel::MQTT5) return MakeConnectPacket(Options);
  TMQTTConnect Connect = ConnectOf(Options);
  TBytes Packet = FCodec.Encode(Connect);
  if (Connect.Password) Wipe(*Connect.Password);
  return Packet;
}

TRxStates TMQTTReadThread::SendConnect(const TBytes& Packet) {
  // A connection still on its way, or a full socket, shows as 110: write the whole packet again.
  while (!Terminated()) {
    WriteConnect(Packet, FConnectDeadline);
    const int Code = FStream.LastError();
    if (Code == SOCK_OK) {
      FLastReceived = TClock::now();
      FLastSent = FLastReceived.time_since_epoch().count();
      FWriter.Open();
      std::lock_guard Lock(FSocketLock);
      FConnected = true;
      return RX_FIXED_HEADER;
    }
    // A broker that refuses the client (a TLS alert, a refusing CONNACK) may close before
    // CONNECT has gone: what it said before it closed is still there to read.
    if (Code == SOCK_CONN_RESET || Code == EPIPE) return RX_FIXED_HEADER;
    if (Code != SOCK_TIMED_OUT) {
      FEnd = EndOfSocketCode(Code, FStream.ErrorDetail());
      return RX_ERROR;
    }
    if (TClock::now() >= FConnectDeadline) return EndWith(TMQTTEndReason::TIMED_OUT);
  }
  return RX_START;
}

// A broker that takes the connection and never answers CONNECT has not been reached either.
TRxStates TMQTTReadThread::ConnAckWaitStep(TRxStates State) {
  if (TClock::now() >= FConnectDeadline) return EndWith(TMQTTEndReason::TIMED_OUT);
  return KeepAliveStep(State);
}

bool TMQTTReadThread::WriteToSocket(TByteView Packet) {
  if (Packet.empty()) return false;
  if (static_cast<TMQTTMessageType>(Packet[0] >> 4) == TMQTTMessageType::DISCONNECT)
    return FWriter.WriteLast(Packet);
  return FWriter.Write(Packet);
}

bool TMQTTReadThread::WriteConnect(const TBytes& Packet, TClock::time_point GiveUpAt) {
  std::lock_guard Lock(FSocketLock);
  if (!FOpen) return false;
  // CanWrite leaves 110 when the wait gives up; the connect step reads that as "try again".
  const auto WritableBy =
      std::min(GiveUpAt, TClock::now() + std::chrono::milliseconds(WriteWaitLimitMs));
  while (!FStream.CanWrite(WaitUntil(WritableBy, WritePollMs))) {
    if (Terminated() || TClock::now() >= WritableBy) return false;
  }
  const auto Length = static_cast<int>(Packet.size());
  const int Sent = FStream.SendBuffer(Packet.data(), Length, GiveUpAt);
  if (Sent == Length) return true;
  // Whatever followed a fragment would reach the broker as garbage: the connection ends here.
  // The receive side then sees a close, and the run's end names the stalled write instead.
  if (Sent > 0) {
    FConnectStalled = FStream.LastError() == SOCK_TIMED_OUT;
    FStream.Shutdown();
  }
  return false;
}

std::chrono::milliseconds TMQTTReadThread::KeepAlivePeriod() const {
  return std::chrono::milliseconds(1000 * int{FKeepAlive});
}

// The broker allows one and a half keep-alive periods of silence. A PINGREQ goes once half a
// period passed without a packet sent or one received, and the connection ends once half a period
// more passes with nothing at all from the broker: so it ends a whole period after the broker's
// last byte at the latest, whether the client is idle or sending, while any packet that comes in
// the meantime (a long one over a slow link) shows the broker alive.
// While a publication is held, the answer to a PINGREQ cannot be read: the pings go on, each
// half a period after the last packet sent, and none is awaited.
TRxStates TMQTTReadThread::KeepAliveStep(TRxStates State) {
  if (!Options.PingWhenIdle || FKeepAlive == 0) return State;
  const auto Now = TClock::now();
  if (FPingSent && !FHeld)
    return Now >= KeepAliveDue() ? EndWith(TMQTTEndReason::BROKER_SILENT) : State;
  if (Now >= KeepAliveDue() && WriteToSocket(MakePingReqPacket())) {
    FPingSent = Now;
    ++FPingsOwed;
  }
  return State;
}

TMQTTReadThread::TClock::time_point TMQTTReadThread::KeepAliveDue() const {
  const auto Half = KeepAlivePeriod() / 2;
  if (FPingSent && !FHeld) return std::max(*FPingSent, FLastReceived) + Half;
  const TClock::time_point LastSent(TClock::duration(FLastSent.load()));
  return std::min(LastSent, FLastReceived) + Half;
}

TRxStates TMQTTReadThread::AcknowledgementStep(TRxStates State) {
  const auto Limit = Options.AcknowledgeLimit;
  if (State == RX_ERROR || Limit.count() <= 0 || !AwaitingAcknowledgement) return State;
  const auto Now = TClock::now();
  if (Now < FNextAcknowledgementCheck) return State;
  FNextAcknowledgementCheck = Now + std::chrono::seconds(1);
  if (!AwaitingAcknowledgement()) {
    FAwaitingSince.reset();
    return State;
  }
  if (!FAwaitingSince) FAwaitingSince = Now;
  if (Now - std::max(*FAwaitingSince, FLastAcknowledged) < Limit) return State;
  return EndWith(TMQTTEndReason::ACK_OVERDUE,
                 static_cast<int32_t>(std::chrono::ceil<std::chrono::seconds>(Limit).count()));
}

int TMQTTReadThread::ReceiveWait() const {
  std::optional<TClock::time_point> Deadline;
  if (!FConnAckSeen) Deadline = FConnectDeadline;
  if (Options.PingWhenIdle && FKeepAlive != 0)
    Deadline = Deadline ? std::min(*Deadline, KeepAliveDue()) : KeepAliveDue();
  if (!Deadline) return RxTimeoutMs;
  // Just past the deadline, so that the step after the wait finds it passed. A ping that could
  // not be written is tried again after a short pause, not at once.
  return std::max(WaitUntil(*Deadline + std::chrono::milliseconds(1), RxTimeoutMs),
                  MinReceiveWaitMs);
}

TRxStates TMQTTReadThread::EndByBroker(TMQTTEndReason Reason, uint8_t Code,
                                       const TMQTTProperties& Properties) {
  EndWith(Reason, Code, ReasonDetail(Properties));
  FEnd.ServerReference = Properties.ServerReference.value_or(std::string());
  return RX_ERROR;
}

void TMQTTReadThread::RefusePacket(const TMQTTDecodeError& Error) {
  TMQTTDisconnect Disconnect;
  Disconnect.ReasonCode = Error.Reason;
  WriteToSocket(FCodec.Encode(Disconnect));
  const auto Code = static_cast<uint8_t>(Error.Reason);
  EndWith(TMQTTEndReason::PROTOCOL_ERROR, Code,
          std::string(ReasonCodeText(Error.Reason, TMQTTMessageType::DISCONNECT)) + " (" +
              HexCode(Code) + "): " + Error.What);
}

bool TMQTTReadThread::WriteReauthentication(TByteView Packet) {
  FReauthenticating = true;
  return WriteToSocket(Packet);
}

// The broker answers the Authentication Method CONNECT named, in the exchange CONNECT began until
// the CONNACK ends it, and afterwards only in a re-authentication the client began, which its AUTH
// Success ends. Only a client begins a re-authentication.
std::optional<std::string> TMQTTReadThread::AuthProblem(const TMQTTAuth& Packet) const {
  const auto& Method = Options.ConnectProperties.AuthenticationMethod;
  if (!Method) return "AUTH from the broker, but CONNECT carried no Authentication Method";
  if (Packet.Properties.AuthenticationMethod != Method)
    return "AUTH with another Authentication Method than CONNECT's: " +
           BrokerText(Packet.Properties.AuthenticationMethod.value_or("(none)"));
  if (Packet.ReasonCode == TMQTTReasonCode::RE_AUTHENTICATE)
    return "AUTH Re-authenticate from the broker";
  if (!FConnAckSeen) {
    if (Packet.ReasonCode == TMQTTReasonCode::SUCCESS) return "AUTH Success before the CONNACK";
    return std::nullopt;
  }
  if (!FReauthenticating) return "AUTH after the CONNACK without a re-authentication";
  return std::nullopt;
}

void TMQTTReadThread::OnAuthPacket(TMQTTAuth& Packet) {
  if (auto Problem = AuthProblem(Packet)) {
    RefusePacket(ProtocolError(std::move(*Problem)));
  } else if (Packet.ReasonCode == TMQTTReasonCode::SUCCESS) {
    FReauthenticating = false;
    if (OnReauthenticated) OnReauthenticated(this, Packet.Properties);
  } else {
    AnswerChallenge(Packet);
  }
}

void TMQTTReadThread::AnswerChallenge(TMQTTAuth& Packet) {
  if (!Options.Authenticator) {
    DeclineChallenge("no authenticator is set");
    return;
  }
  TMQTTAuthChallenge Challenge;
  Challenge.Method = *Packet.Properties.AuthenticationMethod;
  Challenge.Data = Packet.Properties.AuthenticationData.value_or(TBytes{});
  Challenge.Properties = std::move(Packet.Properties);
  Challenge.Reauthentication = FConnAckSeen;
  auto Answer = Options.Authenticator(Challenge);
  if (!Answer) {
    DeclineChallenge({});
    return;
  }
  TMQTTAuth Reply;
  Reply.ReasonCode = TMQTTReasonCode::CONTINUE_AUTHENTICATION;
  Reply.Properties.AuthenticationMethod = std::move(Challenge.Method);
  Reply.Properties.AuthenticationData = std::move(*Answer);
  if (auto Problem = FCodec.Problem(Reply)) {
    DeclineChallenge("its answer: " + *Problem);
  } else {
    WriteToSocket(FCodec.Encode(Reply));
  }
}

// Before the CONNACK the exchange ends with the connection; after it, DISCONNECT tells the broker
// that the client gave up, and the broker publishes the will as for any failure.
void TMQTTReadThread::DeclineChallenge(std::string Detail) {
  if (FConnAckSeen) {
    TMQTTDisconnect Disconnect;
    Disconnect.ReasonCode = TMQTTReasonCode::UNSPECIFIED_ERROR;
    WriteToSocket(FCodec.Encode(Disconnect));
  }
  EndWith(TMQTTEndReason::AUTH_DECLINED, 0, std::move(Detail));
}

void TMQTTReadThread::OnConnAckPacket(TMQTTConnAck& Packet) {
  const bool Answer = !FConnAckSeen;
  FConnAckSeen = true;
  if (Answer && Packet.ReturnCode == 0) {
    // The broker's keep-alive holds for this connection in place of the one CONNECT asked for.
    if (const auto KeepAlive = Packet.Properties.ServerKeepAlive) FKeepAlive = *KeepAlive;
    FTopicAliases.assign(Options.ConnectProperties.TopicAliasMaximum.value_or(0), std::string());
  }
  TConnAckFields Fields;
  Fields.ReturnCode = Packet.ReturnCode;
  Fields.SessionPresent = Packet.SessionPresent;
  if (!Packet.Properties.Empty())
    Fields.Properties = std::make_shared<const TMQTTProperties>(std::move(Packet.Properties));
  if (OnConnAck) OnConnAck(this, Fields);
  if (Answer && Packet.ReturnCode != 0)
    EndByBroker(TMQTTEndReason::BROKER_REFUSED, Packet.ReturnCode,
                Fields.Properties ? *Fields.Properties : TMQTTProperties{});
}

// An alias with a topic sets it, an alias alone stands for the topic it was set to.
bool TMQTTReadThread::ResolveTopicAlias(TMQTTPublish& Packet) {
  const auto Alias = Packet.Properties.TopicAlias;
  if (!Alias) return true;
  if (*Alias > FTopicAliases.size()) {
    RefusePacket({TMQTTReasonCode::TOPIC_ALIAS_INVALID,
                  "Topic Alias " + std::to_string(*Alias) + " above the maximum CONNECT allowed"});
    return false;
  }
  std::string& Topic = FTopicAliases[*Alias - 1u];
  if (!Packet.Topic.empty()) {
    Topic = Packet.Topic;
  } else if (Topic.empty()) {
    RefusePacket(ProtocolError("Topic Alias " + std::to_string(*Alias) + " was never set"));
    return false;
  } else {
    Packet.Topic = Topic;
  }
  return true;
}

// The broker may leave no more QoS 2 publications unreleased than CONNECT's Receive Maximum
// allows (a QoS 1 one is answered before the next packet is read). A Receive Maximum that
// announces the program's receive window (AcknowledgeByProgram) is kept by the window itself, and
// a broker beyond it only meets the window's backpressure: mosquitto 2.0 sends more than it after
// a kept session's reconnect.
bool TMQTTReadThread::WithinReceiveMaximum(const TMQTTPublish& Packet) {
  const auto Maximum = Options.ConnectProperties.ReceiveMaximum;
  if (!Maximum || Packet.QoS != 2 || FUnreleased.test(Packet.PacketId)) return true;
  FUnreleased.set(Packet.PacketId);
  if (++FUnreleasedCount <= *Maximum) return true;
  RefusePacket({TMQTTReasonCode::RECEIVE_MAXIMUM_EXCEEDED,
                "more than " + std::to_string(*Maximum) + " QoS 2 publications unreleased"});
  return false;
}

void TMQTTReadThread::OnPublishPacket(TMQTTPublish& Packet) {
  if (Packet.PropertiesRead && !ResolveTopicAlias(Packet)) return;
  if (!WithinReceiveMaximum(Packet)) return;
  TPublishFields Fields;
  Fields.Topic = std::move(Packet.Topic);
  Fields.Payload = std::move(Packet.Payload);
  Fields.Retain = Packet.Retain;
  Fields.QoS = Packet.QoS;
  Fields.Dup = Packet.Dup;
  Fields.MessageID = Packet.PacketId;
  // The alias is the connection's affair; the program has the topic.
  if (Packet.PropertiesRead) {
    Packet.Properties.TopicAlias.reset();
    if (!Packet.Properties.Empty())
      Fields.Properties = std::make_shared<const TMQTTProperties>(std::move(Packet.Properties));
  }
  if (OnPublish) OnPublish(this, Fields);
}

void TMQTTReadThread::OnAckPacket(const TAckFields& Fields) {
  if (Fields.Type != TMQTTMessageType::PUBREL) FLastAcknowledged = FLastReceived;
  if (Fields.Type == TMQTTMessageType::PUBREL && FUnreleased.test(Fields.MessageID)) {
    FUnreleased.reset(Fields.MessageID);
    --FUnreleasedCount;
  }
  if (OnPublishAck) OnPublishAck(this, Fields);
}

namespace {

// What a level-5 acknowledgement tells the client, its properties shared only when it has some.
template <class TPacket>
TAckFields AckFieldsOf(TMQTTMessageType Type, uint16_t PacketId, TMQTTReasonCode Reason,
                       TPacket& Packet) {
  TAckFields Fields{Type, PacketId, static_cast<uint8_t>(Reason), nullptr};
  if (!Packet.Properties.Empty())
    Fields.Properties = std::make_shared<const TMQTTProperties>(std::move(Packet.Properties));
  return Fields;
}

}  // namespace

// Each packet through the codec: one it refuses ends the connection with a DISCONNECT that says
// why.
void TMQTTReadThread::DispatchLevel5(MQTTReadThread::TMQTTMessage& Message) {
  using enum TMQTTMessageType;
  const uint8_t Header = Message.FixedHeader;
  const size_t Size = 1 + VarIntSize(Message.Data.size()) + Message.Data.size();
  if (const auto Largest = Options.ConnectProperties.MaximumPacketSize;
      Largest && Size > *Largest) {
    RefusePacket({TMQTTReasonCode::PACKET_TOO_LARGE,
                  "a packet of " + std::to_string(Size) +
                      " bytes, above the Maximum Packet Size CONNECT announced"});
    return;
  }
  const TByteView Data = BytesOf(Message.Data);
  const auto Handle = [this](auto Decoded, const auto& Use) {
    if (Decoded) {
      Use(*Decoded);
    } else {
      RefusePacket(Decoded.Error());
    }
  };
  const auto Ack = [this](auto& Packet) {
    OnAckPacket(AckFieldsOf(std::decay_t<decltype(Packet)>::MessageType, Packet.PacketId,
                            Packet.ReasonCode, Packet));
  };
  // One filter a SUBSCRIBE or UNSUBSCRIBE, and the codec takes no SUBACK without a code: its
  // first code is the granted QoS, or the refusal (0x80 and up).
  const auto Request = [](const auto& Event, auto& Packet, TMQTTMessageType Type, TObject* Self) {
    const TMQTTReasonCode First =
        Packet.ReasonCodes.empty() ? TMQTTReasonCode::SUCCESS : Packet.ReasonCodes.front();
    if (Event) Event(Self, AckFieldsOf(Type, Packet.PacketId, First, Packet));
  };
  switch (static_cast<TMQTTMessageType>(Header >> 4)) {
    case CONNACK:
      Handle(FCodec.DecodeConnAck(Header, Data), [this](auto& P) { OnConnAckPacket(P); });
      break;
    case PUBLISH:
      if (TMQTTPublish Packet;
          auto Error = FCodec.DecodePublishInto(Header, std::move(Message.Data), Packet)) {
        RefusePacket(*Error);
      } else {
        OnPublishPacket(Packet);
      }
      break;
    case PUBACK:
      Handle(FCodec.DecodePubAck(Header, Data), Ack);
      break;
    case PUBREC:
      Handle(FCodec.DecodePubRec(Header, Data), Ack);
      break;
    case PUBREL:
      Handle(FCodec.DecodePubRel(Header, Data), Ack);
      break;
    case PUBCOMP:
      Handle(FCodec.DecodePubComp(Header, Data), Ack);
      break;
    case SUBACK:
      Handle(FCodec.DecodeSubAck(Header, Data),
             [&](auto& P) { Request(OnSubAck, P, SUBACK, this); });
      break;
    case UNSUBACK:
      Handle(FCodec.DecodeUnsubAck(Header, Data),
             [&](auto& P) { Request(OnUnSubAck, P, UNSUBACK, this); });
      break;
    case PINGRESP:
      Handle(FCodec.DecodePingResp(Header, Data), [this](auto&) { OnPingRespPacket(); });
      break;
    case DISCONNECT:
      Handle(FCodec.DecodeDisconnect(Header, Data), [this](auto& P) {
        EndByBroker(TMQTTEndReason::BROKER_DISCONNECTED, static_cast<uint8_t>(P.ReasonCode),
                    P.Properties);
      });
      break;
    case AuthMessageType:
      Handle(FCodec.DecodeAuth(Header, Data), [this](auto& P) { OnAuthPacket(P); });
      break;
    default:
      // A client's packets, and the reserved type.
      RefusePacket(
          ProtocolError(std::string(PacketName(static_cast<TMQTTMessageType>(Header >> 4))) +
                        " from the broker"));
      break;
  }
}

void TMQTTReadThread::OnPingRespPacket() {
  if (FPingsOwed > 0) {
    if (--FPingsOwed == 0) FPingSent.reset();
  } else if (OnPingResp) {
    OnPingResp(this);
  }
}

void TMQTTReadThread::DispatchPacket(MQTTReadThread::TMQTTMessage& Message) {
  FLastReceived = TClock::now();
  if (FConnAckSeen) FAnswered = true;
  const bool Publication =
      static_cast<TMQTTMessageType>(Message.FixedHeader >> 4) == TMQTTMessageType::PUBLISH;
  if (Publication && (Message.FixedHeader & 0x06) != 0 && RoomToReceive && !RoomToReceive()) {
    FHeld = std::move(Message);
    return;
  }
  if (FCodec.Level() == TMQTTLevel::MQTT5) {
    DispatchLevel5(Message);
    return;
  }
  const TByteView Data = BytesOf(Message.Data);
  switch (static_cast<TMQTTMessageType>(Message.FixedHeader >> 4)) {
    case TMQTTMessageType::CONNACK:
      if (const auto Fields = DecodeConnAck(Data)) {
        if (OnConnAck) OnConnAck(this, *Fields);
        // The answer to CONNECT: whatever the broker does after a refusal, the connection is
        // over. A later CONNACK answers nothing and ends nothing.
        if (!FConnAckSeen && Fields->ReturnCode != 0)
          EndWith(TMQTTEndReason::BROKER_REFUSED, Fields->ReturnCode);
        FConnAckSeen = true;
      }
      break;
    case TMQTTMessageType::PUBLISH:
      if (auto Fields = DecodePublish(Message.FixedHeader, std::move(Message.Data));
          Fields && OnPublish)
        OnPublish(this, *Fields);
      break;
    case TMQTTMessageType::PUBACK:
    case TMQTTMessageType::PUBREC:
    case TMQTTMessageType::PUBCOMP:
    case TMQTTMessageType::PUBREL:
      if (const auto MessageID = DecodeMessageId(Data))
        OnAckPacket({static_cast<TMQTTMessageType>(Message.FixedHeader >> 4),
                     static_cast<uint16_t>(*MessageID), 0, nullptr});
      break;
    case TMQTTMessageType::SUBACK:
      if (const auto Fields = DecodeSubAck(Data); Fields && OnSubAck)
        OnSubAck(this, {TMQTTMessageType::SUBACK, static_cast<uint16_t>(Fields->MessageID),
                        static_cast<uint8_t>(Fields->GrantedQoS), nullptr});
      break;
    case TMQTTMessageType::UNSUBACK:
      if (const auto MessageID = DecodeMessageId(Data); MessageID && OnUnSubAck)
        OnUnSubAck(this,
                   {TMQTTMessageType::UNSUBACK, static_cast<uint16_t>(*MessageID), 0, nullptr});
      break;
    case TMQTTMessageType::PINGRESP:
      OnPingRespPacket();
      break;
    default:
      break;
  }
}

}  // namespace Tarvisk
