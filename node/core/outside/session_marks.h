#pragma once
// SessionNames and SessionVisibility: two small files of the node about sessions, as
// values with their file coding.
//
// - SessionNames (`session-names.json`): names people gave outside sessions, keyed by the
//   agent's session id in lower case: {"external": {"<id>": "<name>"}}.
// - SessionVisibility (`session-visibility.json`): the hidden session keys, in the order
//   they were hidden, normalised ("ext:" + upper-case id, or the node session's upper-case
//   id): {"hidden": ["ext:1F0C..."]}.
//
//   auto names = SessionNames::decode(bytes);     // nothing: the file is damaged
//   if (!names) moveAside(...);                   // never read as empty and overwritten
//
// `decode` tells a damaged file (not JSON, not an object, the member missing or of the
// wrong kind) from one with odd entries: entries that are not session ids or names are
// dropped without fuss, a damaged file is nothing, so the caller can set it aside before
// the next save would replace it.
//
// Thread safety: plain values.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace varnel::core {

struct SessionNames {
  static constexpr std::string_view kFileName = "session-names.json";

  std::map<std::string, std::string> external;  // lower-case session id -> name

  // The remembered name of a session.
  std::optional<std::string> name(const base::Uuid& id) const;
  // The copy with `name` normalised as a title (WorkspaceSession::normalizedTitle) under
  // the id, or without the entry when nothing is left of it.
  SessionNames naming(const base::Uuid& id, const std::optional<std::string>& name) const;

  // Pretty, sorted keys, always with "external".
  std::string encoded() const;
  static std::optional<SessionNames> decode(std::string_view bytes);

  bool operator==(const SessionNames&) const = default;
};

struct SessionVisibility {
  static constexpr std::string_view kFileName = "session-visibility.json";

  std::vector<std::string> hidden;  // normalised keys, no repeats, in hiding order

  // The copy with the (normalised) key hidden or shown; nothing when the key is not a
  // session key.
  std::optional<SessionVisibility> setting(std::string_view key, bool hide) const;
  // The copy without the given keys (compared as given).
  SessionVisibility forgetting(const std::vector<std::string>& keys) const;

  std::string encoded() const;
  static std::optional<SessionVisibility> decode(std::string_view bytes);

  bool operator==(const SessionVisibility&) const = default;
};

}  // namespace varnel::core
