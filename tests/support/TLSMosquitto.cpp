#include "TLSMosquitto.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "BrokerProcess.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;

// A password file for one user, made with mosquitto_passwd (package mosquitto).
std::string PasswordFile(const std::string& Dir) {
  const std::string Program = BP::FindProgram("mosquitto_passwd", "/usr/bin/mosquitto_passwd");
  if (Program.empty()) throw std::runtime_error("mosquitto_passwd not found: install mosquitto");
  std::string Path = Dir + "/passwords";
  BP::TChild Child;
  Child.Argv = {Program, "-c", "-b", Path, TTLSMosquitto::UserName, TTLSMosquitto::Password};
  Child.OutputPath = Dir + "/mosquitto_passwd.log";
  int Status = 0;
  if (!BP::WaitChild(BP::Spawn(Child), 30s, &Status) || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0)
    throw std::runtime_error("mosquitto_passwd failed: " + BP::ReadFile(Child.OutputPath));
  return Path;
}

std::string Listener(int Port, const std::string& Address, const TTestCertificates::TPair& Pair) {
  return "listener " + std::to_string(Port) + " " + Address + "\ncertfile " + Pair.Cert +
         "\nkeyfile " + Pair.Key + "\n";
}

}  // namespace

TTLSMosquitto::TTLSMosquitto(const TTestCertificates& Certificates, const std::string& Address) {
  const std::string& Dir = Certificates.Folder();
  const std::string Passwords = PasswordFile(Dir);
  // The plain port is picked again by the broker fixture when another program took it; one of
  // the TLS ports taken between the pick and the listen means picking them all again.
  constexpr int Attempts = 5;
  for (int Attempt = 1;; ++Attempt) {
    // A port just let go of may be handed out again at once: each listener needs one of its own.
    for (size_t I = 0; I < LISTENERS; ++I) {
      do {
        FPorts[I] = BP::PickFreePort(Address);
      } while (std::find(FPorts, FPorts + I, FPorts[I]) != FPorts + I);
    }
    std::string Config = "password_file " + Passwords + "\n";
    Config += Listener(FPorts[VERIFIED], Address, Certificates.Server());
    Config += Listener(FPorts[OTHER_HOST], Address, Certificates.OtherHost());
    Config += Listener(FPorts[EXPIRED], Address, Certificates.Expired());
    Config += Listener(FPorts[UNKNOWN_CA], Address, Certificates.UnknownCA());
    Config += Listener(FPorts[CLIENT_CERTIFICATE], Address, Certificates.Server()) + "cafile " +
              Certificates.CAFile() + "\nrequire_certificate true\n";
    try {
      FBroker = std::make_unique<TMosquitto>(Address, 0, Config);
      break;
    } catch (const std::exception& E) {
      if (Attempt >= Attempts || std::string(E.what()).find("in use") == std::string::npos) throw;
    }
  }
  AwaitTLSListeners();
}

void TTLSMosquitto::AwaitTLSListeners() const {
  // The plain listener answers first; the TLS ones are opened in the same start-up.
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  for (const int Port : FPorts) {
    while (!BP::CanConnect(Address(), Port)) {
      if (std::chrono::steady_clock::now() > Deadline)
        throw std::runtime_error("mosquitto: no TLS listener on port " + std::to_string(Port));
      std::this_thread::sleep_for(10ms);
    }
  }
}
