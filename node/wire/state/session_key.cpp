/*
 * Builds and compares session keys: normalized() reduces every accepted spelling to the form that
 * session() and external() write, and both list queries compare only such forms.
 */
#include "node/wire/state/session_key.h"

#include <vector>

#include "base/text/whitespace.h"
#include "node/wire/state/wire_state.h"

namespace varnel::wire::SessionKey {

std::string session(const base::Uuid& id) { return id.text(); }

std::string external(const base::Uuid& id) {
  std::string key(externalPrefix);
  key += id.text();
  return key;
}

std::optional<std::string> normalized(std::string_view key) {
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(key);
  if (trimmed.starts_with(externalPrefix)) {
    const std::optional<base::Uuid> id = base::Uuid::parse(trimmed.substr(externalPrefix.size()));
    if (!id) return std::nullopt;
    return external(*id);
  }
  const std::optional<base::Uuid> id = base::Uuid::parse(trimmed);
  if (!id) return std::nullopt;
  return session(*id);
}

namespace {

bool listHolds(const std::optional<std::vector<std::string>>& list, std::string_view key) {
  if (!list) return false;
  const std::optional<std::string> wanted = normalized(key);
  // Needed before the loop: two empty optionals compare equal, so without this the key "garbage"
  // would match any entry that does not normalise.
  if (!wanted) return false;
  for (const std::string& entry : *list) {
    // An entry that does not normalise gives nothing, which cannot equal `wanted`, known to hold a
    // value here.
    if (normalized(entry) == wanted) return true;
  }
  return false;
}

}  // namespace

bool isHidden(std::string_view key, const WireState* state) {
  return state && listHolds(state->hidden, key);
}

bool isMuted(std::string_view key, const WireState* state) {
  return state && listHolds(state->muted, key);
}

}  // namespace varnel::wire::SessionKey
