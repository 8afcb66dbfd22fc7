#pragma once
// SessionKey: the text keys that name sessions in the node state's lists of
// hidden and muted sessions. One of the node's own sessions is keyed by its UUID
// in canonical upper-case form; an outside session (one that runs outside the
// node) by "ext:" followed by that form.
//
//   SessionKey::external(id)                         // "ext:1F0C2B3A-…"
//   SessionKey::normalized(" ext:1f0c2b3a-…\n")      // "ext:1F0C2B3A-…"
//   SessionKey::normalized("EXT:1F0C2B3A-…")         // nothing: the prefix is exact
//   SessionKey::isHidden(SessionKey::session(id), &state)
//
// Lists may hold other spellings of the same key (lower case, surrounding white
// space or line breaks), so every comparison goes through `normalized`; a text
// that does not normalise is no key and matches nothing.
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace varnel::wire {

struct WireState;

namespace SessionKey {

// Begins every outside-session key.
inline constexpr std::string_view externalPrefix = "ext:";

// The key of one of the node's own sessions: its canonical upper-case text.
std::string session(const base::Uuid& id);
// The key of an outside session: "ext:" and the canonical upper-case text.
std::string external(const base::Uuid& id);

// The canonical form of a key: white space and line breaks trimmed at both ends,
// the prefix "ext:" (case-sensitive) kept, and the rest read as a UUID in either
// case and written again upper-case. Nothing when the part that must be a UUID
// is not one (nothing after the prefix is trimmed). Never fails otherwise.
std::optional<std::string> normalized(std::string_view key);

// Whether `key` is in the state's hidden (muted) list, comparing normalised
// forms. An absent state (nullptr) or list counts as empty; a key that does not
// normalise is neither hidden nor muted; list entries that do not normalise are
// skipped.
bool isHidden(std::string_view key, const WireState* state);
bool isMuted(std::string_view key, const WireState* state);

}  // namespace SessionKey
}  // namespace varnel::wire
