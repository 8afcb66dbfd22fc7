#pragma once
// SessionMutes: which sessions the owner and each share guest muted, kept in
// "session-notify.json" in the data folder: the only notice state that outlives the node.
//
//   SessionMutes mutes = SessionMutes::load(dataDir / "session-notify.json", now, log);
//   SessionMutes next = mutes;
//   next.setOwner("ext:1f0c…", true);           // keys as SessionKey::normalized gives them
//   if (next != mutes) TRY(next.save(file));    // then take it in memory
//
// Keys are normalised session keys: the upper-case UUID text of a hosted session, or
// "ext:" and the upper-case UUID of an outside session. Guests are keyed by their account
// in lower case. No list holds a key twice, and no guest has an empty list.
//
// Thread safety: a plain value. `load` and `save` do blocking file I/O.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

struct SessionMutes {
  std::vector<std::string> muted;                           // the owner's, in muting order
  std::map<std::string, std::vector<std::string>> guests;  // account (lower case) → keys

  static constexpr std::string_view kFileName = "session-notify.json";
  static constexpr std::string_view kBadKey = "세션 키가 이상해요: ";
  static constexpr std::string_view kSaveFailed = "알림 설정을 저장하지 못했어요: ";

  // The mutes in the file. Never fails: a missing file is no mutes, silently; a file
  // that exists but cannot be read or decoded is moved aside
  // ("session-notify.json.broken-N") with an ERROR line and gives no mutes. Entries that
  // are no session keys and guest accounts that are no UUIDs are dropped; accounts that
  // differ only in letter case are joined. Blocking I/O.
  static SessionMutes load(const std::filesystem::path& file, base::Clock::WallTime now,
                           const platform::LogLines& log);
  // Nothing when the bytes are no JSON object of that shape.
  static std::optional<SessionMutes> decode(std::string_view bytes);
  // Pretty printed with sorted keys; "guests" only when some guest muted something.
  std::string encoded() const;
  // Replaces the file atomically. Blocking I/O.
  [[nodiscard]] base::Result<void> save(const std::filesystem::path& file) const;

  // Normalised keys, invalid ones dropped, each kept at its first place.
  static std::vector<std::string> unique(const std::vector<std::string>& keys);

  bool isMuted(std::string_view key, std::string_view guest) const;
  bool isOwnerMuted(std::string_view key) const;
  // Mute (append unless present) or unmute (remove every occurrence).
  void set(const std::string& key, bool mute, std::string_view guest);
  void setOwner(const std::string& key, bool mute);
  // An owner mute follows its session to a new key, at the same place; it disappears
  // when the new key is muted already. False (and no change) when `from` is not muted.
  bool moveOwner(const std::string& from, const std::string& to);
  // Takes the key out of every guest's list. False when no guest had it.
  bool forgetGuests(const std::string& key);
  // The guest's mutes among `shared` (upper-case UUID texts of the sessions shared with
  // the guest), in the guest's order; nothing when none.
  std::optional<std::vector<std::string>> guestMuted(std::string_view guest,
                                                     const std::vector<std::string>& shared) const;

  // A client's "session.mute" / "session.unmute", as the node applies it: the key
  // normalised (else refused with kBadKey and the key as sent), the guest's list or the
  // owner's changed, the file written, and only then the value taken. Blocking I/O.
  struct Request {
    std::string key;                   // as the client sent it
    bool mute = true;
    std::optional<std::string> guest;  // the share guest's account; absent: the owner
  };
  struct Outcome {
    enum class Kind { BadKey, Unchanged, Saved, SaveFailed };
    Kind kind = Kind::Unchanged;
    std::string key;      // the normalised key (Unchanged, Saved)
    std::string message;  // the text for the client (BadKey, SaveFailed)
  };
  Outcome apply(const Request& request, const std::filesystem::path& file);

  bool operator==(const SessionMutes&) const = default;
};

}  // namespace varnel::kit
