#pragma once
// ShareBook: which other accounts of the hosted service ("guests") may see each of the
// node's hosted sessions, and with which role. For every shared session the ordered list of
// its guests (`ShareEntry`), in the order they were added; the owner's display name as the
// service last gave it. A plain value: the node holds one (in `ShareDesk`), loaded from
// "shares.json" at start and replaced only through the desk's one apply step.
//
//   ShareBook book = ShareBook::decode(text).normalized();   // lenient: never fails
//   book.role("c0ffee00-…", session)        // Write, Read, or none (no active entry)
//   book.sharedSessions("c0ffee00-…")       // the sessions this account may see
//   std::string file = book.encode();       // pretty, sorted keys, ISO 8601 dates
//
// A normalised book (the only kind the node holds): keys are upper-case session UUID text,
// accounts lower-case UUID text, no list empty, no account twice in one list. The lookups are
// exact and rely on that; accounts given to them are compared lower-cased.
//
// Thread safety: a plain value; the functions are pure (no file, lock or thread).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit {

// One guest of one session.
struct ShareEntry {
  std::string account{};  // the guest's account id: lower-case UUID text once normalised
  std::string name{};     // display name as the service gave it; empty when unknown
  std::string email{};    // empty when unknown
  wire::WireShareRole role = wire::WireShareRole::Read;
  // A paused entry grants nothing (the lookups pass it over) but still counts for hasWriter.
  wire::WireShareState state = wire::WireShareState::Active;
  base::Date addedAt{};

  bool operator==(const ShareEntry&) const = default;
};

struct ShareBook {
  static constexpr std::string_view kFileName = "shares.json";
  // What "addedAt" reads as when the file has none: the earliest time the file's form can
  // write, so that it reads back the same.
  static base::Date earliest();

  // Session id text -> its guests in the order they were added.
  std::map<std::string, std::vector<ShareEntry>> sessions{};
  // The owner's display name as the hosted service last gave it.
  std::optional<std::string> owner{};

  bool operator==(const ShareBook&) const = default;

  // The file's text read key by key; what cannot be read falls back (a bad entry alone is
  // dropped; a top level, "sessions" or "owner" of the wrong shape gives the empty book).
  // The result is not normalised.
  static ShareBook decode(std::string_view text);
  // Pretty printed, keys sorted, "addedAt" as 2025-03-01T09:30:00Z, "owner" only when set.
  std::string encode() const;

  ShareBook normalized() const;

  // The session's guests; empty when it is not shared.
  const std::vector<ShareEntry>& entries(const base::Uuid& session) const;
  // The role of the account's first active entry in the session; none without one.
  std::optional<wire::WireShareRole> role(std::string_view account, const base::Uuid& session) const;
  // The sessions in which the account has an active entry, in ascending key order.
  std::vector<base::Uuid> sharedSessions(std::string_view account) const;
  // True when any entry of the session, active or paused, may write.
  bool hasWriter(const base::Uuid& session) const;

  // An account text in the book's form (a UUID written lower-case); none for any other text.
  static std::optional<std::string> accountKey(std::string_view account);
  // The key a session is kept under (its upper-case UUID text).
  static std::string sessionKey(const base::Uuid& session) { return session.text(); }
};

}  // namespace varnel::kit
