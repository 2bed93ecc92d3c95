#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "MQTTReadThread.h"
#include "u_main.h"

class QMessageBox;

// A fresh temporary directory made the working directory for one test, removed afterwards.
class TWorkingDirectory {
 public:
  TWorkingDirectory();
  ~TWorkingDirectory();
  TWorkingDirectory(const TWorkingDirectory&) = delete;
  TWorkingDirectory& operator=(const TWorkingDirectory&) = delete;

 private:
  std::string FPrevious;
  std::string FPath;
};

// One monitor in its own working directory: the unit variables as at program start, the clock
// the system's, the window created by Start (a test may prepare files first) with its timer
// stopped, so that a test drives the ticks itself.
//
// Every receive thread a test starts through Connect or Tick is awaited at the end, since a
// released thread still needs the main thread to serve its end notification.
class TMonitorTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Start();
  void PressConnect();
  void Tick();

  // The window's lines and the event file's lines, without their time stamps.
  static QStringList MemoMessages();
  static std::vector<std::string> EventFileMessages();
  static std::vector<std::string> FileLines(const std::string& FileName);
  static std::string FileContent(const std::string& FileName);
  static void WriteFile(const std::string& FileName, const std::string& Content);
  static std::vector<QMessageBox*> VisibleErrorDialogs();

  std::unique_ptr<TFrmMain> Window;

 private:
  void NoteReceiveThread();

  std::unique_ptr<TWorkingDirectory> FDirectory;
  std::vector<std::shared_ptr<const Tarvisk::TThreadEnd>> FThreadEnds;
};
