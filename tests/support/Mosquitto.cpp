#include "Mosquitto.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "BrokerProcess.h"

namespace {

namespace BP = BrokerProcess;

constexpr auto StartLimit = std::chrono::seconds(10);
constexpr auto StopLimit = std::chrono::seconds(5);

}  // namespace

TMosquitto::TMosquitto(std::string Address, int Port, std::string ExtraConfig)
    : FAddress(std::move(Address)), FPort(Port) {
  FDir = BP::MakeTempDir("tarvisk-mosquitto");

  std::error_code Ec;
  const bool AutoPort = FPort == 0;
  constexpr int Attempts = 5;
  for (int Attempt = 1;; ++Attempt) {
    // The port may be taken again before mosquitto listens on it: mosquitto then fails to start
    // and another port is tried.
    if (AutoPort) FPort = BP::PickFreePort(FAddress);
    std::filesystem::remove(FDir + "/mosquitto.log", Ec);
    std::ofstream Config(FDir + "/mosquitto.conf", std::ios::trunc);
    Config << "listener " << FPort << " " << FAddress << "\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << "connection_messages true\n";
    // Started as root, mosquitto would switch to its own user, and that switch clears the
    // parent-death signal that ends the broker with a crashed test: it stays root here.
    if (::geteuid() == 0) Config << "user root\n";
    Config << ExtraConfig << "\n";
    Config.close();
    if (!Config) {
      std::filesystem::remove_all(FDir, Ec);
      throw std::runtime_error("mosquitto fixture: cannot write " + FDir + "/mosquitto.conf");
    }
    try {
      Start();
      return;
    } catch (const std::exception& E) {
      const bool PortTaken = std::string(E.what()).find("in use") != std::string::npos;
      if (!AutoPort || !PortTaken || Attempt >= Attempts) {
        std::filesystem::remove_all(FDir, Ec);
        throw;
      }
      std::cerr << "mosquitto fixture: retrying on another port after: " << E.what() << "\n";
    }
  }
}

TMosquitto::~TMosquitto() {
  BP::Stop(FPid, StopLimit);
  FPid = -1;
  std::error_code Ec;
  if (!FDir.empty()) std::filesystem::remove_all(FDir, Ec);
}

void TMosquitto::Kill() {
  if (FPid <= 0) return;
  BP::Kill(FPid, StopLimit);
  FPid = -1;
}

void TMosquitto::Start() {
  if (FPid > 0) return;
  const std::string Program = BP::FindProgram("mosquitto", "/usr/sbin/mosquitto");
  if (Program.empty())
    throw std::runtime_error(
        "mosquitto not found (neither /usr/sbin/mosquitto nor on PATH): install the Debian package "
        "'mosquitto' (scripts/setup.sh does)");
  const std::string Log = FDir + "/mosquitto.log";
  BP::TChild Child;
  Child.Argv = {Program, "-c", FDir + "/mosquitto.conf"};
  Child.OutputPath = Log;  // stdout and stderr
  FPid = BP::Spawn(Child);

  BP::AwaitListener(FPid, "mosquitto", FAddress, FPort, StartLimit, Log);
}

int MosquittoPub(const TMosquitto& Broker, const std::vector<std::string>& Args) {
  return BP::MosquittoPubTo(Broker.Address(), Broker.Port(), Args);
}
