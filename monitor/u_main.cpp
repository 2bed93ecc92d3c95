#include "u_main.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cassert>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include "u_eventlog.h"
#include "u_window.h"

using namespace Tarvisk;

TFrmMain* FrmMain = nullptr;

std::unique_ptr<TMQTTClient> MQTTClient;
std::string BrokerIP;
TConnectionState SessionState = csIDLE;
bool SessionEnabled = false;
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
      SessionState = csWAIT_CONNECT;
      break;
    case csWAIT_CONNECT:
      LogEvent("Enter State WAIT_CONNECT");
      if (++ConnAckTicks > ConnAckTimeoutTicks) {
        LogEvent("Error: ConnAck time out.");
        SessionState = csFAILING;
      }
      break;
    case csRUNNING:
      if (PublishDue) PublishTestMessage();
      break;
    case csFAILING:
      LogEvent("Enter State csFAILING");
      MQTTClient->AbortConnection();
      SessionState = csIDLE;
      break;
  }
}

// The line is cut to what the event log keeps as it is joined, so that a huge payload is never
// copied whole.
std::string PublicationLine(const TMQTTMessage& Message) {
  std::string Line;
  for (const std::string_view Part :
       {std::string_view("Topic= "), std::string_view(Message.Topic),
        std::string_view(" Payload= "), std::string_view(Message.Payload)}) {
    Line.append(Part.substr(0, MaxMessageLength - Line.size()));
  }
  return Line;
}

void LogNextMessage() {
  if (const auto Message = MQTTClient->NextMessage()) LogEvent(PublicationLine(*Message));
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

void HandleNextAck() {
  const auto Ack = MQTTClient->NextAck();
  if (!Ack) return;
  if (const auto Line = AckLine(*Ack)) LogEvent(*Line);
  if (Ack->MessageType != TMQTTMessageType::CONNACK) return;
  if (Ack->ReturnCode == 0) {
    SubscribeAll();
    SessionState = csRUNNING;
    LogEvent("Enter RUNNING state");
  } else {
    SessionState = csFAILING;
  }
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

QLineEdit* MakeEdit(QWidget* Form, const QRect& Geometry) {
  auto* Edit = new QLineEdit(Form);
  Edit->setGeometry(Geometry);
  return Edit;
}

}  // namespace

// ---- Session controller ----

void CreateClient(const std::string& Host, const std::string& ClientId) {
  // A replaced client is stopped and freed at once: aborting detaches its receive thread's
  // events, so that thread can no longer reach it, and only one connection stays live.
  if (MQTTClient) MQTTClient->AbortConnection();
  MQTTClient = std::make_unique<TMQTTClient>(Host, BrokerPort);
  MQTTClient->ClientId = ClientId;
  TerminateRequested = false;
  SessionState = csCONNECT;
}

void SubscribeAll() {
  MQTTClient->Subscribe("#");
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
    if (Message) Lines.Log(PublicationLine(*Message));
    const auto Ack = MQTTClient->NextAck();
    if (Ack) {
      if (const auto Line = AckLine(*Ack)) Lines.Log(*Line);
    }
    Taken = Message || Ack;
  }
  Lines.Close();
}

void SessionStep() {
  if (!SessionEnabled) return;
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
  BrokerIP = ReadFirstLine(Name, MaxBrokerIPLength);
  FrmMain->TbxBrokerIP->setText(QString::fromUtf8(BrokerIP));
  LogEvent("Main: MQTT BrokerIP= " + BrokerIP);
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
  TbxBrokerIP = MakeEdit(this, {192, 488, 138, 25});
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
  SessionEnabled = true;
  TerminateRequested = false;
  CreateClient(BrokerIP, ClientIdentifier);
}

void TFrmMain::ButtNewLogFileClick() {
  NewLogFile();
}

void TFrmMain::ButtSetBrokerIPClick() {
  BrokerIP = TbxBrokerIP->text().toUtf8().left(MaxBrokerIPLength).toStdString();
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
