#pragma once

#include <string>

namespace Tarvisk {

// How a connection uses TLS. Off by default; when on, the peer's certificate chain and its name
// are verified unless InsecureSkipVerify says otherwise. No TLS library type appears here.
struct TTLSSettings {
  bool Enabled = false;
  // PEM file of the authorities to trust; empty: the system's store (OpenSSL's default paths,
  // so SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string CAFile;
  // A client certificate and its key, both PEM, for a broker that asks for one; both or neither.
  std::string CertFile;
  std::string KeyFile;
  // The name the certificate must carry when it is not the host connected to (a broker reached
  // by an address or an alias); a DNS name or an IP address.
  std::string ExpectedName;
  // Accepts any certificate from anyone: the connection is encrypted but not authenticated.
  bool InsecureSkipVerify = false;
};

}  // namespace Tarvisk
