/*
 * Opens a display connection for one request, queues a single client message and closes again, so
 * calls share no state.
 */
#include "MonitorX11.h"

#include <X11/Xlib.h>

bool RequestWindowClose(const std::string& DisplayName, unsigned long WindowId) {
  ::Display* Connection = XOpenDisplay(DisplayName.c_str());
  if (Connection == nullptr) return false;
  XEvent Event{};
  Event.xclient.type = ClientMessage;
  Event.xclient.window = WindowId;
  Event.xclient.message_type = XInternAtom(Connection, "WM_PROTOCOLS", False);
  Event.xclient.format = 32;
  Event.xclient.data.l[0] = static_cast<long>(XInternAtom(Connection, "WM_DELETE_WINDOW", False));
  Event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window. True means
  // only that the event was encoded, not that the window exists or will close.
  const bool Sent = XSendEvent(Connection, WindowId, False, NoEventMask, &Event) != 0;
  // Closing also flushes the queued event to the server; without it the message might never leave.
  XCloseDisplay(Connection);
  return Sent;
}
