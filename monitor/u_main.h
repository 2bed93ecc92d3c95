#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "MQTT.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The monitor's main window and, around it, the session controller and the broker address file.
// Everything here runs on the main thread; the handlers are the only ways in.

enum TConnectionState { csIDLE, csCONNECT, csWAIT_CONNECT, csRUNNING, csFAILING };

inline constexpr int32_t BrokerPort = 1883;
inline constexpr const char* ClientIdentifier = "Tarvisk";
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
extern std::string BrokerIP;
extern TConnectionState SessionState;
// Set by the first connect request; until then a tick does nothing at all.
extern bool SessionEnabled;
extern bool TerminateRequested;
extern bool PublishDue;
extern int32_t ConnAckTicks;
extern int32_t PublishTicks;

void CreateClient(const std::string& Host, const std::string& ClientId);
void SubscribeAll();
// One step of the session: the state's action, then at most one publication and one
// acknowledgement from the client's queues, then a pending disconnect request.
void SessionStep();

// At the close: stops the current client and writes a line to the event file alone for each
// publication and acknowledgement still in its queues, as the ticks would have. Throws
// EInOutError.
void LogQueuedEvents();

// The broker address file in the working directory.
void ReadSettingsFile();
void WriteSettingsFile();
