#include "base/json/key_index.h"

#include <cstring>
#include <random>

namespace varnel::base::detail {

namespace {

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  const std::uint64_t folded = static_cast<std::uint64_t>(product & kPrime) + static_cast<std::uint64_t>(product >> 61);
  return folded >= kPrime ? folded - kPrime : folded;
}

std::uint64_t processPoint() {
  static const std::uint64_t point = [] {
    std::random_device random;
    const std::uint64_t drawn = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return drawn % (kPrime - (std::uint64_t{1} << 32)) + (std::uint64_t{1} << 32);
  }();
  return point;
}

}  // namespace

std::uint64_t JSONKeyIndex::hash(std::string_view key) {
  const std::uint64_t point = processPoint();
  const std::uint64_t size = key.size();
  // Seven bytes a term (below the prime), each term one more than its bytes so that a run
  // of zero bytes still counts; the length last, so a key never equals its own prefix.
  std::uint64_t value = 0;
  while (!key.empty()) {
    std::uint64_t word = 0;
    const std::size_t take = key.size() < 7 ? key.size() : 7;
    std::memcpy(&word, key.data(), take);
    key.remove_prefix(take);
    value = mulMod(value, point) + word + 1;
    if (value >= kPrime) value -= kPrime;
  }
  value = mulMod(value, point) + size;
  return value >= kPrime ? value - kPrime : value;
}

}  // namespace varnel::base::detail
