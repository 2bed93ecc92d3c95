// tarvisk-pub HOST PORT TOPIC
// Connects to the MQTT broker at HOST:PORT and publishes each line of standard input, without
// its line end, on TOPIC. At the end of the input it disconnects (exit 0); exit 1 when the
// broker refuses or does not answer, a publication cannot be sent, or the connection ends.
//
// Its main loop is an event loop of its own: poll() waits for input and for the client at once,
// and the main-thread wake hook makes an eventfd readable whenever the client has something for
// the main thread. The keep-alive is on, so a quiet input keeps its connection.
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace Tarvisk;

namespace {

bool ParsePort(std::string_view Text, int32_t& Port) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
  return Error == std::errc() && End == Text.data() + Text.size() && Port > 0 && Port <= 65535;
}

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
        std::fprintf(stderr, "tarvisk-pub: the connection ended\n");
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
  int32_t Port = 0;
  if (argc != 4 || !ParsePort(argv[2], Port)) {
    std::fprintf(stderr, "usage: %s HOST PORT TOPIC\n", argv[0]);
    return 2;
  }
  const std::string Topic = argv[3];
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
    TMQTTClient Client(argv[1], Port);
    // Unique per program: the broker closes the older of two connections with one identifier.
    Client.ClientId = "tarvisk-pub-" + std::to_string(::getpid());
    Client.PingWhenIdle = true;
    Client.Connect();

    // ServeUntil returns as soon as the acknowledgement is queued, or after 10 s.
    std::unique_ptr<TMQTTMessageAck> Ack;
    MainThread::ServeUntil([&] { return (Ack = Client.NextAck()) != nullptr; },
                           std::chrono::seconds(10));
    if (!Ack || Ack->MessageType != TMQTTMessageType::CONNACK || Ack->ReturnCode != 0) {
      std::fprintf(stderr, "tarvisk-pub: %s:%d did not accept the connection\n", argv[1],
                   static_cast<int>(Port));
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
