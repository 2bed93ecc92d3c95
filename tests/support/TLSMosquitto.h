#pragma once

#include <memory>
#include <string>

#include "Mosquitto.h"
#include "TestCertificates.h"

// A real mosquitto with TLS listeners, for the tests of TLS connections: its plain listener
// (Broker().Port()) and one TLS listener for each kind of server certificate, all on Address, at
// ports picked at start. One user with a password (UserName, Password), anonymous clients
// allowed. The certificates come from the caller and must outlive the broker.
class TTLSMosquitto {
 public:
  enum TListener { VERIFIED, OTHER_HOST, EXPIRED, UNKNOWN_CA, CLIENT_CERTIFICATE, LISTENERS };
  static constexpr const char* UserName = "tarvisk-user";
  static constexpr const char* Password = "tarvisk-secret";

  explicit TTLSMosquitto(const TTestCertificates& Certificates,
                         const std::string& Address = "127.0.0.1");

  TMosquitto& Broker() { return *FBroker; }
  const std::string& Address() const { return FBroker->Address(); }
  // VERIFIED: the test authority's certificate for 127.0.0.1 and localhost; OTHER_HOST: one for
  // other.example; EXPIRED: an expired one; UNKNOWN_CA: one by an authority nobody trusts;
  // CLIENT_CERTIFICATE: VERIFIED, and the client must show a certificate by the test authority.
  int TLSPort(TListener Listener) const { return FPorts[Listener]; }
  // After Broker().Start() following a Kill: waits until every TLS listener answers.
  void AwaitTLSListeners() const;

 private:
  int FPorts[LISTENERS] = {};
  std::unique_ptr<TMosquitto> FBroker;
};
