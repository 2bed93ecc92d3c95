// Arbitrary bytes as a store's journal: opening it never reads past its bytes, and a journal
// that opens opens again with the same contents (a torn end was cut away the first time, and
// nothing else changed). The journal is a file: each input goes into the same one in a folder of
// this process's own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "MQTTStore.h"

namespace {

void Check(bool Holds) {
  if (!Holds) std::abort();
}

// Made at the first input, removed when the fuzzer exits.
struct TFolder {
  TFolder() {
    std::string Template = (std::filesystem::temp_directory_path() / "fuzz-store-XXXXXX").string();
    Check(::mkdtemp(Template.data()) != nullptr);
    Path = Template;
  }
  ~TFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;
  std::string Path;
};
const std::string& Folder() {
  static const TFolder Made;
  return Made.Path;
}

// What a store held, in one comparable string.
std::string Contents(Tarvisk::TMQTTStore& Store) {
  const auto Held = Store.TakeContents();
  std::string Text =
      std::to_string(Held.NextToken) + "|" + Held.LastMark + "|" + Held.AssignedClientId + "|";
  for (const auto& Out : Held.Publications)
    Text += std::to_string(Out.Token) + "," + std::to_string(Out.QoS) + "," +
            std::to_string(Out.MessageID) + "," + std::to_string(int{Out.Released}) + "," +
            Out.Mark + "," + std::string(Out.Packet.begin(), Out.Packet.end()) + ";";
  for (const uint16_t Id : Held.Incoming) Text += std::to_string(Id) + ";";
  return Text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using Tarvisk::TMQTTStore;
  const std::string Journal = Folder() + "/journal";
  std::ofstream(Journal, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  // The seeds are the stores of tarvisk-pub --id s1, s2 and s3 at 3.1.1.
  for (const char* Id : {"s1", "s2", "s3"}) {
    std::string Problem;
    auto First = TMQTTStore::Open(Folder(), Id, 4, Problem);
    if (!First) {
      Check(!Problem.empty());
      continue;
    }
    const std::string Held = Contents(*First);
    First.reset();
    auto Again = TMQTTStore::Open(Folder(), Id, 4, Problem);
    Check(Again != nullptr);
    Check(Contents(*Again) == Held);
    return 0;
  }
  return 0;
}
