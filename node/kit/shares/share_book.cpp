/*
 * Reads, writes, cleans up and queries the list of guests per session. Text passes through decode,
 * which forgives bad entries but keeps ids as written, and then through normalized, which brings
 * ids to one form and merges duplicates. The lookups search by the normalised session key, so they
 * can miss sessions in a book that skipped that step. Granting access depends on an active entry,
 * and whatever the reader cannot understand is dropped or falls back to granting less.
 */
#include "node/kit/shares/share_book.h"

#include <algorithm>

#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"

namespace varnel::kit {

namespace {

using base::WireJSON;
using wire::WireShareRole;
using wire::WireShareState;

// A member of an object; null counts as absent.
const WireJSON* present(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  return value && !value->isNull() ? value : nullptr;
}

// One element of a session's array, or none when it cannot be read as an entry.
std::optional<ShareEntry> entryOf(const WireJSON& element) {
  if (!element.isObject()) return std::nullopt;
  // Starts from the fallbacks: a missing name or email stays empty, a missing role stays Read and
  // a missing date stays the earliest one.
  ShareEntry entry{.addedAt = ShareBook::earliest()};
  const WireJSON* account = present(element, "account");
  if (!account || !account->isString()) return std::nullopt;
  entry.account = *account->stringValue();
  for (const auto& [key, field] : {std::pair{"name", &entry.name}, std::pair{"email", &entry.email}}) {
    const WireJSON* value = present(element, key);
    if (!value) continue;
    // Absent is fine, but a wrong type rejects the whole entry.
    if (!value->isString()) return std::nullopt;
    *field = *value->stringValue();
  }
  if (const WireJSON* role = present(element, "role")) {
    // stringValue gives null for a non-string, so a number and an unknown word end alike: the
    // entry is dropped, not read with the default role.
    const std::string* text = role->stringValue();
    const auto read = text ? base::enumFromRaw<WireShareRole>(*text) : std::nullopt;
    if (!read) return std::nullopt;
    entry.role = *read;
  }
  // An entry without a state grants nothing until the service says it is active.
  entry.state = WireShareState::Paused;
  if (const WireJSON* state = present(element, "state")) {
    const std::string* text = state->stringValue();
    const auto read = text ? base::enumFromRaw<WireShareState>(*text) : std::nullopt;
    if (!read) return std::nullopt;
    entry.state = *read;
  }
  if (const WireJSON* added = present(element, "addedAt")) {
    const std::string* text = added->stringValue();
    const auto read = text ? base::Date::parseIso8601(*text) : std::nullopt;
    if (!read) return std::nullopt;
    entry.addedAt = *read;
  }
  return entry;
}

WireJSON entryJSON(const ShareEntry& entry) {
  WireJSON object = WireJSON::object();
  object.set("account", WireJSON::string(entry.account));
  object.set("name", WireJSON::string(entry.name));
  object.set("email", WireJSON::string(entry.email));
  object.set("role", WireJSON::string(std::string(base::rawValue(entry.role))));
  object.set("state", WireJSON::string(std::string(base::rawValue(entry.state))));
  object.set("addedAt", WireJSON::string(entry.addedAt.iso8601()));
  return object;
}

// Lets entries return a reference for an unshared session; it has to outlive every caller, hence
// namespace scope.
const std::vector<ShareEntry> kNoEntries;

}  // namespace

// The number is 719,528 days of 86,400 seconds, counted back from 1970.
base::Date ShareBook::earliest() {
  // 0000-01-01T00:00:00Z, the first instant an ISO 8601 year of four digits can name.
  return base::Date::fromSecondsSince1970(-62167219200.0);
}

// Damage is judged by where it sits. A wrong shape at the top, in "owner" or in a session's value
// empties the whole book, even when the other parts were readable; a bad element inside an array
// costs only itself.
ShareBook ShareBook::decode(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return {};
  const WireJSON& top = parsed.value();
  ShareBook book;
  if (const WireJSON* owner = present(top, "owner")) {
    if (!owner->isString()) return {};
    book.owner = *owner->stringValue();
  }
  const WireJSON* sessions = present(top, "sessions");
  if (!sessions) return book;
  if (!sessions->isObject()) return {};
  for (const auto& member : *sessions->objectValue()) {
    if (!member.value.isArray()) return {};
  }
  for (const auto& member : *sessions->objectValue()) {
    // Creates the key even when no element survives, so a decoded book can hold empty lists until
    // it is normalised.
    std::vector<ShareEntry>& list = book.sessions[member.key];
    for (const WireJSON& element : *member.value.arrayValue()) {
      if (auto entry = entryOf(element)) list.push_back(std::move(*entry));
    }
  }
  return book;
}

// Lists keep their order, since only object keys are sorted; "owner" therefore comes before
// "sessions" in the file although it is set later.
std::string ShareBook::encode() const {
  WireJSON map = WireJSON::object();
  for (const auto& [key, list] : sessions) {
    WireJSON array = WireJSON::array();
    for (const ShareEntry& entry : list) array.push(entryJSON(entry));
    map.set(key, std::move(array));
  }
  WireJSON top = WireJSON::object();
  top.set("sessions", std::move(map));
  if (owner) top.set("owner", WireJSON::string(*owner));
  auto text = base::writeJson(top, base::WriteOptions{.keyOrder = base::KeyOrder::Sorted,
                                                      .slashes = base::SlashStyle::Plain,
                                                      .layout = base::Layout::Pretty});
  // Only text members: writing cannot fail.
  return text.isError() ? std::string("{\"sessions\": {}}") : std::move(text).value() + "\n";
}

// Parsing first means that case is the only thing changed: C0FFEE00-… becomes c0ffee00-…, while an
// e-mail address gives none.
std::optional<std::string> ShareBook::accountKey(std::string_view account) {
  const auto id = base::Uuid::parse(account);
  if (!id) return std::nullopt;
  return id->lowerText();
}

// Builds a new book and leaves this one alone. Keys and accounts that are not UUIDs are dropped.
// Two keys that differ only in case become one list: entries under 9A8B… come first, then those
// under 9a8b… whose account is not yet listed.
ShareBook ShareBook::normalized() const {
  ShareBook book{.sessions = {}, .owner = owner};
  // std::map walks its keys in ascending byte order: upper case before lower case.
  for (const auto& [key, list] : sessions) {
    const auto session = base::Uuid::parse(key);
    if (!session) continue;
    std::vector<ShareEntry> merged;
    // Continues the list an earlier spelling of the same session began; it is put back below.
    if (auto found = book.sessions.find(session->text()); found != book.sessions.end())
      merged = std::move(found->second);
    for (const ShareEntry& entry : list) {
      auto account = accountKey(entry.account);
      if (!account) continue;
      const bool listed = std::any_of(merged.begin(), merged.end(),
                                      [&](const ShareEntry& e) { return e.account == *account; });
      // The first entry for an account wins, whatever the role or state of the later ones.
      if (listed) continue;
      ShareEntry kept = entry;
      kept.account = std::move(*account);
      merged.push_back(std::move(kept));
    }
    // A session left without a usable account gets no key at all.
    if (merged.empty()) {
      book.sessions.erase(session->text());
    } else {
      book.sessions[session->text()] = std::move(merged);
    }
  }
  return book;
}

// The reference points into this book or at the shared empty list, so it must not be kept across a
// change to the book.
const std::vector<ShareEntry>& ShareBook::entries(const base::Uuid& session) const {
  const auto found = sessions.find(sessionKey(session));
  return found == sessions.end() ? kNoEntries : found->second;
}

std::optional<WireShareRole> ShareBook::role(std::string_view account,
                                             const base::Uuid& session) const {
  const std::string wanted = base::text::lowercased(account);
  for (const ShareEntry& entry : entries(session)) {
    // A paused entry is passed over and the search goes on, so a later active entry for the same
    // account would still count.
    if (entry.state == WireShareState::Active && base::text::lowercased(entry.account) == wanted)
      return entry.role;
  }
  return std::nullopt;
}

// Scans every list, as the book is keyed by session and has no index by account. A key that is not
// a UUID is left out.
std::vector<base::Uuid> ShareBook::sharedSessions(std::string_view account) const {
  const std::string wanted = base::text::lowercased(account);
  std::vector<base::Uuid> shared;
  for (const auto& [key, list] : sessions) {
    const bool active = std::any_of(list.begin(), list.end(), [&](const ShareEntry& entry) {
      return entry.state == WireShareState::Active && base::text::lowercased(entry.account) == wanted;
    });
    if (!active) continue;
    if (const auto session = base::Uuid::parse(key)) shared.push_back(*session);
  }
  return shared;
}

// The state is deliberately not looked at, unlike in role. An unshared session has an empty list
// and gives false.
bool ShareBook::hasWriter(const base::Uuid& session) const {
  const auto& list = entries(session);
  return std::any_of(list.begin(), list.end(),
                     [](const ShareEntry& entry) { return entry.role == WireShareRole::Write; });
}

}  // namespace varnel::kit
