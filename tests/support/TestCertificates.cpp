/*
 * Makes a throwaway set of certificates by running the openssl program in a temporary directory.
 * MakeAuthority creates a self-signed authority with its own configuration, and Sign then issues a
 * key and certificate from it, choosing the extensions by section name and the validity by
 * options. Authorities must exist before anything is signed with them. Each openssl run is bounded
 * in time and its output goes to a log that ends up in the exception when it fails. The destructor
 * removes the whole directory.
 */
#include "TestCertificates.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "BrokerProcess.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;

void Write(const std::string& Path, const std::string& Text) {
  std::ofstream File(Path, std::ios::trunc);
  File << Text;
  // Closing first flushes the buffer, so the check below also catches a write that fails only
  // then, as on a full disk.
  File.close();
  if (!File) throw std::runtime_error("test certificates: cannot write " + Path);
}

// Runs openssl with Args in Dir; throws with its output when it fails.
void OpenSSL(const std::string& Dir, std::vector<std::string> Args) {
  const std::string Program = BP::FindProgram("openssl", "/usr/bin/openssl");
  if (Program.empty())
    throw std::runtime_error(
        "openssl not found: install the Debian package 'openssl' "
        "(scripts/setup.sh does)");
  BP::TChild Child;
  // With the program in front, Args[1] is the openssl subcommand, such as req or ca, which the
  // messages below name.
  Args.insert(Args.begin(), Program);
  Child.Argv = Args;
  Child.WorkDir = Dir;
  Child.OutputPath = Dir + "/openssl.log";
  // Clears the log of the run before, so that a failure message cannot quote output of an earlier
  // command.
  std::filesystem::remove(Child.OutputPath);
  const pid_t Pid = BP::Spawn(Child);
  int Status = 0;
  if (!BP::WaitChild(Pid, 30s, &Status)) {
    // A child that overstays its 30 seconds is ended before the throw, so that it does not go on
    // working in a directory about to be removed.
    BP::Kill(Pid, 5s);
    throw std::runtime_error("test certificates: openssl " + Args[1] + " did not finish");
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw std::runtime_error("test certificates: openssl " + Args[1] + " failed (" +
                             BP::DescribeStatus(Status) + "): " + BP::ReadFile(Child.OutputPath));
}

// An authority in Dir/Name: its key, its self-signed certificate and the files `openssl ca`
// keeps. Every certificate it signs takes its extensions from a section of its configuration.
std::string MakeAuthority(const std::string& Dir, const std::string& Name) {
  std::string Home = Dir + "/" + Name;
  std::filesystem::create_directories(Home);
  // openssl ca needs its database and serial files to exist already: an empty index means nothing
  // issued yet, and the serial is a hexadecimal number that openssl raises with each certificate.
  Write(Home + "/index.txt", "");
  Write(Home + "/serial", "1000\n");
  Write(Home + "/ca.cnf",
        "[ca]\ndefault_ca = authority\n"
        "[authority]\n"
        "database = " +
            Home +
            "/index.txt\n"
            "new_certs_dir = " +
            Home +
            "\n"
            "serial = " +
            Home +
            "/serial\n"
            "certificate = " +
            Home +
            "/ca.crt\n"
            "private_key = " +
            Home +
            "/ca.key\n"
            "default_md = sha256\n"
            "policy = anything\n"
            "unique_subject = no\n"
            "[anything]\ncommonName = supplied\n"
            "[server]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
            "[other_host]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
            "subjectAltName = DNS:other.example\n"
            "[client]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n");
  // The key is left unencrypted (-nodes), so no run stops to ask for a passphrase. The relative
  // file names land in Home, which is the working directory here.
  OpenSSL(Home,
          {"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj", "/CN=" + Name});
  return Home;
}

// A key and a certificate signed by the authority at Authority, with the extensions of Section
// and the validity Dates (openssl ca's options).
TTestCertificates::TPair Sign(const std::string& Authority, const std::string& Name,
                              const std::string& Section, const std::vector<std::string>& Dates) {
  // The pair goes beside the authority's folder, not into it: for Dir/unknown-ca the files are
  // Dir/Name.crt and Dir/Name.key. Names must therefore differ across both authorities.
  const std::string Dir = std::filesystem::path(Authority).parent_path();
  TTestCertificates::TPair Pair{Dir + "/" + Name + ".crt", Dir + "/" + Name + ".key"};
  OpenSSL(Dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", Pair.Key, "-out", Name + ".csr", "-subj", "/CN=" + Name});
  // Signing goes through openssl ca because it accepts explicit start and end dates, which the
  // expired certificate needs; -batch keeps it from asking for confirmation.
  std::vector<std::string> Args = {
      "ca",  "-batch",      "-notext", "-config", Authority + "/ca.cnf", "-extensions", Section,
      "-in", Name + ".csr", "-out",    Pair.Cert};
  Args.insert(Args.end(), Dates.begin(), Dates.end());
  OpenSSL(Dir, Args);
  return Pair;
}

}  // namespace

TTestCertificates::TTestCertificates() : FDir(BP::MakeTempDir("tarvisk-certificates")) {
  // A constructor that throws never gets its destructor run, so the directory has to be removed
  // here before the exception goes on.
  try {
    const std::string Authority = MakeAuthority(FDir, "tarvisk-test-ca");
    const std::string Stranger = MakeAuthority(FDir, "unknown-ca");
    const std::vector<std::string> Valid = {"-days", "30"};
    FCAFile = Authority + "/ca.crt";
    FServer = Sign(Authority, "server", "server", Valid);
    FOtherHost = Sign(Authority, "other-host", "other_host", Valid);
    // Valid for a single day in January 2020, and otherwise with the same extensions as the good
    // server certificate, so the dates are what a client has to object to.
    FExpired = Sign(Authority, "expired", "server",
                    {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
    // Carries the same addresses as the good one but is signed by the second authority, whose
    // certificate is not in FCAFile.
    FUnknownCA = Sign(Stranger, "unknown-ca-server", "server", Valid);
    FClient = Sign(Authority, "client", "client", Valid);
  } catch (...) {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
    throw;
  }
}

TTestCertificates::~TTestCertificates() {
  // The overload taking an error code reports failure without throwing, which a destructor must
  // not do.
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}
