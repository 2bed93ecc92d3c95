/*
 * Runs an aedes MQTT broker as a node child process: it checks that node and the aedes package are
 * present, spawns the script with its output going to a log, then waits for the listener.
 */
#include "Aedes.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "BrokerProcess.h"

namespace BP = BrokerProcess;

TAedes::TAedes(std::string Address, int Port, std::vector<std::string> Options)
    : TLocalBroker(std::move(Address), Port, "tarvisk-aedes"), FOptions(std::move(Options)) {
  StartOnPickedPort();
}

void TAedes::Start() {
  // With a positive FPid a repeated call does nothing, so the pid of the first child is not
  // overwritten.
  if (FPid > 0) return;
  const std::string Node = BP::FindProgram("node", "/usr/bin/node");
  if (Node.empty())
    throw std::runtime_error("node not found: install Node.js (scripts/setup.sh does)");
  const std::string Script = TARVISK_AEDES_SCRIPT;
  // Looked up beside the script: /x/run.js needs /x/node_modules/aedes/package.json.
  const auto Module =
      std::filesystem::path(Script).parent_path() / "node_modules" / "aedes" / "package.json";
  if (!std::filesystem::exists(Module))
    throw std::runtime_error("aedes is not installed in " +
                             Module.parent_path().parent_path().string() +
                             ": run scripts/setup.sh (it runs npm ci in tests/support)");
  const std::string Log = FDir + "/aedes.log";
  std::filesystem::remove(Log);  // a failed start's log must not speak for this one
  BP::TChild Child;
  Child.Argv = {Node, Script, FAddress, std::to_string(FPort)};
  // The options come after address and port, so the script gets them from its third argument on.
  Child.Argv.insert(Child.Argv.end(), FOptions.begin(), FOptions.end());
  Child.OutputPath = Log;
  FPid = BP::Spawn(Child);
  BP::AwaitListener(FPid, "aedes", FAddress, FPort, std::chrono::seconds(20), Log);
}
