#pragma once

#include <chrono>
#include <functional>

#include "MainThread.h"

// Tests run on the main thread and must serve its call queue while they wait, since an ending
// receive thread waits there for its end notification.
inline bool ServeUntil(const std::function<bool()>& Done,
                       std::chrono::milliseconds Limit = std::chrono::milliseconds(10000)) {
  return MainThread::ServeUntil(Done, Limit);
}
