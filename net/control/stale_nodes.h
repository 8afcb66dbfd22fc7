#pragma once
// Stale devices: which devices of a control server are leftovers (logged out, superseded by
// a newer registration of the same name, replaced by a newer one of the same PC), and which
// of them the minute-by-minute cleanup removes. Pure rules over plain facts.
//
//   auto marked = leftovers(facts);   // id → {reason, remove}
//
// A baseline time (kept in "cleanup.json") protects devices that were already expired when
// the cleanup first ran on the control folder: they are reported, never removed.
//
// Thread safety: pure functions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

namespace varnel::net {

// 2000-01-01 00:00:00 UTC in milliseconds: the expiry that marks a suspended device.
inline constexpr std::int64_t kSuspendedMark = 946684800000;

enum class ExpiryKind { NotExpired, Suspended, ExpiredSince, ExpiredBefore };

// Class of an expiry (ms since 1970, absent or 0: none) against the baseline and now.
ExpiryKind classifyExpiry(std::optional<std::int64_t> expiry, std::int64_t baseline, std::int64_t now);

struct NodeFacts {
  std::uint64_t id = 0;
  std::int64_t user = 0;
  std::string hostname;
  bool online = false;
  std::string hardware;
  ExpiryKind expiry = ExpiryKind::NotExpired;
};

struct Leftover {
  std::string reason;  // "loggedOut", "superseded", "replaced"
  bool remove = false;
  bool operator==(const Leftover&) const = default;
};

std::vector<std::uint64_t> supersededNodes(const std::vector<NodeFacts>& nodes);
std::vector<std::uint64_t> replacedNodes(const std::vector<NodeFacts>& nodes);
std::map<std::uint64_t, Leftover> leftovers(const std::vector<NodeFacts>& nodes);

// The baseline (ms since 1970, whole seconds): read from "cleanup.json" in the folder, or
// `now` written there when the file is missing.
base::Result<std::int64_t, Failure> cleanupSince(const std::filesystem::path& folder, std::int64_t now);

}  // namespace varnel::net
