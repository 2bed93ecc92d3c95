#pragma once

#include <string>

// Certificates made for a test with the openssl command (Debian package openssl), in a fresh
// folder removed when the object goes: a test authority, and server certificates that differ in
// one fault each. Every server certificate names 127.0.0.1 (an IP SAN) and localhost unless said
// otherwise. EC P-256 keys: made in milliseconds.
class TTestCertificates {
 public:
  struct TPair {
    std::string Cert;
    std::string Key;
  };

  // Throws std::runtime_error with openssl's output when a step fails.
  TTestCertificates();
  ~TTestCertificates();
  TTestCertificates(const TTestCertificates&) = delete;
  TTestCertificates& operator=(const TTestCertificates&) = delete;

  // The folder that holds them, removed with them: room for a fixture's other files.
  const std::string& Folder() const { return FDir; }
  // The test authority's certificate, the file a client trusts.
  const std::string& CAFile() const { return FCAFile; }
  // By the test authority, valid now.
  const TPair& Server() const { return FServer; }
  // By the test authority, for the name other.example only.
  const TPair& OtherHost() const { return FOtherHost; }
  // By the test authority, valid for one day in 2020.
  const TPair& Expired() const { return FExpired; }
  // By an authority that no client trusts.
  const TPair& UnknownCA() const { return FUnknownCA; }
  // A client certificate by the test authority (for a broker that asks for one).
  const TPair& Client() const { return FClient; }

 private:
  std::string FDir;
  std::string FCAFile;
  TPair FServer;
  TPair FOtherHost;
  TPair FExpired;
  TPair FUnknownCA;
  TPair FClient;
};
