#pragma once
// SecretBytes: a password held only as long as it is needed, in memory of its own that is
// locked against swapping (mlock), left out of core dumps (MADV_DONTDUMP) and overwritten
// with zeros when wiped or destroyed. Its text form never shows the content.
//
//   auto secret = std::make_shared<SecretBytes>(request.password);
//   secret->read([&](std::span<const std::uint8_t> bytes) { writeFrame(fd, bytes); });
//   secret->wipe();
//
// The text it was made from is not under its control: callers wipe their own copy.
//
// Threading contract: thread-safe; count, read and wipe each take its lock, and read()
// holds it while the callback runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace varnel::platform {

class SecretBytes final {
 public:
  // Copies the bytes of `text`. When the memory cannot be locked (RLIMIT_MEMLOCK), the
  // bytes are still held and wiped; they may then reach swap.
  explicit SecretBytes(std::string_view text);
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Bytes still held; 0 after wipe().
  std::size_t count() const;
  // Calls `use` with the bytes while holding the lock (an empty span once wiped).
  void read(const std::function<void(std::span<const std::uint8_t>)>& use) const;
  // Overwrites every byte with zero and frees the memory. A second wipe does nothing.
  void wipe();
  // "SecretBytes(…)", always.
  std::string description() const;

 private:
  void wipeLocked();

  mutable std::mutex mutex_;
  std::uint8_t* bytes_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

std::ostream& operator<<(std::ostream& out, const SecretBytes& secret);

}  // namespace varnel::platform
