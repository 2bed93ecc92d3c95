#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <variant>
#include <vector>

#include "BlockSocket.h"

// A socket whose receive side plays a script: runs of bytes, and codes that a wait returns
// (110 for a time-out). Past the end of the script the peer has closed (104). No time passes.
class TScriptedSocket {
 public:
  using TEvent = std::variant<std::vector<uint8_t>, int>;

  explicit TScriptedSocket(std::deque<TEvent> Script) : FScript(std::move(Script)) {}

  uint8_t RecvByte(int) {
    uint8_t Byte = 0;
    Take(&Byte, 1);
    return Byte;
  }

  int RecvBufferEx(void* Buffer, int Len, int) {
    BufferRequests.push_back(Len);
    return Take(static_cast<uint8_t*>(Buffer), Len);
  }

  int LastError() const { return FLastError; }

  // The length each RecvBufferEx asked for, in order.
  std::vector<int> BufferRequests;

 private:
  int Take(uint8_t* Buffer, int Len) {
    int Taken = 0;
    FLastError = Tarvisk::SOCK_OK;
    while (Taken < Len) {
      if (FScript.empty()) {
        FLastError = Tarvisk::SOCK_CONN_RESET;
        break;
      }
      if (const int* Code = std::get_if<int>(&FScript.front())) {
        FLastError = *Code;
        FScript.pop_front();
        break;
      }
      auto& Run = std::get<std::vector<uint8_t>>(FScript.front());
      const auto Count = std::min<size_t>(Run.size(), static_cast<size_t>(Len - Taken));
      std::memcpy(Buffer + Taken, Run.data(), Count);
      Run.erase(Run.begin(), Run.begin() + static_cast<long>(Count));
      if (Run.empty()) FScript.pop_front();
      Taken += static_cast<int>(Count);
    }
    return Taken;
  }

  std::deque<TEvent> FScript;
  int FLastError = Tarvisk::SOCK_OK;
};
