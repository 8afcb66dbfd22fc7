/*
 * Keeps a text in an anonymous mapping of its own, sized in whole pages. A null bytes_ means
 * nothing is held, which is the state after an empty text, a failed mmap or a wipe. The destructor
 * ends through the same wipe as callers use.
 */
#include "platform/power/secret_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ostream>

namespace varnel::platform {

SecretBytes::SecretBytes(std::string_view text) {
  if (text.empty()) return;
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // Rounds up to whole pages: with 4096-byte pages, 10 bytes take 4096 and 4097 take 8192.
  std::size_t size = (text.size() + pageSize - 1) / pageSize * pageSize;
  void* memory =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  mapped_ = size;
  bytes_ = static_cast<std::uint8_t*>(memory);
  locked_ = ::mlock(memory, size) == 0;
  (void)::madvise(memory, size, MADV_DONTDUMP);
  (void)::madvise(memory, size, MADV_DONTFORK);
  // Copied last, so the content enters the pages after the attempts to lock them and to keep them
  // out of dumps and forked children.
  std::memcpy(bytes_, text.data(), text.size());
  count_ = text.size();
}

SecretBytes::~SecretBytes() { wipe(); }

std::size_t SecretBytes::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void SecretBytes::read(const std::function<void(std::span<const std::uint8_t>)>& use) const {
  std::lock_guard lock(mutex_);
  // The mutex is not recursive, so `use` must not call count, read or wipe on this object, nor
  // keep the span after it returns.
  use(std::span<const std::uint8_t>(bytes_, count_));
}

void SecretBytes::wipe() {
  std::lock_guard lock(mutex_);
  wipeLocked();
}

void SecretBytes::wipeLocked() {
  // The caller holds mutex_. Zeroing covers the whole mapping and comes before munlock, while the
  // pages still cannot be swapped out.
  if (bytes_ == nullptr) return;
  ::explicit_bzero(bytes_, mapped_);
  if (locked_) ::munlock(bytes_, mapped_);
  ::munmap(bytes_, mapped_);
  bytes_ = nullptr;
  count_ = 0;
  mapped_ = 0;
  locked_ = false;
}

std::string SecretBytes::description() const { return "SecretBytes(\u2026)"; }

std::ostream& operator<<(std::ostream& out, const SecretBytes& secret) {
  return out << secret.description();
}

}  // namespace varnel::platform
