#pragma once
// NodeLock: one node per data folder. Two nodes on one folder would each overwrite the
// other's state files, so the second is refused. The lock is an flock() on "node.lock" in
// the data folder, held for as long as the NodeLock lives; the kernel drops it when the
// node dies however it dies (kill -9 included), so a stale lock never blocks a restart.
//
//   auto lock = TRY(NodeLock::acquire(paths.dataDirectory));
//   if (!lock) { /* another node runs on this folder */ }
//
// Threading contract: acquire() is blocking file I/O (not on an actor); a NodeLock is
// owned by one thread at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::platform {

class NodeLock {
 public:
  static constexpr std::string_view fileName = "node.lock";

  // The held lock, nullopt when another process holds the folder, or an error naming the
  // call ("open", "flock").
  static base::Result<std::optional<NodeLock>> acquire(const std::filesystem::path& dataDirectory);

  // The user-facing text of a failure: "잠금 실패 (<code>)".
  static std::string failureText(int code);

  NodeLock(NodeLock&&) noexcept = default;
  NodeLock& operator=(NodeLock&&) noexcept = default;
  ~NodeLock() = default;  // closing the descriptor releases the lock

  bool isHeld() const { return fd_.isValid(); }
  void release() { fd_.reset(); }

 private:
  explicit NodeLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace varnel::platform
