/*
 * Keeps the newest bytes of a stream in a string that becomes a ring once full. Only `end_` and
 * the storage size track offsets; `begin()` follows from them, so `append` must count dropped
 * bytes too. `copy` maps an offset to a ring index, and `replay` builds on it.
 */
#include "node/kit/terminal/output_log.h"

#include <algorithm>
#include <cstring>

namespace varnel::kit {

void OutputLog::append(std::string_view bytes) {
  end_ += bytes.size();
  if (capacity_ == 0) return;
  if (bytes.size() >= capacity_) {
    storage_.assign(bytes.substr(bytes.size() - capacity_));
    start_ = 0;
    return;
  }
  if (storage_.size() < capacity_) {
    // While the storage is still growing, `start_` is 0. With capacity 8 holding "abcdef",
    // appending "ghij" adds "gh" here; "ij" then overwrites indexes 0 and 1, and `start_` becomes
    // 2.
    const std::size_t fits = std::min(bytes.size(), capacity_ - storage_.size());
    storage_.append(bytes.substr(0, fits));
    bytes.remove_prefix(fits);
    if (bytes.empty()) return;
  }
  // Full: overwrite the oldest bytes, in at most two pieces.
  const std::size_t first = std::min(bytes.size(), capacity_ - start_);
  std::memcpy(storage_.data() + start_, bytes.data(), first);
  std::memcpy(storage_.data(), bytes.data() + first, bytes.size() - first);
  start_ = (start_ + bytes.size()) % capacity_;
}

std::uint64_t OutputLog::copy(std::uint64_t from, std::size_t max, std::string& out) const {
  from = std::clamp(from, begin(), end_);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, end_ - from));
  // Also keeps the modulo below from dividing by zero when nothing is stored.
  if (count == 0) return from;
  const std::size_t size = storage_.size();
  const std::size_t at = (start_ + static_cast<std::size_t>(from - begin())) % size;
  const std::size_t first = std::min(count, size - at);
  out.append(storage_, at, first);
  out.append(storage_, 0, count - first);
  return from;
}

std::string OutputLog::replay(std::size_t limit) const {
  std::string tail;
  // The min keeps the unsigned subtraction from wrapping when less than `limit` was ever appended.
  const std::uint64_t from = end_ - std::min<std::uint64_t>(end_, limit);
  copy(from, limit, tail);
  if (from == 0 || tail.size() < limit) return tail;  // nothing older was cut off
  const std::size_t window = std::min<std::size_t>(limit / 4, 16384);
  const std::size_t lineFeed = std::string_view(tail).substr(0, window).find('\n');
  if (lineFeed != std::string::npos) tail.erase(0, lineFeed + 1);
  return tail;
}

}  // namespace varnel::kit
