#pragma once

#include <string>

// Asks the window to close as a window manager does when the user clicks its close box
// (a WM_DELETE_WINDOW message). Kept apart because X11's headers define many short macros.
bool RequestWindowClose(const std::string& Display, unsigned long WindowId);
