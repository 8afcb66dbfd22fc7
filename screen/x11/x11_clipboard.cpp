#include "screen/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "base/json/wire_json.h"
#include "base/text/utf8.h"
#include "screen/clock.h"
#include "screen/x11/x11_display.h"

namespace varnel::screen {

base::Result<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::create(
    const std::optional<std::string>& displayName, FrameWriter& writer,
    SharedInputState& inputState, Logger& logger) {
  auto display = X11Display::open(displayName);
  if (!display.isOk()) return display.error();
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(display.value()->get(), &eventBase, &errorBase)) {
    return std::string("X 서버에 XFIXES 확장이 없어요");
  }
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard(writer, inputState, logger));
  clipboard->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (clipboard->wakeFd_ < 0) return std::string("eventfd를 만들지 못했어요");
  X11Clipboard* self = clipboard.get();
  clipboard->thread_ =
      std::thread([self, owned = std::shared_ptr<X11Display>(std::move(display).value())] {
        pthread_setname_np(pthread_self(), "clipboard");
        self->run(owned->get());
      });
  return clipboard;
}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The thread also looks at stopping_ on its poll time-out.
  }
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
}

base::Result<void, std::string> X11Clipboard::writeText(const std::string& text) {
  if (text.size() > kMaxClipboardBytes) return std::string("글이 너무 커요");
  std::unique_lock lock(mutex_);
  pendingWrite_ = text;
  std::uint64_t ticket = ++writesAsked_;
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0)
    return std::string("클립보드 스레드를 깨우지 못했어요");
  bool done = answered_.wait_for(lock, std::chrono::seconds(2),
                                 [&] { return writesDone_ >= ticket || stopping_; });
  if (!done || writesDone_ < ticket) return std::string("클립보드를 열지 못했어요");
  if (writeError_) return *writeError_;
  return {};
}

namespace {

// The text in Latin-1, or nothing when it has a character beyond it.
std::optional<std::string> clipboardLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (base::text::Scalar s : base::text::Utf8Scalars(text)) {
    if (s.value > 0xFF) return std::nullopt;
    out += static_cast<char>(s.value);
  }
  return out;
}

}  // namespace

void X11Clipboard::run(Display* dpy) {
  Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboardAtom = XInternAtom(dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom targets = XInternAtom(dpy, "TARGETS", False);
  Atom textAtom = XInternAtom(dpy, "TEXT", False);
  Atom incr = XInternAtom(dpy, "INCR", False);
  Atom property = XInternAtom(dpy, "VARNEL_SCREEN_CLIPBOARD", False);
  int fixesEvent = 0, fixesError = 0;
  XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
  XFixesSelectSelectionInput(dpy, window, clipboardAtom, XFixesSetSelectionOwnerNotifyMask);
  XFlush(dpy);
  std::string owned;
  bool owning = false;
  long maxRequestBytes = XExtendedMaxRequestSize(dpy) > 0 ? XExtendedMaxRequestSize(dpy) * 4
                                                          : XMaxRequestSize(dpy) * 4;

  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        Atom target = request.property != None ? request.property : request.target;
        if (owning && request.selection == clipboardAtom) {
          if (request.target == targets) {
            Atom offered[] = {targets, utf8, XA_STRING, textAtom};
            XChangeProperty(dpy, request.requestor, target, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 4);
            reply.property = target;
          } else if ((request.target == utf8 || request.target == textAtom) &&
                     static_cast<long>(owned.size()) + 1024 < maxRequestBytes) {
            XChangeProperty(dpy, request.requestor, target, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(owned.data()),
                            static_cast<int>(owned.size()));
            reply.property = target;
          } else if (request.target == XA_STRING) {
            // STRING is Latin-1: a text with other characters is refused for it
            // (the requestor asks for UTF8_STRING instead).
            std::optional<std::string> latin1 = clipboardLatin1(owned);
            if (latin1 && static_cast<long>(latin1->size()) + 1024 < maxRequestBytes) {
              XChangeProperty(dpy, request.requestor, target, XA_STRING, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(latin1->data()),
                              static_cast<int>(latin1->size()));
              reply.property = target;
            }
          }
        }
        XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      } else if (event.type == SelectionClear) {
        if (event.xselectionclear.selection == clipboardAtom) {
          owning = false;
          owned.clear();
        }
      } else if (event.type == fixesEvent + XFixesSelectionNotify) {
        auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        // Our own writes are not echoed; texts copied while no stream runs are
        // not sent later.
        if (notify.owner != window && notify.owner != None && inputState_.streaming.load()) {
          XConvertSelection(dpy, clipboardAtom, utf8, property, window, notify.selection_timestamp);
        }
        ownerChangesHandled_.fetch_add(1);
      } else if (event.type == SelectionNotify) {
        if (event.xselection.property == None) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // One unit more than the limit tells a too-long text apart.
        long units = static_cast<long>(kMaxClipboardBytes / 4 + 1);
        if (XGetWindowProperty(dpy, window, property, 0, units, True, AnyPropertyType, &type,
                               &format, &items, &after, &data) == Success) {
          if (type != incr && format == 8 && after == 0 && items >= 1 &&
              items <= kMaxClipboardBytes && inputState_.streaming.load()) {
            std::string text(reinterpret_cast<const char*>(data), items);
            base::WireJSON message = base::WireJSON::object();
            message.set("t", base::WireJSON::string("clipboard"));
            message.set("text", base::WireJSON::string(base::text::decodeUtf8Lossy(text)));
            writer_.writeJsonFrame(clockNow(), message);
          }
          if (data != nullptr) XFree(data);
        }
      }
    }

    std::optional<std::string> write;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      write.swap(pendingWrite_);
    }
    if (write) {
      owned = std::move(*write);
      XSetSelectionOwner(dpy, clipboardAtom, window, CurrentTime);
      owning = XGetSelectionOwner(dpy, clipboardAtom) == window;
      std::lock_guard lock(mutex_);
      writeError_.reset();
      if (!owning) writeError_ = "클립보드를 열지 못했어요";
      writesDone_ = writesAsked_;
      answered_.notify_all();
      continue;
    }

    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (XPending(dpy) == 0) ::poll(fds, 2, 250);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing to drain: the flag is what counts.
      }
    }
  }
  XDestroyWindow(dpy, window);
  XSync(dpy, False);
}

}  // namespace varnel::screen
