#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "MainThread.h"
#include "u_main.h"

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  // An ending receive thread waits on the main thread's call queue for its end notification:
  // the Qt loop serves the queue as soon as a call is queued. The hook runs on worker threads.
  MainThread::SetWakeHook([App = &Application] {
    QMetaObject::invokeMethod(
        App, [] { MainThread::CheckSynchronize(); }, Qt::QueuedConnection);
  });

  auto* Window = new TFrmMain;
  Window->show();
  const int ExitCode = QApplication::exec();

  // A receive thread may still be running and would meet half-destroyed objects in the normal
  // shutdown. Files are closed after every operation, so only the standard streams need flushing.
  std::fflush(nullptr);
  std::_Exit(ExitCode);
}
