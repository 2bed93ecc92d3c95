#include "Mosquitto.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "BrokerProcess.h"

namespace BP = BrokerProcess;

TMosquitto::TMosquitto(std::string Address, int Port, std::string ExtraConfig)
    : TLocalBroker(std::move(Address), Port, "tarvisk-mosquitto"),
      FExtraConfig(std::move(ExtraConfig)) {
  StartOnPickedPort();
}

void TMosquitto::Start() {
  if (FPid > 0) return;
  const std::string Program = BP::FindProgram("mosquitto", "/usr/sbin/mosquitto");
  if (Program.empty())
    throw std::runtime_error(
        "mosquitto not found (neither /usr/sbin/mosquitto nor on PATH): install the Debian package "
        "'mosquitto' (scripts/setup.sh does)");

  // The configuration names the port, which may have been picked again since the last start.
  const std::string ConfigPath = FDir + "/mosquitto.conf";
  std::ofstream Config(ConfigPath, std::ios::trunc);
  Config << "listener " << FPort << " " << FAddress << "\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "connection_messages true\n";
  // Started as root, mosquitto would switch to its own user, and that switch clears the
  // parent-death signal that ends the broker with a crashed test: it stays root here.
  if (::geteuid() == 0) Config << "user root\n";
  Config << FExtraConfig << "\n";
  Config.close();
  if (!Config) throw std::runtime_error("mosquitto fixture: cannot write " + ConfigPath);

  const std::string Log = FDir + "/mosquitto.log";
  std::filesystem::remove(Log);  // a failed start's log must not speak for this one
  BP::TChild Child;
  Child.Argv = {Program, "-c", ConfigPath};
  Child.OutputPath = Log;  // stdout and stderr
  FPid = BP::Spawn(Child);
  BP::AwaitListener(FPid, "mosquitto", FAddress, FPort, std::chrono::seconds(10), Log);
}

std::string TMosquitto::Log() const {
  return BP::ReadFile(FDir + "/mosquitto.log");
}

int MosquittoPub(const TMosquitto& Broker, const std::vector<std::string>& Args) {
  return BP::MosquittoPubTo(Broker.Address(), Broker.Port(), Args);
}

std::unique_ptr<TMosquitto> MosquittoWithOneUser(const std::string& Dir, const std::string& User,
                                                 const std::string& Secret) {
  const std::string File = Dir + "/passwords";
  BP::TChild Passwd;
  Passwd.Argv = {BP::FindProgram("mosquitto_passwd"), "-c", "-b", File, User, Secret};
  int Status = 0;
  if (!BP::WaitChild(BP::Spawn(Passwd), std::chrono::seconds(10), &Status) ||
      BP::ExitCode(Status) != 0)
    throw std::runtime_error("mosquitto_passwd could not write " + File);
  return std::make_unique<TMosquitto>("127.0.0.1", 0,
                                      "allow_anonymous false\npassword_file " + File + "\n");
}

std::unique_ptr<TMosquitto> MosquittoWithListeners(const std::string& Address, std::span<int> Ports,
                                                   const std::function<std::string()>& Listeners) {
  // The plain port is picked again by the broker fixture when another program took it; one of
  // the other ports taken between the pick and the listen means picking them all again.
  constexpr int Attempts = 5;
  for (int Attempt = 1;; ++Attempt) {
    // A port just let go of may be handed out again at once: each listener needs one of its own.
    for (auto Port = Ports.begin(); Port != Ports.end(); ++Port) {
      do {
        *Port = BP::PickFreePort(Address);
      } while (std::find(Ports.begin(), Port, *Port) != Port);
    }
    try {
      auto Broker = std::make_unique<TMosquitto>(Address, 0, Listeners());
      AwaitMosquittoListeners(Address, Ports);
      return Broker;
    } catch (const std::exception& E) {
      if (Attempt >= Attempts || std::string(E.what()).find("in use") == std::string::npos) throw;
    }
  }
}

void AwaitMosquittoListeners(const std::string& Address, std::span<const int> Ports) {
  // The plain listener answers first; the others are opened in the same start-up.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const int Port : Ports) {
    while (!BP::CanConnect(Address, Port)) {
      if (std::chrono::steady_clock::now() > Deadline)
        throw std::runtime_error("mosquitto: no listener on port " + std::to_string(Port));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
