#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "MonitorFixture.h"
#include "u_eventlog.h"
#include "u_timestamp.h"

namespace {

constexpr TLocalTime FixedTime{2021, 10, 3, 14, 5, 9, 7};
const std::string FileStamp = "21-10-03_14:05:09~  7  ";
const QString WindowStamp = "14:05:09~  7: ";

class EventLogTest : public TMonitorTest {
 protected:
  void SetUp() override {
    TMonitorTest::SetUp();
    SetClock([this] { return Now; });
    Start();
  }

  QString LastWindowLine() const { return Window->Memo->toPlainText().split('\n').last(); }

  TLocalTime Now = FixedTime;
};

struct TTextCase {
  const char* Name;
  std::string Message;
  std::string Written;              // the message as the event file holds it
  const char16_t* Shown = nullptr;  // as the window shows it, when it differs from Written
};

const TTextCase TextCases[] = {
    {"empty", "", ""},
    {"255 kept whole", std::string(255, 'a'), std::string(255, 'a')},
    {"256 loses the last", std::string(255, 'a') + "b", std::string(255, 'a')},
    {"control bytes escaped", std::string("a\nb\r\x7F\x01\x1F\tc", 9),
     "a\\x0Ab\\x0D\\x7F\\x01\\x1F\\x09c"},
    {"cut before escaping", std::string(254, 'a') + "\nb", std::string(254, 'a') + "\\x0A"},
    {"NUL escaped", std::string("x\0y", 3), "x\\x00y"},
    {"other bytes unchanged", "Topic= t Payload= caf\xC3\xA9 \xFF ~",
     "Topic= t Payload= caf\xC3\xA9 \xFF ~", u"Topic= t Payload= caf\u00E9 \uFFFD ~"},
};

TEST_F(EventLogTest, LinesAreCutEscapedAndStampedInFileAndWindow) {
  for (const TTextCase& Case : TextCases) {
    SCOPED_TRACE(Case.Name);
    LogEvent(Case.Message);
    EXPECT_EQ(FileLines(EventFileName).back(), FileStamp + Case.Written);
    const QString Shown =
        Case.Shown ? QString::fromUtf16(Case.Shown) : QString::fromLatin1(Case.Written);
    EXPECT_EQ(LastWindowLine(), WindowStamp + Shown);
    EXPECT_TRUE(Window->Memo->textCursor().atEnd());
  }
  // One event, one line: nothing a message held has split a line.
  EXPECT_EQ(FileLines(EventFileName).size(), 2 + std::size(TextCases));
}

TEST_F(EventLogTest, FileIsCreatedByTheFirstLineThenAppended) {
  EXPECT_EQ(EventFileName, "21-10-03_1405.event");
  EXPECT_EQ(Window->TbxLogFileName->text(), "21-10-03_1405");
  std::filesystem::remove(EventFileName);

  LogEvent("one");
  LogEvent("two");
  EXPECT_EQ(EventFileMessages(), (std::vector<std::string>{"one", "two"}));

  // A file moved away between two lines is simply created again.
  std::filesystem::remove(EventFileName);
  LogEvent("three");
  EXPECT_EQ(EventFileMessages(), (std::vector<std::string>{"three"}));
}

TEST_F(EventLogTest, NewLogFileNamesButCreatesNothing) {
  std::filesystem::remove(EventFileName);
  NewLogFile();
  EXPECT_FALSE(std::filesystem::exists(EventFileName));

  // Twice within one minute: the same name, lines keep going to the same file.
  LogEvent("before");
  Now.Second = 59;
  NewLogFile();
  LogEvent("after");
  EXPECT_EQ(EventFileMessages(), (std::vector<std::string>{"before", "after"}));

  // Past midnight the lines still go to the file named last.
  Now = {2021, 10, 3, 23, 59, 59, 999};
  NewLogFile();
  Now = {2021, 10, 4, 0, 0, 0, 0};
  LogEvent("midnight");
  EXPECT_EQ(EventFileName, "21-10-03_2359.event");
  EXPECT_EQ(FileLines(EventFileName),
            (std::vector<std::string>{"21-10-04_00:00:00~  0  midnight"}));

  NewLogFile();
  EXPECT_EQ(EventFileName, "21-10-04_0000.event");
  EXPECT_EQ(Window->TbxLogFileName->text(), "21-10-04_0000");
  EXPECT_EQ(FileLines("21-10-03_1405.event").size(), 2u) << "an earlier file is left as it was";
}

TEST_F(EventLogTest, UnwritableFileRaisesAndLoggingResumesOnceWritable) {
  std::filesystem::remove(EventFileName);
  std::filesystem::create_directory(EventFileName);
  const QString WindowBefore = Window->Memo->toPlainText();

  EXPECT_THROW(LogEvent("lost"), EInOutError);
  EXPECT_EQ(Window->Memo->toPlainText(), WindowBefore) << "no window line without its file line";
  EXPECT_EQ(EventFileName, "21-10-03_1405.event");

  std::filesystem::remove(EventFileName);
  LogEvent("back");
  EXPECT_EQ(EventFileMessages(), (std::vector<std::string>{"back"}));
  EXPECT_EQ(LastWindowLine(), WindowStamp + "back");
}

// The event file on a small tmpfs of its own, which the test fills up: a real full disk, not a
// simulated one. Mounting needs root, as the test command runs; elsewhere the test is skipped.
// The tmpfs is mounted in a mount namespace of the test's thread, so that no other process sees
// it and a test that crashes leaves nothing mounted.
class EventLogFullDiskTest : public TMonitorTest {
 protected:
  void SetUp() override {
    TMonitorTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "not root: a full disk needs a tmpfs mounted by the test";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot mount privately for a full disk: " << std::strerror(errno);
    MountPoint = std::filesystem::current_path() / "disk";
    std::filesystem::create_directory(MountPoint);
    if (::mount("tarvisk-test", MountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs for a full disk: " << std::strerror(errno);
    }
    std::filesystem::current_path(MountPoint);
    SetClock([] { return FixedTime; });
    Start();
  }

  void TearDown() override {
    // Leaves the working directory first, so that nothing holds the mount.
    TMonitorTest::TearDown();
    if (MountPoint.empty()) return;
    if (::umount2(MountPoint.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
      ADD_FAILURE() << "umount " << MountPoint << ": " << std::strerror(errno);
    std::error_code Ignored;
    std::filesystem::remove_all(MountPoint.parent_path(), Ignored);
  }

  // Takes every free block of the file system, in a file of its own.
  static void FillDisk() {
    const int Filler = ::open("filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(Filler, 0) << std::strerror(errno);
    const std::string Block(4096, 'f');
    for (int I = 0; I < 1000; ++I) {
      if (::write(Filler, Block.data(), Block.size()) != static_cast<ssize_t>(Block.size())) break;
    }
    const bool Full = ::write(Filler, "f", 1) == -1 && errno == ENOSPC;
    ::close(Filler);
    ASSERT_TRUE(Full) << "the tmpfs did not fill";
  }

  std::filesystem::path MountPoint;
};

TEST_F(EventLogFullDiskTest, ALineCutShortByAFullDiskIsTakenBackAndTheNextStartsItsOwnLine) {
  FillDisk();
  // The event file grows into the room left in its last block, line by line, until a line no
  // longer fits: the disk fills in the middle of that line.
  const std::string Message(200, 'm');
  std::string Before;
  QString WindowBefore;
  bool Failed = false;
  for (int I = 0; I < 100 && !Failed; ++I) {
    Before = FileContent(EventFileName);
    WindowBefore = Window->Memo->toPlainText();
    try {
      LogEvent(Message);
    } catch (const EInOutError& Error) {
      Failed = true;
      EXPECT_NE(std::string(Error.what()).find(EventFileName), std::string::npos) << Error.what();
      EXPECT_NE(std::string(Error.what()).find(std::strerror(ENOSPC)), std::string::npos)
          << Error.what();
    }
  }
  ASSERT_TRUE(Failed) << "the disk never filled";
  ASSERT_NE(Before.size() % 4096, 0u) << "the failed line had no room to start in";
  const std::string After = FileContent(EventFileName);
  EXPECT_TRUE(After.starts_with(Before));
  EXPECT_EQ(After.size(), Before.size())
      << "left of the failed line: " << After.substr(std::min(Before.size(), After.size()));
  EXPECT_EQ(Window->Memo->toPlainText(), WindowBefore) << "no window line without its file line";

  std::filesystem::remove("filler");
  LogEvent("after");
  const auto Lines = FileLines(EventFileName);
  EXPECT_EQ(Lines.back(), FileStamp + "after");
  const std::regex OneEvent(R"(\d\d-\d\d-\d\d_\d\d:\d\d:\d\d~[ \d]{2}\d  .*)");
  for (const std::string& Line : Lines) EXPECT_TRUE(std::regex_match(Line, OneEvent)) << Line;
}

TEST_F(EventLogFullDiskTest, ABlockOfLinesCutShortByAFullDiskIsTakenBack) {
  // More than the whole 64 KiB disk in one block of lines.
  const std::string Before = FileContent(EventFileName);
  TEventFileWriter Lines;
  EXPECT_THROW(
      {
        for (int I = 0; I < 1000; ++I) Lines.Log(std::string(200, 'm'));
        Lines.Close();
      },
      EInOutError);
  EXPECT_EQ(FileContent(EventFileName), Before) << "a part of the block was left";
}

}  // namespace
