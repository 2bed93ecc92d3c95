#include "Aedes.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "BrokerProcess.h"

namespace {

using namespace std::chrono_literals;
namespace BP = BrokerProcess;

constexpr auto StartLimit = 20s;

}  // namespace

TAedes::TAedes(std::string Address, int Port, std::vector<std::string> Options)
    : FAddress(std::move(Address)), FPort(Port), FOptions(std::move(Options)) {
  FDir = BP::MakeTempDir("tarvisk-aedes");
  const bool AutoPort = FPort == 0;
  for (int Attempt = 1;; ++Attempt) {
    if (AutoPort) FPort = BP::PickFreePort(FAddress);
    try {
      Start();
      return;
    } catch (const std::exception&) {
      // Exit code 3: the port was taken between the pick and the listen.
      if (!AutoPort || Attempt >= 5 ||
          BP::ReadFile(FDir + "/aedes.log").find("EADDRINUSE") == std::string::npos) {
        std::error_code Ec;
        std::filesystem::remove_all(FDir, Ec);
        throw;
      }
    }
  }
}

TAedes::~TAedes() {
  BP::Stop(FPid, 5000ms);
  FPid = -1;
  std::error_code Ec;
  std::filesystem::remove_all(FDir, Ec);
}

void TAedes::Kill() {
  if (FPid <= 0) return;
  BP::Kill(FPid, 10000ms);
  FPid = -1;
}

void TAedes::Start() {
  if (FPid > 0) return;
  const std::string Node = BP::FindProgram("node", "/usr/bin/node");
  if (Node.empty())
    throw std::runtime_error("node not found: install Node.js (scripts/setup.sh does)");
  const std::string Script = TARVISK_AEDES_SCRIPT;
  const auto Module =
      std::filesystem::path(Script).parent_path() / "node_modules" / "aedes" / "package.json";
  if (!std::filesystem::exists(Module))
    throw std::runtime_error("aedes is not installed in " +
                             Module.parent_path().parent_path().string() +
                             ": run scripts/setup.sh (it runs npm ci in tests/support)");
  const std::string Log = FDir + "/aedes.log";
  std::error_code Ec;
  std::filesystem::remove(Log, Ec);
  BP::TChild Child;
  Child.Argv = {Node, Script, FAddress, std::to_string(FPort)};
  Child.Argv.insert(Child.Argv.end(), FOptions.begin(), FOptions.end());
  Child.OutputPath = Log;
  FPid = BP::Spawn(Child);

  BP::AwaitListener(FPid, "aedes", FAddress, FPort, StartLimit, Log);
}
