#pragma once
// Uuid: a 128-bit identifier in the canonical 8-4-4-4-12 text form.
//
//   Uuid id = Uuid::random();
//   id.text();                              // "1F0C...-...": upper-case, as written
//   Uuid::parse("1f0c...") == id            // either case reads
//
// Thread safety: a plain value. random() is safe from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // The canonical 36-character form, hex digits in either case; nothing for any
  // other text (no braces, no surrounding spaces, no missing hyphens).
  static std::optional<Uuid> parse(std::string_view text);
  // A version-4 UUID from the system's secure random source.
  static Uuid random();

  const Bytes& bytes() const { return bytes_; }
  // Upper-case canonical text.
  std::string text() const;
  // Lower-case canonical text (file names and ids some peers write lower-case).
  std::string lowerText() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace varnel::base

template <>
struct std::hash<varnel::base::Uuid> {
  std::size_t operator()(const varnel::base::Uuid& id) const noexcept;
};
