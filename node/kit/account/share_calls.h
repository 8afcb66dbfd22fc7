#pragma once
// The owner's share calls of the hosted service, as records: the account behind an e-mail
// address (`ShareLookup`, or why not: `ShareLookupFailure`), one session's whole guest list
// sent (`ShareSync`) and the service's view of it (`ShareSyncReply`), and everything the
// service holds for this node (`OwnerShares`). The calls are AccountService::lookupShare,
// putShares and ownerShares (account_shares.cpp).
//
// Roles and states from the service decide who may read or steer a session: they are read
// strictly ("read"/"write", "active"/"paused"; any other text drops the item that carries
// it), never with the wire's lenient reading meant for clients.
//
//   ShareSync sync{.node = "…", .session = id, .title = "작업", .machine = "작업실 PC",
//                  .shares = {{.account = "c0ffee00-…", .role = WireShareRole::Write}}};
//   sync.encode()   // {"machine":…,"node":…,"session":"9a8b…" (lower case),"shares":[…],…}
//
// Thread safety: plain values.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "node/kit/account/account_failure.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit {

struct ShareLookup {
  std::string account;  // lower-case UUID text
  std::string name;
  bool operator==(const ShareLookup&) const = default;
};

struct ShareLookupFailure {
  // The service refuses the recipient (a reason of WireShareResult::Reason), or too many
  // lookups were made ("limit").
  struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  std::variant<Refused, AccountFailure> cause;

  // The reasons a 403 may give about a recipient.
  static const std::set<std::string, std::less<>>& recipientReasons();
  bool operator==(const ShareLookupFailure&) const = default;
};

struct ShareSync {
  struct Item {
    std::string account;
    wire::WireShareRole role = wire::WireShareRole::Read;
    bool operator==(const Item&) const = default;
  };
  std::string node;  // this node's id, lower case
  base::Uuid session;
  std::string title;
  std::string machine;
  std::vector<Item> shares;  // empty: the session is no longer shared

  // The body of the put, the session in lower case.
  std::string encode() const;
  bool operator==(const ShareSync&) const = default;
};

struct ShareSyncReply {
  struct Item {
    std::string account;
    std::optional<std::string> name;
    std::optional<std::string> email;
    wire::WireShareState state = wire::WireShareState::Active;
    bool operator==(const Item&) const = default;
  };
  std::string owner;
  std::vector<Item> shares;

  // Every key required except the items' name and e-mail; none for any other body (an
  // item with an unknown state among them).
  static std::optional<ShareSyncReply> decode(std::string_view body);
  bool operator==(const ShareSyncReply&) const = default;
};

struct OwnerShares {
  struct Row {
    base::Uuid session;
    std::string account;
    std::optional<std::string> name;
    std::optional<std::string> email;
    wire::WireShareRole role = wire::WireShareRole::Read;
    wire::WireShareState state = wire::WireShareState::Active;
    bool operator==(const Row&) const = default;
  };
  struct Left {
    base::Uuid session;
    std::string account;
    bool operator==(const Left&) const = default;
  };
  std::vector<Row> shares;
  std::vector<Left> left;

  // Absent lists are empty; an element that does not read is dropped alone; none when the
  // body is no object or a list is not a list.
  static std::optional<OwnerShares> decode(std::string_view body);
  bool operator==(const OwnerShares&) const = default;
};

}  // namespace varnel::kit
