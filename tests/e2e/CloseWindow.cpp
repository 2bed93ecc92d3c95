// tarvisk-close-window DISPLAY WINDOW_ID: asks a window to close as a window manager would, for
// the test scripts (Xvfb has no window manager).
#include <cstdio>
#include <exception>
#include <string>

#include "MonitorX11.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DISPLAY WINDOW_ID\n", argv[0]);
    return 2;
  }
  try {
    return RequestWindowClose(argv[1], std::stoul(argv[2], nullptr, 0)) ? 0 : 1;
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: not a window id: %s\n", argv[0], argv[2]);
    return 2;
  }
}
