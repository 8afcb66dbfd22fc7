#pragma once
// One connection to the X server, closed on destruction.
//
//   auto display = X11Display::open(std::nullopt);   // $DISPLAY
//
// Thread safety: a connection is used by one thread only (each helper thread
// opens its own).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace varnel::screen {

class X11Display {
 public:
  // Opens the named display, or $DISPLAY; the error text when it cannot. The first
  // call makes X protocol errors non-fatal for the process (Xlib's default handler
  // would exit) and routes a broken connection to setX11ConnectionLostHandler's
  // handler.
  static base::Result<std::unique_ptr<X11Display>, std::string> open(
      const std::optional<std::string>& name);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  Display* get() const { return display_; }
  unsigned long root() const;
  int fd() const;

 private:
  explicit X11Display(Display* display) : display_(display) {}
  Display* display_;
};

// What the process does when a connection to the X server breaks (the server
// ended or the link was cut): `lost` gets the text to report and must end the
// process (an X connection cannot be used again after this). Set once, before
// the first connection is opened; without it the text is logged to standard
// error and the process exits with code 1. Called on the thread whose
// connection broke; when several break at once only the first call proceeds.
void setX11ConnectionLostHandler(std::function<void(const std::string& text)> lost);

// Waits until the connection has an event queued or timeoutMs passed; true when
// an event is queued.
bool waitForX11Event(Display* display, int timeoutMs);

}  // namespace varnel::screen
