#include <sys/eventfd.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "MainThread.h"
#include "u_main.h"

using namespace Tarvisk;

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);

  // An ending receive thread waits on the main thread's call queue for its end notification:
  // the Qt loop serves the queue as soon as a call is queued. The wake hook runs on worker
  // threads and only adds to an eventfd that the loop watches: one system call, no object handed
  // from thread to thread, and wakes that come while one is pending are served together.
  const int Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Wake < 0) {
    std::perror("tarvisk: eventfd");
    return EXIT_FAILURE;
  }
  QSocketNotifier WakeNotifier(Wake, QSocketNotifier::Read);
  QObject::connect(&WakeNotifier, &QSocketNotifier::activated, [Wake] {
    uint64_t Pending = 0;
    // Read before serving: a call queued after this read wakes the loop again.
    if (::read(Wake, &Pending, sizeof Pending) == sizeof Pending) MainThread::CheckSynchronize();
  });
  MainThread::SetWakeHook([Wake] {
    const uint64_t One = 1;
    // Only a counter at its limit refuses, and then a wake is pending anyway.
    [[maybe_unused]] const auto Written = ::write(Wake, &One, sizeof One);
  });

  auto* Window = new TFrmMain;
  Window->show();
  const int ExitCode = QApplication::exec();

  // A receive thread may still be running and would meet half-destroyed objects in the normal
  // shutdown. Files are closed after every operation, so only the standard streams need flushing.
  std::fflush(nullptr);
  std::_Exit(ExitCode);
}
