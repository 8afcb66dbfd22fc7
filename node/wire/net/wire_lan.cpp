/*
 * Works out which machines can wake a sleeping one, using IPv4 arithmetic on 32-bit numbers.
 * Addresses stay text in the records and are parsed at each comparison, so a malformed one is not
 * refused on decoding; it simply matches no subnet and has no broadcast address. Sender selection
 * builds on the subnet test, which builds on parsing and masks, while the search for a machine
 * already using a target's MAC compares text alone. The JSON functions share one constant field
 * table per record.
 */
#include "node/wire/net/wire_lan.h"

#include <algorithm>
#include <unordered_set>

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::need;
using base::recordFields;
using base::WireJSON;

// ---- WireIPv4 -------------------------------------------------------------------------

namespace WireIPv4 {

std::optional<std::uint32_t> parse(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Counting before the piece is examined stops the loop at a fifth piece, so the four shifts
    // below never push out a byte already read.
    if (++pieces > 4) return std::nullopt;
    // An empty piece covers empty text, "1..2" and a trailing dot. Three digits at most keep the
    // number at 999 or below, so it cannot overflow.
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number > 255) return std::nullopt;
    address = (address << 8) | number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces != 4) return std::nullopt;
  return address;
}

std::uint32_t mask(std::int64_t prefix) {
  // The two early returns leave 1 to 31 for the shift; shifting a 32-bit value by 32 or more is
  // undefined. Prefix 24 shifts by 8 and gives 0xFFFFFF00.
  if (prefix >= 32) return 0xFFFFFFFFu;
  if (prefix <= 0) return 0;
  return ~std::uint32_t{0} << (32 - prefix);
}

std::string format(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFFu);
  }
  return text;
}

bool isPrivate(std::string_view text) {
  const std::optional<std::uint32_t> address = parse(text);
  if (!address) return false;
  const auto within = [&](std::uint32_t network, std::int64_t prefix) {
    return (*address & mask(prefix)) == network;
  };
  return within(0x0A000000u, 8) || within(0xAC100000u, 12) || within(0xC0A80000u, 16);
}

}  // namespace WireIPv4

// ---- WireLAN --------------------------------------------------------------------------

bool WireLAN::sharesSubnet(const WireLAN& other) const {
  const std::optional<std::uint32_t> mine = WireIPv4::parse(ip);
  const std::optional<std::uint32_t> theirs = WireIPv4::parse(other.ip);
  if (!mine || !theirs) return false;
  const std::uint32_t m = WireIPv4::mask(std::min(prefix, other.prefix));
  return (*mine & m) == (*theirs & m);
}

std::optional<std::string> WireLAN::broadcast() const {
  const std::optional<std::uint32_t> address = WireIPv4::parse(ip);
  // The range is tested here because the mask clamps: without it, prefix 33 would return the
  // address itself and -1 would return 255.255.255.255.
  if (!address || prefix < 0 || prefix > 32) return std::nullopt;
  return WireIPv4::format(*address | ~WireIPv4::mask(prefix));
}

namespace {
const auto kLANFields =
    recordFields<WireLAN>(need("mac", &WireLAN::mac), need("ip", &WireLAN::ip),
                          need("prefix", &WireLAN::prefix), need("wired", &WireLAN::wired));
const auto kWakeFields =
    recordFields<WireNetWake>(need("lan", &WireNetWake::lan), need("seen", &WireNetWake::seen));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireLAN& out) {
  kLANFields.decode(value, options, out);
}
WireJSON wireEncode(const WireLAN& value, const CodingOptions& options) {
  return kLANFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireNetWake& out) {
  kWakeFields.decode(value, options, out);
}
WireJSON wireEncode(const WireNetWake& value, const CodingOptions& options) {
  return kWakeFields.encode(value, options);
}

// ---- choosing senders -------------------------------------------------------------------

std::vector<std::string> wakeVia(std::span<const WireLAN> target,
                                 std::span<const WireWakeSender> online) {
  std::vector<std::string> ids;
  for (const WireWakeSender& sender : online) {
    // Only accepted ids are looked up, so an id whose earlier entry did not qualify gets another
    // chance at a later one.
    if (std::find(ids.begin(), ids.end(), sender.id) != ids.end()) continue;
    const bool qualifies =
        std::any_of(sender.lan.begin(), sender.lan.end(), [&](const WireLAN& own) {
          return std::any_of(target.begin(), target.end(),
                             [&](const WireLAN& wanted) { return own.sharesSubnet(wanted); });
        });
    if (qualifies) ids.push_back(sender.id);
  }
  return ids;
}

namespace {
std::string lowerCased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}
}  // namespace

std::optional<std::string> lanInUse(std::span<const WireLAN> target,
                                    std::span<const WireWakeSender> online) {
  std::unordered_set<std::string> macs;
  for (const WireLAN& lan : target) {
    std::string mac = lowerCased(lan.mac);
    // Skipping these keeps two interfaces without a real MAC from counting as the same one. The
    // online side needs no such test, since the set never holds these values.
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    macs.insert(std::move(mac));
  }
  if (macs.empty()) return std::nullopt;
  for (const WireWakeSender& machine : online) {
    for (const WireLAN& lan : machine.lan) {
      if (macs.contains(lowerCased(lan.mac))) return machine.id;
    }
  }
  return std::nullopt;
}

}  // namespace varnel::wire

// Mixes in the same four fields that the defaulted equality compares, so equal interfaces hash
// equally, as unordered containers require. A field added to the struct should be added here too.
std::size_t std::hash<varnel::wire::WireLAN>::operator()(
    const varnel::wire::WireLAN& lan) const noexcept {
  std::size_t seed = std::hash<std::string>{}(lan.mac);
  const auto combine = [&seed](std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  };
  combine(std::hash<std::string>{}(lan.ip));
  combine(std::hash<std::int64_t>{}(lan.prefix));
  combine(std::hash<bool>{}(lan.wired));
  return seed;
}
