// tarvisk-pub [--cafile FILE] [--protocol 3.1|3.1.1] URL TOPIC
// tarvisk-pub HOST PORT TOPIC
// Connects to the MQTT broker at URL (mqtt://[user@]host[:port] or mqtts://..., with the
// parameters cafile, cert, key, protocol and id if wanted: CommandLine.h), or at HOST:PORT,
// and publishes each line of standard input, without its line end, on TOPIC. At the end of the
// input it disconnects (exit 0); exit 1 when the broker refuses or is not reached, a publication
// cannot be sent, or the connection ends, with the reason on standard error. The password comes
// from TARVISK_PASSWORD (CommandLine.h).
//
// Its main loop is an event loop of its own: poll() waits for input and for the client at once,
// and the main-thread wake hook makes an eventfd readable whenever the client has something for
// the main thread. The keep-alive is on, so a quiet input keeps its connection.
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CommandLine.h"

using namespace Tarvisk;

namespace {

// Publishes every whole line in Pending and keeps the unfinished rest.
bool PublishLines(TMQTTClient& Client, const std::string& Topic, std::string& Pending) {
  for (size_t End; (End = Pending.find('\n')) != std::string::npos; Pending.erase(0, End + 1)) {
    if (!Client.Publish(Topic, Pending.substr(0, End))) return false;
  }
  return true;
}

// Publishes the input until its end; false when a publication could not be sent or the
// connection ended.
bool PublishInput(TMQTTClient& Client, const std::string& Topic, int Wake) {
  std::string Pending;
  pollfd Watched[] = {{STDIN_FILENO, POLLIN, 0}, {Wake, POLLIN, 0}};
  for (;;) {
    if (::poll(Watched, 2, -1) < 0) return false;
    if (Watched[1].revents) {
      uint64_t Count = 0;
      // Read before serving: whatever comes after this read wakes the loop again.
      [[maybe_unused]] const auto Read = ::read(Wake, &Count, sizeof Count);
      MainThread::CheckSynchronize();
      while (Client.NextAck()) {
      }
      if (!Client.ReaderRunning()) {
        Example::ReportEnd("tarvisk-pub", Client);
        return false;
      }
    }
    if (Watched[0].revents) {
      char Buffer[4096];
      const ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
      if (Got <= 0) {
        // The end of the input; an unfinished last line is published too.
        if (!Pending.empty()) Pending += '\n';
        return PublishLines(Client, Topic, Pending);
      }
      Pending.append(Buffer, static_cast<size_t>(Got));
      if (!PublishLines(Client, Topic, Pending)) return false;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string Topic;
  auto Options = Example::ParseCommandLine("tarvisk-pub", "TOPIC", argc, argv, Topic);
  if (!Options) return 2;
  const int Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Wake < 0) {
    std::perror("tarvisk-pub: eventfd");
    return 1;
  }
  // Called on the client's threads: cheap and thread-safe, one write.
  MainThread::SetWakeHook([Wake] {
    const uint64_t One = 1;
    [[maybe_unused]] const auto Written = ::write(Wake, &One, sizeof One);
  });

  int ExitCode = 1;
  {
    TMQTTClient Client(std::move(*Options));
    Client.Connect();

    // Until the CONNACK is queued, or the receive thread has ended: a refusal ends it at once,
    // an attempt that reaches no broker at the connect limit (10 s).
    std::unique_ptr<TMQTTMessageAck> Ack;
    MainThread::ServeUntil(
        [&] { return (Ack = Client.NextAck()) != nullptr || !Client.ReaderRunning(); },
        std::chrono::minutes(1));
    if (!Client.Connected()) {
      MainThread::ServeUntil([&] { return !Client.ReaderRunning(); }, std::chrono::seconds(5));
      Example::ReportEnd("tarvisk-pub", Client);
    } else if (!PublishInput(Client, Topic, Wake)) {
      std::fprintf(stderr, "tarvisk-pub: could not publish on %s\n", Topic.c_str());
    } else if (Client.Disconnect()) {
      ExitCode = 0;
    }
  }  // the client's destructor ends its receive thread
  MainThread::SetWakeHook(nullptr);
  ::close(Wake);
  return ExitCode;
}
