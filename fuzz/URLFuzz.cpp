// Arbitrary text through the broker URL parser: whatever it accepts holds no control character
// in any part, names a port, a host a DNS name can be, parameters that fit together, and for a
// WebSocket a path that cannot split the upgrade request (no space or control byte, raw or
// escaped, and only well-formed escapes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "MQTTOptions.h"

namespace {

bool Clean(std::string_view Part) {
  for (const char C : Part) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return false;
  }
  return true;
}

void Check(bool Holds) {
  if (!Holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace Tarvisk;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::string_view Authority = BrokerURLAuthority(Text);
  Check(Authority.data() >= Text.data() &&
        Authority.data() + Authority.size() <= Text.data() + Text.size());
  const auto Parsed = ParseBrokerURL(Text);
  if (const auto* Wrong = std::get_if<std::string>(&Parsed)) {
    Check(!Wrong->empty());
    return 0;
  }
  const TBrokerURL& URL = std::get<TBrokerURL>(Parsed);
  Check(!URL.Host.empty() && URL.Host.size() <= 253 && Clean(URL.Host));
  Check(URL.Port >= 1 && URL.Port <= 65535);
  if (URL.UserName) Check(!URL.UserName->empty() && Clean(*URL.UserName));
  Check(Authority.find(':') == std::string_view::npos ||
        Authority.rfind('@') == std::string_view::npos ||
        Authority.find(':') > Authority.rfind('@'));
  Check(URL.CertFile.empty() == URL.KeyFile.empty());
  Check(URL.TLS || (URL.CAFile.empty() && URL.CertFile.empty()));
  for (const std::string* Path : {&URL.CAFile, &URL.CertFile, &URL.KeyFile})
    Check(Path->empty() || (Path->front() == '/' && Clean(*Path)));
  if (URL.Transport == TMQTTTransport::WebSocket) {
    Check(!URL.Path.empty() && URL.Path.front() == '/' && Clean(URL.Path));
    Check(URL.Path.find_first_of(" ?#") == std::string::npos);
    for (size_t I = URL.Path.find('%'); I != std::string::npos; I = URL.Path.find('%', I + 1)) {
      Check(I + 2 < URL.Path.size());
      const auto Escaped =
          static_cast<unsigned char>(std::strtoul(URL.Path.substr(I + 1, 2).c_str(), nullptr, 16));
      Check(Escaped > 0x20 && Escaped != 0x7F);
    }
    Check(!WebSocketPathProblem(URL.Path));
  }
  if (URL.ClientId) Check(!URL.ClientId->empty() && Clean(*URL.ClientId));
  for (const std::string& Filter : URL.Topics) {
    Check(!Filter.empty() && Clean(Filter));
    const size_t Hash = Filter.find('#');
    Check(Hash == std::string::npos ||
          (Hash + 1 == Filter.size() && (Hash == 0 || Filter[Hash - 1] == '/')));
  }
  return 0;
}
