/*
 * Turns session-group item keys into typed values and back, hashes those values, and maps the
 * group records to and from JSON. Item::fromKey splits a key and key() writes the same parts back,
 * so an accepted key returns with its identifiers in lower case. Each wireDecode and wireEncode
 * pair uses one constant field table, so reading and writing share the same key names. Items
 * inside a group stay plain strings on that path; decoding a list does not call fromKey.
 */
#include "node/wire/session/wire_session_groups.h"
#include "base/overloaded.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::Uuid;
using base::WireJSON;

using GroupItem = WireSessionGroups::Item;
using Group = WireSessionGroups::Group;

namespace {}  // namespace

// ---- GroupItem -----------------------------------------------------------------------------

std::optional<GroupItem> GroupItem::fromKey(std::string_view key) {
  const std::size_t first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = key.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // A third ":" makes a fourth part.
  if (key.find(':', second + 1) != std::string_view::npos) return std::nullopt;

  // The length leaves out both colons. In a session key the colons stand at 1 and 38, so 38 - 1 -
  // 1 gives the 36 characters of the first identifier.
  const std::optional<Uuid> node = Uuid::parse(key.substr(first + 1, second - first - 1));
  if (!node) return std::nullopt;
  const std::optional<Uuid> other = Uuid::parse(key.substr(second + 1));
  if (!other) return std::nullopt;

  // The comparison is exact, so "WS" falls through to nothing even when both identifiers are
  // valid.
  const std::string_view prefix = key.substr(0, first);
  if (prefix == "ws") return GroupItem{Workspace{*node, *other}};
  if (prefix == "s") return GroupItem{Session{*node, *other}};
  if (prefix == "ext") return GroupItem{External{*node, *other}};
  return std::nullopt;
}

// The prefixes must stay equal to those fromKey compares with, or a written key would no longer
// read back.
std::string GroupItem::key() const {
  return std::visit(
      base::Overloaded{
          [](const Workspace& w) {
            return "ws:" + w.node.lowerText() + ":" + w.workspace.lowerText();
          },
          [](const Session& s) { return "s:" + s.node.lowerText() + ":" + s.session.lowerText(); },
          [](const External& e) { return "ext:" + e.node.lowerText() + ":" + e.id.lowerText(); },
      },
      value);
}

// The generic lambda compiles because every alternative has a member called node; a new
// alternative needs one too.
Uuid GroupItem::node() const {
  return std::visit([](const auto& item) { return item.node; }, value);
}

// ---- coding ---------------------------------------------------------------------------

std::span<const EnumName<WireSessionGroupsState::Status>> enumNames(
    WireSessionGroupsState::Status) {
  // Static storage is required, since the returned span points into this array.
  static constexpr EnumName<WireSessionGroupsState::Status> kNames[] = {
      {WireSessionGroupsState::Status::Ready, "ready"},
      {WireSessionGroupsState::Status::SignedOut, "signedOut"},
      {WireSessionGroupsState::Status::Unavailable, "unavailable"},
  };
  return kNames;
}

namespace {

const auto kGroupFields = recordFields<Group>(need("id", &Group::id), need("name", &Group::name),
                                              need("items", &Group::items));

const auto kGroupsFields = recordFields<WireSessionGroups>(
    need("version", &WireSessionGroups::version), need("groups", &WireSessionGroups::groups));

// Status must be present, while groups and message may be missing on reading and are left out on
// writing when unset.
const auto kGroupsStateFields =
    recordFields<WireSessionGroupsState>(need("status", &WireSessionGroupsState::status),
                                         maybe("groups", &WireSessionGroupsState::groups),
                                         maybe("message", &WireSessionGroupsState::message));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, Group& out) {
  kGroupFields.decode(value, options, out);
}
WireJSON wireEncode(const Group& value, const CodingOptions& options) {
  return kGroupFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireSessionGroups& out) {
  kGroupsFields.decode(value, options, out);
}
WireJSON wireEncode(const WireSessionGroups& value, const CodingOptions& options) {
  return kGroupsFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireSessionGroupsState& out) {
  kGroupsStateFields.decode(value, options, out);
}
WireJSON wireEncode(const WireSessionGroupsState& value, const CodingOptions& options) {
  return kGroupsStateFields.encode(value, options);
}

}  // namespace varnel::wire

std::size_t std::hash<varnel::wire::WireSessionGroups::Item>::operator()(
    const varnel::wire::WireSessionGroups::Item& item) const noexcept {
  const std::hash<varnel::base::Uuid> hashId;
  // Starting from the variant index (workspace 0, session 1, external 2) makes the kind count even
  // when both identifiers match.
  std::size_t seed = item.value.index();
  // The running seed is shifted into each step, so the order of the two identifiers matters.
  const auto combine = [&seed](std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  };
  std::visit(
      [&](const auto& c) {
        combine(hashId(c.node));
        // One of these three tests holds for each alternative. A new alternative whose second
        // identifier has another name would compile but leave it out of the hash.
        if constexpr (requires { c.workspace; }) combine(hashId(c.workspace));
        if constexpr (requires { c.session; }) combine(hashId(c.session));
        if constexpr (requires { c.id; }) combine(hashId(c.id));
      },
      item.value);
  return seed;
}
