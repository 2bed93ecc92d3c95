/*
 * Checks the monitor's main window as a user meets it: its layout and tab order, what its start
 * leaves in the window and the event file, its buttons and timer, and how file errors are
 * reported. The tests click real buttons, start Timer10Hz where ticks are needed, and compare
 * window lines, event file lines and the unit variables. File errors are provoked by directories
 * placed where a file is expected, and their reports are read from the dialogs and from captured
 * stderr.
 */
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "MonitorFixture.h"
#include "u_eventlog.h"
#include "u_timestamp.h"
#include "u_window.h"

namespace {

class MonitorWindowTest : public TMonitorTest {
 protected:
  void SetUp() override {
    TMonitorTest::SetUp();
    Start();
  }
};

TEST_F(MonitorWindowTest, WindowIsLaidOutAsDesigned) {
  EXPECT_EQ(Window->windowTitle(), WindowCaption);
  EXPECT_EQ(Window->geometry(), QRect(285, 56, 802, 524));
  EXPECT_EQ(Window->minimumSize(), QSize(802, 524));
  EXPECT_EQ(Window->maximumSize(), QSize(802, 524));
  EXPECT_EQ(Window->font().family(), "Arial");
  EXPECT_EQ(QFontInfo(Window->font()).pixelSize(), 13);
  // Only a corner without text is drawn: Qt renders glyphs on pooled threads of its own, which a
  // thread-sanitized run would report.
  EXPECT_EQ(Window->grab(QRect(0, 0, 4, 4)).toImage().pixelColor(2, 2), QColor(0x3C, 0x39, 0x39));

  struct TExpected {
    QWidget* Widget;
    QRect Geometry;
    QString Text;
    bool Bold;
  };
  const TExpected Components[] = {
      {Window->Memo, {8, 8, 784, 456}, "", false},
      {Window->TbxLogFileName, {336, 488, 138, 25}, QString::fromStdString(LogFileStamp()), false},
      {Window->ButtConnect, {8, 482, 80, 31}, "Connect", true},
      {Window->ButtDisconnect, {96, 482, 79, 31}, "Disconnect", true},
      {Window->TbxBrokerIP, {192, 488, 138, 25}, "Broker IP", false},
      {Window->ButtSetBrokerIP, {288, 472, 40, 14}, "Set", false},
      {Window->ButtNewLogFile, {432, 472, 40, 14}, "New", false},
  };
  for (const TExpected& Component : Components) {
    SCOPED_TRACE(Component.Text.toStdString());
    EXPECT_EQ(Component.Widget->geometry(), Component.Geometry);
    EXPECT_EQ(Component.Widget->parentWidget(), Window.get());
    EXPECT_TRUE(Component.Widget->isVisible());
    EXPECT_TRUE(Component.Widget->isEnabled());
    EXPECT_EQ(Component.Widget->font().bold(), Component.Bold);
    EXPECT_EQ(Component.Widget->font().pixelSize(), 13);
    // The cast gives null for another widget type, so Text is compared only for buttons and line
    // edits; the Memo's entry is not checked here.
    if (auto* Button = qobject_cast<QPushButton*>(Component.Widget)) {
      EXPECT_EQ(Button->text(), Component.Text);
    }
    if (auto* Edit = qobject_cast<QLineEdit*>(Component.Widget)) {
      EXPECT_EQ(Edit->text(), Component.Text);
    }
  }

  // Tab moves through the components in the order above, from the text area on.
  std::vector<QWidget*> Order;
  // The focus chain is a ring that also holds widgets not listed here, which are skipped. Being a
  // ring, it ends the loop even if a component is missing: another is then met twice and the
  // comparison below fails.
  for (QWidget* Widget = Window->Memo; Order.size() < std::size(Components);
       Widget = Widget->nextInFocusChain()) {
    const bool Ours = std::any_of(std::begin(Components), std::end(Components),
                                  [Widget](const TExpected& C) { return C.Widget == Widget; });
    if (Ours) Order.push_back(Widget);
  }
  for (size_t I = 0; I < Order.size(); ++I)
    EXPECT_EQ(Order[I], Components[I].Widget) << "tab stop " << I;
  EXPECT_TRUE(Window->Memo->tabChangesFocus());

  EXPECT_EQ(Window->Timer10Hz->interval(), 100);
}

TEST_F(MonitorWindowTest, StartLeavesOneLineInTheWindowAndTheFileLinesBeforeIt) {
  const QString Text = Window->Memo->toPlainText();
  // The milliseconds may be padded with blanks: "  7" matches as well as "123", since only the
  // last place must be a digit.
  EXPECT_TRUE(
      QRegularExpression(R"(^\d\d:\d\d:\d\d~[ \d]{2}\d: FrmMain\.Create$)").match(Text).hasMatch())
      << Text.toStdString();
  EXPECT_EQ(EventFileMessages(),
            (std::vector<std::string>{"Main: Read Settings File: File not found: MQTTBrokerIP.txt",
                                      "FrmMain.Create"}));
  EXPECT_EQ(BrokerIP, "");
  EXPECT_EQ(SessionState, csIDLE);
}

TEST_F(MonitorWindowTest, ButtonsAndTimerAreWired) {
  // Disconnect comes first so that the flag it sets is there for Connect to clear.
  QTest::mouseClick(Window->ButtDisconnect, Qt::LeftButton);
  EXPECT_TRUE(TerminateRequested);
  QTest::mouseClick(Window->ButtConnect, Qt::LeftButton);
  EXPECT_FALSE(TerminateRequested);
  EXPECT_TRUE(SessionEnabled);
  EXPECT_EQ(SessionState, csCONNECT);
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "ButtDisconnect Pressed", "ButtConnect Pressed"}));

  // A fixed clock makes the name predictable: 03:04 on 2031-01-02 becomes 31-01-02_0304, without
  // seconds and milliseconds.
  SetClock([] { return TLocalTime{2031, 1, 2, 3, 4, 5, 6}; });
  QTest::mouseClick(Window->ButtNewLogFile, Qt::LeftButton);
  EXPECT_EQ(Window->TbxLogFileName->text(), "31-01-02_0304");
  EXPECT_EQ(EventFileName, "31-01-02_0304.event");
  EXPECT_EQ(MemoMessages().size(), 3) << "New logs nothing";

  // The timer drives the session: the client waiting in csCONNECT is started.
  Window->Timer10Hz->start();
  QTRY_VERIFY_WITH_TIMEOUT(MemoMessages().contains("Enter State CONNECT"), 5000);
  Window->Timer10Hz->stop();
  EXPECT_EQ(EventFileMessages().front(), "Enter State CONNECT") << "logged to the new file";
}

TEST_F(MonitorWindowTest, FileErrorIsReportedOnceAndTheNextTickRunsNormally) {
  QTest::mouseClick(Window->ButtConnect, Qt::LeftButton);
  // A directory under the event file's name makes opening it for writing fail.
  std::filesystem::remove(EventFileName);
  std::filesystem::create_directory(EventFileName);

  testing::internal::CaptureStderr();
  Window->Timer10Hz->start();
  // The wait turns the event loop that runs the ticks; PublishTicks reaching 5 shows that they go
  // on although the state step fails.
  QTRY_VERIFY_WITH_TIMEOUT(PublishTicks >= 5, 10000);
  Window->Timer10Hz->stop();
  const std::string Reports = testing::internal::GetCapturedStderr();

  const auto Dialogs = VisibleErrorDialogs();
  ASSERT_EQ(Dialogs.size(), 1u) << "one dialog however many ticks failed";
  EXPECT_FALSE(Dialogs[0]->isModal());
  EXPECT_TRUE(Dialogs[0]->text().contains(QString::fromStdString(EventFileName)));
  // Unlike the single dialog, stderr holds at least one line for each of five ticks.
  EXPECT_GE(std::count(Reports.begin(), Reports.end(), '\n'), 5) << Reports;
  EXPECT_NE(Reports.find(EventFileName), std::string::npos) << Reports;
  EXPECT_EQ(SessionState, csCONNECT) << "the failing step kept its state";

  // With the directory gone the file is created anew, so its first line comes from the retried
  // CONNECT step; the lines of the start and the button press went with the removed file.
  std::filesystem::remove(EventFileName);
  Window->Timer10Hz->start();
  QTRY_VERIFY_WITH_TIMEOUT(MemoMessages().contains("Enter State WAIT_CONNECT"), 5000);
  Window->Timer10Hz->stop();
  EXPECT_EQ(EventFileMessages().front(), "Enter State CONNECT");
}

TEST_F(MonitorWindowTest, CloseReportsAFailedAddressFileAndStillCloses) {
  // Made after Start, so it is the close, not the start, that runs into it.
  std::filesystem::create_directory("MQTTBrokerIP.txt");
  Window->Timer10Hz->start();
  // The close waits until its report is read: the reader is this timer, run by the report's loop.
  QStringList Shown;
  // Starts true so that the check below also fails if Reader never ran.
  bool Ticking = true;
  QTimer Reader;
  Reader.setSingleShot(true);
  QObject::connect(&Reader, &QTimer::timeout, [&] {
    Ticking = Window->Timer10Hz->isActive();
    for (QMessageBox* Dialog : VisibleErrorDialogs()) {
      Shown << Dialog->text();
      Dialog->close();
    }
  });
  // A zero interval fires as soon as an event loop turns, which here first happens inside close();
  // the handler closes the dialog so that close() can return.
  Reader.start(0);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(Window->close());
  const std::string Reports = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Window->isVisible());
  ASSERT_EQ(Shown.size(), 1) << "one report, shown while the close waited";
  EXPECT_TRUE(Shown[0].contains("MQTTBrokerIP.txt"));
  EXPECT_FALSE(Ticking) << "the session went on behind the report";
  EXPECT_TRUE(VisibleErrorDialogs().empty());
  EXPECT_NE(Reports.find("MQTTBrokerIP.txt"), std::string::npos) << Reports;
}

// Leaves Start to the test, which must set the clock and block the file before the window is
// created.
class MonitorStartTest : public TMonitorTest {};

TEST_F(MonitorStartTest, FailedCreationIsReportedAndTheWindowStillOpens) {
  SetClock([] { return TLocalTime{2021, 10, 3, 14, 5, 9, 7}; });
  // The name follows from the clock set above: 14:05 on 2021-10-03 gives 21-10-03_1405.
  std::filesystem::create_directory("21-10-03_1405.event");
  Start();
  EXPECT_TRUE(Window->isVisible());
  EXPECT_EQ(Window->windowTitle(), WindowCaption);
  EXPECT_EQ(Window->TbxLogFileName->text(), "21-10-03_1405") << "creation ran up to the first line";
  EXPECT_EQ(Window->Memo->toPlainText(), "") << "and stopped there";
  ASSERT_EQ(VisibleErrorDialogs().size(), 1u);
  EXPECT_TRUE(VisibleErrorDialogs()[0]->text().contains("21-10-03_1405.event"));
}

}  // namespace
