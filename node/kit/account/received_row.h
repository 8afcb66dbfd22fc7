#pragma once
// The hosted service's records of the guest side of sharing: one session another account
// shares with this one (`ReceivedRow`, GET /api/app/shares/received) and one pass that lets
// this PC's share client reach an owner's node (`SharePass`, POST /api/app/shares/pass).
//
//   auto rows = ReceivedRow::list(body);   // nothing: the body is no list at all
//   for (const ReceivedRow& row : *rows) row.received();   // the client record, offline
//
// The list is read leniently: an element that does not decode (a key missing, a wrong type,
// a role or state other than "read"/"write" and "active"/"paused", an id or node that is no
// UUID) is dropped and its neighbours kept. A pass answer is read strictly: one bad pass makes
// the whole answer unreadable.
//
// Thread safety: plain values; the functions are pure.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit {

struct ReceivedRow {
  std::string id;       // the share's id (UUID text, as the service wrote it)
  std::string owner;    // the owner's display name
  std::string node;     // the owner's node that hosts the session (UUID text)
  std::string machine;  // the owner's PC name
  base::Uuid session;
  std::string title;
  wire::WireShareRole role = wire::WireShareRole::Read;
  wire::WireShareState state = wire::WireShareState::Active;
  bool operator==(const ReceivedRow&) const = default;

  // The body {"shares": [...]}: the rows that decode, in order; nothing when the body is not
  // JSON or has no "shares" array.
  static std::optional<std::vector<ReceivedRow>> list(std::string_view body);
  // The same values for clients, `online` false (the live mark is added when it is shown).
  wire::WireReceivedShare received() const;
};

struct SharePass {
  std::string node;  // the owner node the pass opens
  std::string cert;  // the pass itself (a secret: handed to the share client unchanged)
  bool operator==(const SharePass&) const = default;

  // The body {"passes": [{"node", "cert"}, ...]}; nothing when any element lacks a text
  // "node" or "cert", or the body is no such object.
  static std::optional<std::vector<SharePass>> answer(std::string_view body);
};

std::ostream& operator<<(std::ostream& out, const ReceivedRow& row);
// Prints the cert as <redacted>.
std::ostream& operator<<(std::ostream& out, const SharePass& pass);

}  // namespace varnel::kit
