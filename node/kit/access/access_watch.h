#pragma once
// AccessWatch: the operating system's access grants to the node (full disk access and
// the program it concerns, WireAccess), as the node state carries them. The node asks a
// reader off its actor; on this system the reader never yields a state, so the watch
// reads once and ends and the state carries no access record.
//
//   AccessWatch watch(MacAccess::system());
//   auto read = co_await offThread(watch.reader().read);   // off the actor
//   if (!watch.apply(read)) co_return;                      // no state: the watch ends
//
// MacAccess::enclosingApp finds the application bundle a program path lies in (used by
// the screen-readiness watch).
//
// Thread safety: MacAccess is immutable and its reader may run on any thread;
// AccessWatch is affine to the node actor.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/wire/node/wire_setup.h"

namespace varnel::kit {

struct MacAccess {
  std::function<std::optional<wire::WireAccess>()> read;

  // Both hold the reader that yields no state on this system.
  static MacAccess inert();
  static MacAccess system();
  // "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app": the path up to
  // the first part ending in ".app" (longer than ".app") that is followed by
  // "Contents"; nothing otherwise (also for a path written with backslashes).
  static std::optional<std::string> enclosingApp(std::string_view path);
};

class AccessWatch {
 public:
  explicit AccessWatch(MacAccess reader) : reader_(std::move(reader)) {}
  const MacAccess& reader() const { return reader_; }
  // Applies a read; false (nothing changed, the watch ends) when it gave no state.
  bool apply(const std::optional<wire::WireAccess>& read);
  const std::optional<wire::WireAccess>& access() const { return access_; }

 private:
  MacAccess reader_;
  std::optional<wire::WireAccess> access_;
};

}  // namespace varnel::kit
