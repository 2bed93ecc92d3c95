#include "LocalBroker.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "BrokerProcess.h"

namespace {

using namespace std::chrono_literals;
namespace BP = BrokerProcess;

}  // namespace

TLocalBroker::TLocalBroker(std::string Address, int Port, const std::string& DirPrefix)
    : FAddress(std::move(Address)),
      FPort(Port),
      FDir(BP::MakeTempDir(DirPrefix)),
      FAutoPort(Port == 0) {}

TLocalBroker::~TLocalBroker() {
  BP::Stop(FPid, 5s);
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

void TLocalBroker::Kill() {
  if (FPid <= 0) return;
  BP::Kill(FPid, 10s);
  FPid = -1;
}

void TLocalBroker::Stop() {
  if (FPid <= 0) return;
  BP::Stop(FPid, 10s);
  FPid = -1;
}

void TLocalBroker::StartOnPickedPort() {
  constexpr int Attempts = 5;
  for (int Attempt = 1;; ++Attempt) {
    if (FAutoPort) FPort = BP::PickFreePort(FAddress);
    try {
      Start();
      return;
    } catch (const std::exception& E) {
      // The failure carries the program's log, where a taken port reads "address already in use".
      const bool PortTaken = std::string(E.what()).find("in use") != std::string::npos;
      // A subclass's constructor that throws still ends this part: the folder goes with it.
      if (!FAutoPort || !PortTaken || Attempt >= Attempts) throw;
      std::cerr << "broker fixture: retrying on another port after: " << E.what() << "\n";
    }
  }
}
