/*
 * Sets up a mosquitto whose TLS listeners differ in the certificate they show. The constructor
 * first makes the password file, then gives MosquittoWithListeners a callback that writes the
 * configuration from FPorts and the certificate pairs. The TListener value is the index into
 * FPorts throughout, so a port and its certificate stay matched.
 */
#include "TLSMosquitto.h"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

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
  // Status is looked at only once WaitChild has reported the end of the child; before that it
  // holds nothing of the child's.
  if (!BP::WaitChild(BP::Spawn(Child), 30s, &Status) || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0)
    throw std::runtime_error("mosquitto_passwd failed: " + BP::ReadFile(Child.OutputPath));
  return Path;
}

// The certificate lines must follow their listener line, since mosquitto applies them to the
// listener named last.
std::string Listener(int Port, const std::string& Address, const TTestCertificates::TPair& Pair) {
  return "listener " + std::to_string(Port) + " " + Address + "\ncertfile " + Pair.Cert +
         "\nkeyfile " + Pair.Key + "\n";
}

}  // namespace

TTLSMosquitto::TTLSMosquitto(const TTestCertificates& Certificates, const std::string& Address) {
  const std::string Passwords = PasswordFile(Certificates.Folder());
  // The callback captures by reference and reads FPorts when it is called, not when it is made, so
  // it writes the port numbers held at that moment.
  FBroker = MosquittoWithListeners(Address, FPorts, [&] {
    std::string Config = "password_file " + Passwords + "\n";
    Config += Listener(FPorts[VERIFIED], Address, Certificates.Server());
    Config += Listener(FPorts[OTHER_HOST], Address, Certificates.OtherHost());
    Config += Listener(FPorts[EXPIRED], Address, Certificates.Expired());
    Config += Listener(FPorts[UNKNOWN_CA], Address, Certificates.UnknownCA());
    // This listener comes last and its block gains two lines: the authority to check clients
    // against and the demand for a certificate.
    Config += Listener(FPorts[CLIENT_CERTIFICATE], Address, Certificates.Server()) + "cafile " +
              Certificates.CAFile() + "\nrequire_certificate true\n";
    return Config;
  });
}

void TTLSMosquitto::AwaitTLSListeners() const {
  AwaitMosquittoListeners(Address(), FPorts);
}
