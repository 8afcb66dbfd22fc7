#include "screen/x11/x11_display.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace varnel::screen {

namespace {

// Xlib's default handler ends the process on any protocol error, and the errors
// here come from outside: a clipboard requestor whose window is already gone, a
// picture read while the screen changes size. The failing call reports its own
// failure (or nothing is lost); the helper goes on.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Xlib calls its I/O error handler from deep inside any request and ends the
// process if the handler returns, so the handler is a plain function and what
// it runs is kept here, set once before any connection exists.
std::function<void(const std::string&)>& connectionLostHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

[[noreturn]] void endOnLostConnection(Display* display) {
  static std::mutex once;
  // A second thread whose connection broke waits here until the first has ended
  // the process.
  once.lock();
  std::string text = std::string("X 디스플레이 연결이 끊겼어요 (") +
                     (display != nullptr ? DisplayString(display) : "?") + ")";
  if (auto& handler = connectionLostHandler()) handler(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

int onIoError(Display* display) { endOnLostConnection(display); }

}  // namespace

void setX11ConnectionLostHandler(std::function<void(const std::string& text)> lost) {
  connectionLostHandler() = std::move(lost);
}

base::Result<std::unique_ptr<X11Display>, std::string> X11Display::open(
    const std::optional<std::string>& name) {
  static std::once_flag handlerSet;
  std::call_once(handlerSet, [] {
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(onIoError);
  });
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (display == nullptr) {
    return std::string("X 디스플레이에 붙지 못했어요 (") +
           XDisplayName(name ? name->c_str() : nullptr) + ")";
  }
  return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::~X11Display() { XCloseDisplay(display_); }

unsigned long X11Display::root() const { return DefaultRootWindow(display_); }

int X11Display::fd() const { return ConnectionNumber(display_); }

bool waitForX11Event(Display* display, int timeoutMs) {
  if (XPending(display) > 0) return true;
  pollfd p{ConnectionNumber(display), POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return false;
  return XPending(display) > 0;
}

}  // namespace varnel::screen
