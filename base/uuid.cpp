/*
 * Converts UUIDs between 16 bytes and hyphenated hex text, generates random ones and hashes them.
 * Both text forms share one formatter and differ only in the digit table passed to it.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/text/hex.h"

namespace varnel::base {
namespace {

// The digits table must hold 16 characters, as each half of a byte indexes it.
std::string uuidDigits(const Uuid::Bytes& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, the ones parse()
    // requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The exact length keeps text[i + 1] in range and, with four hyphens, leaves 32 digits for the
  // 16 bytes.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so steps of two land exactly on these positions.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = base::text::hexDigitValue(text[i]);
    const int low = base::text::hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
}

Uuid Uuid::random() {
  Bytes bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues after those already
  // filled.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a kernel we run on once the pool is ready; fall
      // back to the library's device rather than hand out a predictable id.
      std::random_device device;
      // Refills all 16 bytes, including any already received, then leaves the loop so that the
      // version bits are still set.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Version 4 goes in the high half of byte 6 (0xAB becomes 0x4B), and the variant bits 10 go at
  // the top of byte 8 (0xFF becomes 0xBF).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::text() const { return uuidDigits(bytes_, "0123456789ABCDEF"); }
std::string Uuid::lowerText() const { return uuidDigits(bytes_, "0123456789abcdef"); }

}  // namespace varnel::base

std::size_t std::hash<varnel::base::Uuid>::operator()(const varnel::base::Uuid& id) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Equality compares these same bytes, so equal ids hash alike. The unsigned product wraps on
  // overflow.
  for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}
