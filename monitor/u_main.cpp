#include "u_main.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "Wipe.h"
#include "u_brokeraddress.h"
#include "u_eventlog.h"
#include "u_password.h"
#include "u_window.h"

using namespace Tarvisk;

TFrmMain* FrmMain = nullptr;

std::unique_ptr<TMQTTClient> MQTTClient;
std::string BrokerIP;
std::vector<std::string> SessionTopics{SubscriptionFilter};
TConnectionState SessionState = csIDLE;
bool SessionEnabled = false;
bool AttemptFailureLogged = false;
std::optional<THeldPassword> HeldPassword;
bool TerminateRequested = false;
bool PublishDue = false;
int32_t ConnAckTicks = 0;
int32_t PublishTicks = 0;

namespace {

constexpr int TickIntervalMs = 100;
constexpr int32_t ConnAckTimeoutTicks = 30;
constexpr int32_t PublishPeriodTicks = 300;
constexpr const char* TestTopic = "DummyTopic";
constexpr const char* TestPayload = "DummyPayload";
// The return codes by which a broker says that the user name or password is not right, and
// level 5's reason codes for the same.
constexpr int32_t BadUserNameOrPassword = 4;
constexpr int32_t NotAuthorised = 5;
constexpr auto BadUserNameOrPassword5 =
    static_cast<int32_t>(TMQTTReasonCode::BAD_USER_NAME_OR_PASSWORD);
constexpr auto NotAuthorized5 = static_cast<int32_t>(TMQTTReasonCode::NOT_AUTHORIZED);
// The file's first line is read this far, so that a password is cut out before the address is
// cut to its length: no part of one survives in what is kept.
constexpr std::size_t AddressLineReadLimit = 65536;

// ---- Error reports ----

// At most one report is on screen, so that a failing tick does not open a dialog ten times a
// second; every report also goes to standard error, where none is lost. A report belongs to the
// main window: a window of its own would keep the program running after the main window closed.
QPointer<QMessageBox> ErrorDialog;

void Report(const std::exception& Error) {
  std::fprintf(stderr, "Tarvisk: %s\n", Error.what());
  if (ErrorDialog) return;
  ErrorDialog = new QMessageBox(QMessageBox::Critical, "Tarvisk", QString::fromUtf8(Error.what()),
                                QMessageBox::Ok, FrmMain);
  ErrorDialog->setAttribute(Qt::WA_DeleteOnClose);
  ErrorDialog->setModal(false);
  ErrorDialog->show();
}

// A failure of the close is shown before the program ends: the close waits until it is read.
void ReportBeforeTheEnd(const std::exception& Error) {
  std::fprintf(stderr, "Tarvisk: %s\n", Error.what());
  QMessageBox Box(QMessageBox::Critical, "Tarvisk", QString::fromUtf8(Error.what()),
                  QMessageBox::Ok, FrmMain);
  Box.exec();
}

// The edge of every handler: an error (a file error, most often) ends the handler, is reported,
// and the loop goes on.
void ReportErrors(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& Error) {
    Report(Error);
  }
}

// A failure at the close is shown before the program ends, and the rest of the close still runs.
void ReportingBeforeTheEnd(const std::function<void()>& Step) {
  try {
    Step();
  } catch (const std::exception& Error) {
    ReportBeforeTheEnd(Error);
  }
}

// ---- Session steps ----

// Port 8883 is where brokers speak TLS; one that closes on a plain CONNECT there most likely does.
constexpr const char* TLSPortHint = " (port 8883 is the port for TLS: use mqtts://)";

// Once per attempt, at the first step that finds its receive thread ended before the broker's
// CONNACK, whatever the reason: the time-out's lines alone do not say why. An attempt the broker
// answered has its CONNACK's line instead; one this program stopped needs no reason.
void LogAttemptFailure() {
  if (AttemptFailureLogged || MQTTClient->ReaderRunning()) return;
  const TMQTTEnd End = MQTTClient->End();
  if (End.ConnAckReceived || End.Reason == TMQTTEndReason::STOPPED) return;
  AttemptFailureLogged = true;
  const TMQTTOptions& Options = MQTTClient->Options;
  const bool ClosedOnTLSPort = End.Reason == TMQTTEndReason::BROKER_CLOSED &&
                               !Options.TLS.Enabled && Options.Port == DefaultTLSPort &&
                               Options.Transport == TMQTTTransport::TCP;
  LogEvent("Error: " + EndText(End, Options.Protocol) + (ClosedOnTLSPort ? TLSPortHint : ""));
}

void PublishTestMessage() {
  PublishDue = false;
  LogEvent(std::string("Publish: Topic= ") + TestTopic);
  if (!MQTTClient->Publish(TestTopic, TestPayload)) {
    LogEvent("Error: Publish Failed.");
    SessionState = csFAILING;
  }
}

void StateAction() {
  switch (SessionState) {
    case csIDLE:
      break;
    case csCONNECT:
      LogEvent("Enter State CONNECT");
      ConnAckTicks = 0;
      MQTTClient->Connect();
      // The receive thread has its own copy; this one would only outlive its use.
      if (MQTTClient->Options.Password) Wipe(*MQTTClient->Options.Password);
      MQTTClient->Options.Password.reset();
      SessionState = csWAIT_CONNECT;
      break;
    case csWAIT_CONNECT:
      LogEvent("Enter State WAIT_CONNECT");
      LogAttemptFailure();
      if (++ConnAckTicks > ConnAckTimeoutTicks) {
        LogEvent("Error: ConnAck time out.");
        SessionState = csFAILING;
      }
      break;
    case csRUNNING:
      // A broker that says it ended the connection is taken at its word at once (level 5).
      if (!MQTTClient->ReaderRunning() &&
          MQTTClient->End().Reason == TMQTTEndReason::BROKER_DISCONNECTED) {
        LogEvent("Error: " + EndText(MQTTClient->End(), MQTTClient->Options.Protocol));
        SessionState = csFAILING;
        break;
      }
      if (PublishDue) PublishTestMessage();
      break;
    case csFAILING:
      LogEvent("Enter State csFAILING");
      MQTTClient->AbortConnection();
      SessionState = csIDLE;
      break;
  }
}

// Appends Part to Line as far as the event log keeps a line, so that a huge payload or property
// is never copied whole.
void AppendCut(std::string& Line, std::string_view Part) {
  Line.append(Part.substr(0, MaxMessageLength - std::min(Line.size(), MaxMessageLength)));
}

// A publication's line, and at level 5 a second one for its properties when it has some:
// "Properties= " and each property as "Name: value", joined by "; ".
std::vector<std::string> PublicationLines(const TMQTTMessage& Message) {
  std::vector<std::string> Lines(1);
  for (const std::string_view Part :
       {std::string_view("Topic= "), std::string_view(Message.Topic),
        std::string_view(" Payload= "), std::string_view(Message.Payload)})
    AppendCut(Lines[0], Part);
  if (!Message.Properties) return Lines;
  std::string& Line = Lines.emplace_back("Properties= ");
  std::string_view Separator;
  for (const TMQTTPropertyText& Property : PropertyTexts(*Message.Properties)) {
    const bool Pair = Property.Kind == TMQTTPropertyText::PAIR;
    for (const std::string_view Part :
         {Separator, Property.Name, std::string_view(": "), std::string_view(Property.Key),
          std::string_view(Pair ? "=" : ""), std::string_view(Property.Value)})
      AppendCut(Line, Part);
    Separator = "; ";
  }
  return Lines;
}

void LogNextMessage() {
  if (const auto Message = MQTTClient->NextMessage())
    for (const std::string& Line : PublicationLines(*Message)) LogEvent(Line);
}

template <class... TArgs>
std::string Formatted(const char* Pattern, TArgs... Args) {
  char Text[64];
  std::snprintf(Text, sizeof Text, Pattern, Args...);
  return Text;
}

// The line of an acknowledgement; none for the types the monitor does not report (PINGRESP).
std::optional<std::string> AckLine(const TMQTTMessageAck& Ack) {
  switch (Ack.MessageType) {
    case TMQTTMessageType::CONNACK:
      return "Received CONNACK";
    case TMQTTMessageType::SUBACK:
      return Formatted("Received SUBACK: %6d %1d", Ack.MessageID, Ack.GrantedQoS);
    case TMQTTMessageType::UNSUBACK:
      return Formatted("Received UNSUBACK: %6d", Ack.MessageID);
    default:
      return std::nullopt;
  }
}

// The broker's own words after a reason's, where it sent some.
std::string WithBrokerWords(std::string Line, const TMQTTMessageAck& Ack) {
  if (!Ack.Properties) return Line;
  const std::string Detail = ReasonDetail(*Ack.Properties);
  return Detail.empty() ? Line : Line + ": " + Detail;
}

bool PasswordRefused(int32_t ReturnCode, TMQTTProtocol Protocol) {
  if (ReturnCode == BadUserNameOrPassword || ReturnCode == NotAuthorised) return true;
  return Protocol == TMQTTProtocol::MQTT5 &&
         (ReturnCode == BadUserNameOrPassword5 || ReturnCode == NotAuthorized5);
}

void HandleNextAck() {
  const auto Ack = MQTTClient->NextAck();
  if (!Ack) return;
  const TMQTTProtocol Protocol = MQTTClient->Options.Protocol;
  if (const auto Line = AckLine(*Ack)) LogEvent(*Line);
  // Level 5: a refused filter, in the protocol's words.
  if (Ack->MessageType == TMQTTMessageType::SUBACK && Protocol == TMQTTProtocol::MQTT5 &&
      Ack->GrantedQoS >= SubscriptionRefused)
    LogEvent(WithBrokerWords(
        "Subscription refused: " +
            ReasonCodeWords(static_cast<uint8_t>(Ack->GrantedQoS), TMQTTMessageType::SUBACK),
        *Ack));
  if (Ack->MessageType != TMQTTMessageType::CONNACK) return;
  if (Ack->ReturnCode == 0) {
    SubscribeAll();
    SessionState = csRUNNING;
    LogEvent("Enter RUNNING state");
    return;
  }
  if (PasswordRefused(Ack->ReturnCode, Protocol)) ForgetPassword();
  SessionState = csFAILING;
  LogEvent(WithBrokerWords("Connection refused: " + ConnAckText(Ack->ReturnCode, Protocol), *Ack));
}

// ---- Starting a session ----

// The password dialog while it is open; it deletes itself when closed.
QPointer<TPasswordDialog> PasswordDialog;

// The connect request once the address is read and, for a user, the password is held. The
// password is copied, never moved, from one holder to the next, and each copy overwritten once
// done with: a short one lives inside the string itself, and a move would leave its bytes behind.
void StartSession(const TBrokerURL& URL) {
  SessionEnabled = true;
  TerminateRequested = false;
  TMQTTOptions Options = MonitorOptions(URL);
  if (URL.UserName && HeldPassword) Options.Password = HeldPassword->Password;
  CreateClient(Options);
  if (Options.Password) Wipe(*Options.Password);
  SessionTopics = MonitorTopics(URL);
}

void PasswordGiven(const TBrokerURL& URL, std::string& Password) {
  ForgetPassword();
  HeldPassword.emplace();
  HeldPassword->Account = URL;
  HeldPassword->Password = Password;
  Wipe(Password);
  StartSession(URL);
}

// A new connect request supersedes the question still open: the dialog goes without a line.
void DropPasswordDialog() {
  if (!PasswordDialog) return;
  PasswordDialog->disconnect(FrmMain);
  PasswordDialog->close();
}

// Opens the dialog for URL's account and returns: OK or Cancel arrive later, each as a handler of
// the main loop.
void AskPassword(const TBrokerURL& URL) {
  auto* Dialog = new TPasswordDialog(FrmMain, AccountName(URL));
  QObject::connect(Dialog, &QDialog::accepted, FrmMain, [Dialog, URL] {
    ReportErrors([Dialog, &URL] {
      std::string Password = Dialog->TakePassword();
      PasswordGiven(URL, Password);
    });
  });
  QObject::connect(Dialog, &QDialog::rejected, FrmMain,
                   [] { ReportErrors([] { LogEvent("Connect cancelled"); }); });
  PasswordDialog = Dialog;
  Dialog->show();
  Dialog->raise();
  Dialog->activateWindow();
}

// ---- Window layout ----

QPushButton* MakeButton(QWidget* Form, const char* Caption, const TControlPlace& Place, bool Bold) {
  auto* Button = new QPushButton(QString::fromUtf8(Caption), Form);
  Button->setGeometry(Place.Left, Place.Top, Place.Width, Place.Height);
  if (Bold) {
    QFont Font = Form->font();
    Font.setBold(true);
    Button->setFont(Font);
  }
  return Button;
}

QLineEdit* MakeEdit(QWidget* Form, const TControlPlace& Place) {
  auto* Edit = new QLineEdit(Form);
  Edit->setGeometry(Place.Left, Place.Top, Place.Width, Place.Height);
  return Edit;
}

}  // namespace

// ---- Session controller ----

void ForgetPassword() {
  if (HeldPassword) Wipe(HeldPassword->Password);
  HeldPassword.reset();
}

void KeepPasswordOnlyFor(const std::string& Address) {
  if (!HeldPassword) return;
  const auto URL = ReadBrokerAddress(Address);
  const auto* Read = std::get_if<TBrokerURL>(&URL);
  if (Read == nullptr || !SameAccount(*Read, HeldPassword->Account)) ForgetPassword();
}

bool PasswordAsked() {
  return PasswordDialog && PasswordDialog->isVisible();
}

void CreateClient(const TMQTTOptions& Options) {
  // A replaced client is stopped and freed at once: aborting detaches its receive thread's
  // events, so that thread can no longer reach it, and only one connection stays live.
  if (MQTTClient) MQTTClient->AbortConnection();
  MQTTClient = std::make_unique<TMQTTClient>(Options);
  TerminateRequested = false;
  AttemptFailureLogged = false;
  SessionState = csCONNECT;
}

void SubscribeAll() {
  for (const std::string& Filter : SessionTopics) MQTTClient->Subscribe(Filter);
}

void LogQueuedEvents() {
  if (!MQTTClient) return;
  // Stopped first, so that a broker still sending cannot keep the close going; what arrives
  // after this moment would end with the process anyway.
  MQTTClient->AbortConnection();
  TEventFileWriter Lines;
  // Taken as the ticks take them, one publication and then one acknowledgement at a time, so
  // the lines are those the next ticks would have written, in their order.
  for (bool Taken = true; Taken;) {
    const auto Message = MQTTClient->NextMessage();
    if (Message)
      for (const std::string& Line : PublicationLines(*Message)) Lines.Log(Line);
    const auto Ack = MQTTClient->NextAck();
    if (Ack) {
      if (const auto Line = AckLine(*Ack)) Lines.Log(*Line);
    }
    Taken = Message || Ack;
  }
  Lines.Close();
}

void SessionStep() {
  if (!SessionEnabled || PasswordAsked()) return;
  assert(MQTTClient);
  StateAction();
  LogNextMessage();
  HandleNextAck();
  if (TerminateRequested) {
    TerminateRequested = false;
    LogEvent("Terminating Session");
    SessionState = csFAILING;
  }
}

// ---- Broker address file ----

void ReadSettingsFile() {
  const std::string Name = SettingsFileName;
  if (!FileExists(Name)) {
    LogEvent("Main: Read Settings File: File not found: " + Name);
    return;
  }
  LogEvent("Main: Read Settings File: " + Name);
  BrokerIP = WithoutPassword(ReadFirstLine(Name, AddressLineReadLimit));
  // A plain address is cut to what the file keeps; a URL never is (BrokerIP).
  if (!IsURL(BrokerIP)) BrokerIP.resize(std::min(BrokerIP.size(), MaxBrokerIPLength));
  FrmMain->TbxBrokerIP->setText(QString::fromUtf8(BrokerIP));
  LogEvent("Main: MQTT BrokerIP= " + BrokerIP);
  const auto Address = ReadBrokerAddress(BrokerIP);
  if (const auto* Wrong = std::get_if<std::string>(&Address))
    LogEvent("Error: Bad broker address: " + *Wrong);
}

void WriteSettingsFile() {
  WriteLine(SettingsFileName, wmREPLACE, BrokerIP);
}

// ---- The window ----

TFrmMain::TFrmMain(QWidget* Parent) : QWidget(Parent) {
  FrmMain = this;

  setGeometry(285, 56, 802, 524);
  setFixedSize(802, 524);
  QFont Font("Arial");
  Font.setPixelSize(13);
  setFont(Font);
  QPalette Colours = palette();
  Colours.setColor(QPalette::Window, QColor(0x3C, 0x39, 0x39));
  Colours.setColor(QPalette::WindowText, Qt::black);
  setPalette(Colours);
  setAutoFillBackground(true);

  ButtDisconnect = MakeButton(this, "Disconnect", DisconnectPlace, true);
  ButtConnect = MakeButton(this, "Connect", ConnectPlace, true);
  ButtSetBrokerIP = MakeButton(this, "Set", SetBrokerIPPlace, false);
  ButtNewLogFile = MakeButton(this, "New", NewLogFilePlace, false);
  TbxLogFileName = MakeEdit(this, {336, 488, 138, 25});
  Memo = new QPlainTextEdit(this);
  Memo->setGeometry(8, 8, 784, 456);
  // Tab leaves the text area, as it does from every other control.
  Memo->setTabChangesFocus(true);
  TbxBrokerIP = MakeEdit(this, BrokerIPPlace);
  TbxBrokerIP->setText("Broker IP");
  Timer10Hz = new QTimer(this);
  Timer10Hz->setInterval(TickIntervalMs);

  QWidget::setTabOrder(Memo, TbxLogFileName);
  QWidget::setTabOrder(TbxLogFileName, ButtConnect);
  QWidget::setTabOrder(ButtConnect, ButtDisconnect);
  QWidget::setTabOrder(ButtDisconnect, TbxBrokerIP);
  QWidget::setTabOrder(TbxBrokerIP, ButtSetBrokerIP);
  QWidget::setTabOrder(ButtSetBrokerIP, ButtNewLogFile);

  const auto Guarded = [this](void (TFrmMain::*Handler)()) {
    return [this, Handler] { ReportErrors([this, Handler] { (this->*Handler)(); }); };
  };
  connect(ButtDisconnect, &QPushButton::clicked, this, Guarded(&TFrmMain::ButtDisconnectClick));
  connect(ButtConnect, &QPushButton::clicked, this, Guarded(&TFrmMain::ButtConnectClick));
  connect(ButtNewLogFile, &QPushButton::clicked, this, Guarded(&TFrmMain::ButtNewLogFileClick));
  connect(ButtSetBrokerIP, &QPushButton::clicked, this, Guarded(&TFrmMain::ButtSetBrokerIPClick));
  connect(Timer10Hz, &QTimer::timeout, this, Guarded(&TFrmMain::Timer10HzTimer));

  // Ticks arrive only from the message loop, after creation.
  Timer10Hz->start();
  ReportErrors([this] { FormCreate(); });
}

TFrmMain::~TFrmMain() {
  FrmMain = nullptr;
}

void TFrmMain::ButtDisconnectClick() {
  LogEvent("ButtDisconnect Pressed");
  TerminateRequested = true;
}

void TFrmMain::ButtConnectClick() {
  LogEvent("ButtConnect Pressed");
  DropPasswordDialog();
  const auto Address = ReadBrokerAddress(BrokerIP);
  if (const auto* Wrong = std::get_if<std::string>(&Address)) {
    LogEvent("Error: Bad broker address: " + *Wrong);
    return;
  }
  const auto& URL = std::get<TBrokerURL>(Address);
  KeepPasswordOnlyFor(BrokerIP);
  if (URL.UserName && !HeldPassword) {
    AskPassword(URL);
    return;
  }
  StartSession(URL);
}

void TFrmMain::ButtNewLogFileClick() {
  NewLogFile();
}

void TFrmMain::ButtSetBrokerIPClick() {
  const std::string Typed = TbxBrokerIP->text().toStdString();
  if (HoldsPassword(Typed)) {
    // The password leaves the screen too; the rest stays for the user to Set again.
    TbxBrokerIP->setText(QString::fromStdString(WithoutPassword(Typed)));
    LogEvent("Error: Bad broker address: a password does not belong in the address");
    return;
  }
  // Refused, nothing is stored and the address file stays as it is.
  const auto Address = ReadBrokerAddress(Typed);
  if (const auto* Wrong = std::get_if<std::string>(&Address)) {
    LogEvent("Error: Bad broker address: " + *Wrong);
    return;
  }
  BrokerIP = Typed.substr(0, MaxBrokerIPLength);
  KeepPasswordOnlyFor(BrokerIP);
  WriteSettingsFile();
}

void TFrmMain::FormClose() {
  WriteSettingsFile();
}

void TFrmMain::FormCreate() {
  setWindowTitle(WindowCaption);
  NewLogFile();
  ReadSettingsFile();
  Memo->clear();
  LogEvent("FrmMain.Create");
}

void TFrmMain::Timer10HzTimer() {
  if (++PublishTicks > PublishPeriodTicks) {
    PublishDue = true;
    PublishTicks = 0;
  }
  SessionStep();
}

// Closing always closes, and ends the program: a failed write of the address file or of the
// queued events is reported, not a reason to stay. No tick runs while a report waits to be read.
void TFrmMain::closeEvent(QCloseEvent* Event) {
  Timer10Hz->stop();
  ReportingBeforeTheEnd([this] { FormClose(); });
  ReportingBeforeTheEnd(LogQueuedEvents);
  Event->accept();
}
