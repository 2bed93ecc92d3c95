#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "MainThread.h"

// Tests run on the main thread and must serve its call queue while they wait, since an ending
// receive thread waits there for its end notification. What a test waits for usually changes on
// another thread without a notification, so the condition is also re-checked every few
// milliseconds.
// Done may take something (a queued message, say): it is called until it first returns true.
inline bool ServeUntil(const std::function<bool()>& Done,
                       std::chrono::milliseconds Limit = std::chrono::milliseconds(10000)) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Tarvisk::MainThread::ServeUntil(
            Done, std::clamp(Left, std::chrono::milliseconds(0), std::chrono::milliseconds(5))))
      return true;
    if (Left.count() <= 0) return false;
  }
}
