/*
 * Lets one string grow to twice the capacity before cutting its front, so contents() still has to
 * trim to capacity.
 */
#include "node/kit/terminal/byte_ring.h"

namespace varnel::kit {

void ByteRing::append(std::string_view bytes) {
  storage_.append(bytes);
  if (storage_.size() > 2 * capacity_) storage_.erase(0, storage_.size() - capacity_);
}

std::string_view ByteRing::contents() const {
  std::string_view all = storage_;
  if (all.size() <= capacity_) return all;
  return all.substr(all.size() - capacity_);
}

}  // namespace varnel::kit
