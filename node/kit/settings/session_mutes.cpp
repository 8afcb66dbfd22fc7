/*
 * Keeps the muted session keys of the owner and the guests as ordered lists and carries them to
 * and from a JSON state file. Bytes pass through load and decode, where unique normalises the
 * keys; encoded and save take them back. The lookups and setters compare keys exactly and fold
 * only the guest's letter case, so callers must hand them normalised keys. A client request goes
 * through apply, which normalises the key itself and changes the value only after the file is
 * written.
 */
#include "node/kit/settings/session_mutes.h"

#include <algorithm>

#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/uuid.h"
#include "platform/instance/state_files.h"
#include "node/wire/state/session_key.h"
#include "node/kit/settings/state_file_load.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

// The strings of an array; nothing when it is no array of strings.
std::optional<std::vector<std::string>> muteKeyList(const WireJSON& value) {
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const WireJSON& item : *value.arrayValue()) {
    // One item that is no string refuses the whole list, unlike a string that is no session key,
    // which unique merely drops later.
    if (!item.isString()) return std::nullopt;
    out.push_back(*item.stringValue());
  }
  return out;
}

WireJSON muteKeyArray(const std::vector<std::string>& keys) {
  WireJSON array = WireJSON::array();
  for (const std::string& key : keys) array.push(WireJSON::string(key));
  return array;
}

// The key must not view a string inside the list, since std::remove moves elements while it is
// still comparing.
void removeEvery(std::vector<std::string>& list, std::string_view key) {
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

}  // namespace

std::vector<std::string> SessionMutes::unique(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    // Duplicates are looked for after normalising, so two spellings of one key count as the same
    // and the first place is kept.
    std::optional<std::string> normal = wire::SessionKey::normalized(key);
    if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) {
      out.push_back(std::move(*normal));
    }
  }
  return out;
}

// Both members may be missing, so "{}" decodes to no mutes, while a member of the wrong type
// refuses everything. Unknown members are ignored and are gone after the next save.
std::optional<SessionMutes> SessionMutes::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& json = parsed.value();
  SessionMutes mutes;
  if (const WireJSON* muted = json["muted"]) {
    auto list = muteKeyList(*muted);
    if (!list) return std::nullopt;
    mutes.muted = unique(*list);
  }
  if (const WireJSON* guests = json["guests"]) {
    if (!guests->isObject()) return std::nullopt;
    for (const auto& member : *guests->objectValue()) {
      // The list is checked before the account name, so a malformed list refuses the file even
      // under an account that would be dropped.
      auto list = muteKeyList(member.value);
      if (!list) return std::nullopt;
      const std::optional<base::Uuid> account = base::Uuid::parse(member.key);
      if (!account) continue;
      const std::string name = base::text::asciiLowercased(account->text());
      // Two spellings of one account end in the same entry. With [A] under the upper-case name and
      // [a, B] under the lower-case one, the joined list is [A, a, B] and unique makes it [A, B].
      std::vector<std::string> joined = mutes.guests[name];
      joined.insert(joined.end(), list->begin(), list->end());
      joined = unique(joined);
      if (joined.empty()) {
        // The lookup above created the entry, so it has to go again when no valid key is left;
        // otherwise the guest would keep an empty list.
        mutes.guests.erase(name);
      } else {
        mutes.guests[name] = std::move(joined);
      }
    }
  }
  return mutes;
}

std::string SessionMutes::encoded() const {
  WireJSON json = WireJSON::object();
  // Written even when empty, unlike the guests.
  json.set("muted", muteKeyArray(muted));
  if (!guests.empty()) {
    WireJSON map = WireJSON::object();
    for (const auto& [account, keys] : guests) map.set(account, muteKeyArray(keys));
    json.set("guests", std::move(map));
  }
  return prettyStateJson(json);
}

SessionMutes SessionMutes::load(const std::filesystem::path& file, base::Clock::WallTime now,
                                const platform::LogLines& log) {
  StateLoad<SessionMutes> loaded = loadStateFile<SessionMutes>(file, now, &SessionMutes::decode);
  if (loaded.value) return *loaded.value;
  // Starting with no mutes is right; the file is kept aside for a person to look at.
  if (loaded.setAside) {
    // Logged only when a file was set aside, so a first start without a file stays silent.
    log.error(std::string(kFileName) + "을 읽지 못해 알림을 끈 세션 없이 시작해요 (" +
              *loaded.setAside + ")");
  }
  return {};
}

base::Result<void> SessionMutes::save(const std::filesystem::path& file) const {
  // A replace that got past the rename holds the new state: take it, even unflushed.
  return base::requireReplaced(platform::replaceStateFile(file, encoded(), platform::FileSecrecy::Shared));
}

bool SessionMutes::isMuted(std::string_view key, std::string_view guest) const {
  const auto found = guests.find(base::text::asciiLowercased(guest));
  return found != guests.end() &&
         std::find(found->second.begin(), found->second.end(), key) != found->second.end();
}

bool SessionMutes::isOwnerMuted(std::string_view key) const {
  return std::find(muted.begin(), muted.end(), key) != muted.end();
}

void SessionMutes::set(const std::string& key, bool mute, std::string_view guest) {
  const std::string account = base::text::asciiLowercased(guest);
  if (mute) {
    // This creates the guest's entry when there is none; the push below fills it, so no empty list
    // remains.
    std::vector<std::string>& list = guests[account];
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
    return;
  }
  const auto found = guests.find(account);
  if (found == guests.end()) return;
  removeEvery(found->second, key);
  // A guest without mutes must leave the map: an empty list would make two equal states compare as
  // different and would be written to the file.
  if (found->second.empty()) guests.erase(found);
}

void SessionMutes::setOwner(const std::string& key, bool mute) {
  if (!mute) {
    removeEvery(muted, key);
  } else if (!isOwnerMuted(key)) {
    muted.push_back(key);
  }
}

bool SessionMutes::moveOwner(const std::string& from, const std::string& to) {
  const auto at = std::find(muted.begin(), muted.end(), from);
  if (at == muted.end()) return false;
  // The position now points at the element after the removed one, so inserting there restores the
  // place: moving A to X in [B, A, C] gives [B, C], then [B, X, C]. Erasing first also means that
  // a move to the same key puts it back and returns true.
  const auto position = muted.erase(at);
  if (!isOwnerMuted(to)) muted.insert(position, to);
  return true;
}

bool SessionMutes::forgetGuests(const std::string& key) {
  const bool held = std::any_of(guests.begin(), guests.end(), [&](const auto& entry) {
    return std::find(entry.second.begin(), entry.second.end(), key) != entry.second.end();
  });
  if (!held) return false;
  // The account names are copied first because set erases a guest whose list becomes empty, which
  // would break a loop running over the map itself.
  std::vector<std::string> accounts;
  for (const auto& entry : guests) accounts.push_back(entry.first);
  for (const std::string& account : accounts) set(key, false, account);
  return true;
}

std::optional<std::vector<std::string>> SessionMutes::guestMuted(
    std::string_view guest, const std::vector<std::string>& shared) const {
  const auto found = guests.find(base::text::asciiLowercased(guest));
  if (found == guests.end()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& key : found->second) {
    // Walks the guest's own list, so the order is the guest's and not that of the shared sessions.
    if (std::find(shared.begin(), shared.end(), key) != shared.end()) out.push_back(key);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

SessionMutes::Outcome SessionMutes::apply(const Request& request,
                                          const std::filesystem::path& file) {
  using Kind = Outcome::Kind;
  const std::optional<std::string> key = wire::SessionKey::normalized(request.key);
  if (!key) return {Kind::BadKey, "", std::string(kBadKey) + request.key};
  // Works on a copy, so a failed save leaves the current value as it was.
  SessionMutes next = *this;
  if (request.guest) {
    next.set(*key, request.mute, *request.guest);
  } else {
    next.setOwner(*key, request.mute);
  }
  // A request that changes nothing ends here without touching the file.
  if (next == *this) return {Kind::Unchanged, *key, ""};
  if (auto saved = next.save(file); saved.isError()) {
    return {Kind::SaveFailed, *key, std::string(kSaveFailed) + saved.error().text()};
  }
  *this = std::move(next);
  return {Kind::Saved, *key, ""};
}

}  // namespace varnel::kit
