#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MQTT.h"
#include "MQTTOptions.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The monitor's main window and, around it, the session controller and the broker address file.
// Everything here runs on the main thread; the handlers are the only ways in.

enum TConnectionState { csIDLE, csCONNECT, csWAIT_CONNECT, csRUNNING, csFAILING };

inline constexpr int32_t BrokerPort = 1883;
inline constexpr const char* ClientIdentifier = "Tarvisk";
inline constexpr const char* SubscriptionFilter = "#";
inline constexpr const char* SettingsFileName = "MQTTBrokerIP.txt";
inline constexpr std::size_t MaxBrokerIPLength = 255;

// The one window. Constructing it stores it in FrmMain, builds the components and runs
// FormCreate. Each handler may throw EInOutError: the window's signal connections catch it,
// report it and let the message loop go on. Closing the window runs FormClose, then
// LogQueuedEvents, and ends the program; a failure of either is reported first, and the close
// waits until that report is dismissed.
class TFrmMain : public QWidget {
 public:
  explicit TFrmMain(QWidget* Parent = nullptr);
  ~TFrmMain() override;

  QPushButton* ButtDisconnect;
  QPushButton* ButtConnect;
  QPushButton* ButtSetBrokerIP;
  QPushButton* ButtNewLogFile;
  QLineEdit* TbxLogFileName;
  QPlainTextEdit* Memo;
  QLineEdit* TbxBrokerIP;
  QTimer* Timer10Hz;

  void ButtDisconnectClick();
  void ButtConnectClick();
  void ButtNewLogFileClick();
  void ButtSetBrokerIPClick();
  void FormClose();
  void FormCreate();
  void Timer10HzTimer();

 protected:
  void closeEvent(QCloseEvent* Event) override;
};

extern TFrmMain* FrmMain;

// The session controller's state. MQTTClient is the client of the current or last session; each
// connect request aborts and frees it and creates the next.
extern std::unique_ptr<Tarvisk::TMQTTClient> MQTTClient;
// The address as typed (u_brokeraddress.h), never one that holds a password. At most 255 bytes,
// but for a URL read from the address file that is longer: kept whole, never cut (cut, it could
// name another file), refused at Connect and written back as it was.
extern std::string BrokerIP;
// The filters the current session subscribes to at its CONNACK, in order ("#" by default).
extern std::vector<std::string> SessionTopics;
extern TConnectionState SessionState;
// Set by the first connect request; until then a tick does nothing at all.
extern bool SessionEnabled;
// Set by the step that found the attempt ended before the broker's CONNACK, once it logged why;
// lowered by each connect request.
extern bool AttemptFailureLogged;
extern bool TerminateRequested;
extern bool PublishDue;
extern int32_t ConnAckTicks;
extern int32_t PublishTicks;

// The password given for one account, in memory only: never written to a file, the log, the
// window or standard error. Forgotten after the broker refused it (return code 4 or 5, at MQTT 5
// reason code 0x86 or 0x87) and when
// the address comes to name another account; the next Connect then asks again.
struct THeldPassword {
  Tarvisk::TBrokerURL Account;
  std::string Password;
};
extern std::optional<THeldPassword> HeldPassword;
// Overwrites the held password and drops it.
void ForgetPassword();
// Keeps the held password only while Address names its account.
void KeepPasswordOnlyFor(const std::string& Address);

// True while the password dialog is open: the session controller rests until it closes.
bool PasswordAsked();

// Replaces the client with one made from Options (a copy: the caller overwrites its password).
void CreateClient(const Tarvisk::TMQTTOptions& Options);
void SubscribeAll();
// One step of the session (none while the password dialog is open): the state's action, then at
// most one publication and one acknowledgement from the client's queues, then a pending disconnect
// request.
void SessionStep();

// At the close: stops the current client and writes a line to the event file alone for each
// publication and acknowledgement still in its queues, as the ticks would have. Throws
// EInOutError.
void LogQueuedEvents();

// The broker address file in the working directory. A password found in it is cut out as it is
// read: neither logged, shown nor used, and the next write leaves it out. An address the monitor
// cannot use is logged with its reason after it.
void ReadSettingsFile();
void WriteSettingsFile();
