/*
 * Gives each monitor test a private working directory, unit variables set back to their start
 * values and a window whose timer is stopped, so that the test decides when a tick runs. SetUp
 * resets the state, Start builds the window, PressConnect and Tick drive it, and TearDown waits
 * for the receive threads noted on the way before it destroys client, window and directory. The
 * QApplication lives outside the tests, in a global environment that serves them one after
 * another.
 */
#include "MonitorFixture.h"

#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "u_eventlog.h"
#include "u_timestamp.h"

using namespace Tarvisk;

namespace {

// One application object for the whole test program, as in the monitor itself.
class TQtEnvironment : public testing::Environment {
 public:
  void SetUp() override { FApplication = std::make_unique<QApplication>(FArgc, FArgv); }
  void TearDown() override { FApplication.reset(); }

 private:
  int FArgc = 1;
  char FName[16] = "monitor-test";
  // QApplication keeps references to FArgc and FArgv, so they are members declared before
  // FApplication and outlive it.
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<QApplication> FApplication;
};

[[maybe_unused]] testing::Environment* const QtEnvironment =
    testing::AddGlobalTestEnvironment(new TQtEnvironment);

// "HH:MM:SS~mmm: "
constexpr int WindowStampLength = 14;

}  // namespace

TWorkingDirectory::TWorkingDirectory() : FPrevious(std::filesystem::current_path().string()) {
  std::string Template =
      (std::filesystem::temp_directory_path() / "tarvisk-monitor-XXXXXX").string();
  if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = Template;
  std::filesystem::current_path(FPath);
}

TWorkingDirectory::~TWorkingDirectory() {
  std::error_code Ignored;
  // The directory is left before it is removed, and the error_code overloads keep a failure from
  // throwing out of the destructor.
  std::filesystem::current_path(FPrevious, Ignored);
  std::filesystem::remove_all(FPath, Ignored);
}

void TMonitorTest::SetUp() {
  FDirectory = std::make_unique<TWorkingDirectory>();
  SetClock({});
  MQTTClient.reset();
  BrokerIP.clear();
  SessionTopics = {SubscriptionFilter};
  SessionState = csIDLE;
  SessionEnabled = false;
  AttemptFailureLogged = false;
  ForgetPassword();
  TerminateRequested = false;
  PublishDue = false;
  ConnAckTicks = 0;
  PublishTicks = 0;
  EventFileName.clear();
}

void TMonitorTest::TearDown() {
  NoteReceiveThread();
  if (MQTTClient) MQTTClient->AbortConnection();
  for (const auto& End : FThreadEnds) {
    EXPECT_TRUE(WaitForThreadEnd(End, std::chrono::seconds(10))) << "a receive thread did not end";
  }
  MQTTClient.reset();
  for (QMessageBox* Dialog : VisibleErrorDialogs()) Dialog->close();
  // A deleteLater called outside an event loop waits until its event is sent, so pending ones are
  // carried out here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Window.reset();
  SetClock({});
  FDirectory.reset();
}

void TMonitorTest::Start() {
  Window = std::make_unique<TFrmMain>();
  Window->Timer10Hz->stop();
  Window->show();
}

void TMonitorTest::PressConnect() {
  // Noted before the click, since Connect may put another client in MQTTClient's place.
  NoteReceiveThread();
  Window->ButtConnectClick();
}

void TMonitorTest::Tick() {
  Window->Timer10HzTimer();
  NoteReceiveThread();
}

void TMonitorTest::NoteReceiveThread() {
  if (!MQTTClient || !MQTTClient->ReadThread()) return;
  auto End = MQTTClient->ReadThread()->EndSignal();
  for (const auto& Known : FThreadEnds) {
    // The shared pointers are compared by identity, so a thread seen at many ticks is awaited
    // once.
    if (Known == End) return;
  }
  FThreadEnds.push_back(std::move(End));
}

QStringList TMonitorTest::MemoMessages() {
  QStringList Messages;
  const QString Text = FrmMain->Memo->toPlainText();
  if (Text.isEmpty()) return Messages;
  // The stamp is cut by length: "12:34:56~789: Enter State CONNECT" loses 14 characters and leaves
  // "Enter State CONNECT".
  for (const QString& Line : Text.split('\n')) Messages << Line.mid(WindowStampLength);
  return Messages;
}

std::vector<std::string> TMonitorTest::EventFileMessages() {
  std::vector<std::string> Messages;
  // substr throws on a line shorter than the stamp, so a truncated line fails the test.
  for (const std::string& Line : FileLines(EventFileName))
    Messages.push_back(Line.substr(EventLineStampLength));
  return Messages;
}

std::vector<std::string> TMonitorTest::FileLines(const std::string& FileName) {
  std::istringstream Content(FileContent(FileName));
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(Content, Line);) Lines.push_back(Line);
  return Lines;
}

std::string TMonitorTest::FileContent(const std::string& FileName) {
  std::ifstream File(FileName, std::ios::binary);
  // A file that cannot be opened reads as empty, and FileLines then returns no lines.
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

void TMonitorTest::WriteFile(const std::string& FileName, const std::string& Content) {
  std::ofstream(FileName, std::ios::binary) << Content;
}

std::vector<QMessageBox*> TMonitorTest::VisibleErrorDialogs() {
  std::vector<QMessageBox*> Dialogs;
  for (QWidget* Widget : QApplication::topLevelWidgets()) {
    auto* Dialog = qobject_cast<QMessageBox*>(Widget);
    if (Dialog != nullptr && Dialog->isVisible()) Dialogs.push_back(Dialog);
  }
  return Dialogs;
}
