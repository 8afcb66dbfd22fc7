#pragma once
// Session groups: the named groups into which a signed-in user sorts the sessions and
// workspaces of all their PCs. The hosted service keeps the list per account; the node
// fetches it, relays it to its clients and forwards a client's changes.
//
//   WireSessionGroups       the account's list with its version (the service's answer)
//   WireSessionGroups::Group one group: id, name and item keys ("groups.set" sends these)
//   WireSessionGroups::Item  the typed reading of one item key ("ws:", "s:", "ext:")
//   WireSessionGroupsState  what a client is shown ("sessionGroups", under "groups")
//
// The node neither reads item keys nor checks the limits: it passes lists through
// unchanged, and the service judges the list it is asked to save.
//
//   auto item = WireSessionGroups::Item::fromKey("s:<node uuid>:<session uuid>");
//   item->key()   // "s:" + both identifiers in lower case
//
// Thread safety: plain values; every function is pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

struct WireSessionGroups {
  // Limits of a list. Only the service enforces them.
  static constexpr std::int64_t maxGroups = 50;
  static constexpr std::int64_t maxNameLength = 40;  // user-perceived characters
  static constexpr std::int64_t maxItemsPerGroup = 500;
  static constexpr std::int64_t maxItems = 2000;

  struct Group {
    std::string id{};                  // the group's id within the account
    std::string name{};                // the name the user gave it
    std::vector<std::string> items{};  // item keys, in their order

    bool operator==(const Group&) const = default;
  };

  // One member of a group, read from its key: a case prefix and two identifiers.
  struct Item {
    struct Workspace {  // "ws:": a workspace of that node
      base::Uuid node{};
      base::Uuid workspace{};
      bool operator==(const Workspace&) const = default;
    };
    struct Session {  // "s:": a session of that node
      base::Uuid node{};
      base::Uuid session{};
      bool operator==(const Session&) const = default;
    };
    struct External {  // "ext:": an outside agent session found on that node
      base::Uuid node{};
      base::Uuid id{};
      bool operator==(const External&) const = default;
    };

    std::variant<Workspace, Session, External> value;

    // Exactly three ":"-separated parts: "ws", "s" or "ext" (case-sensitive), then two
    // identifiers in the 36-character form, hex digits in either case. Nothing for any
    // other text.
    static std::optional<Item> fromKey(std::string_view key);
    // The prefix, the first identifier, ":" and the second identifier, both in lower
    // case: 75 characters for a session, 76 for a workspace, 77 for an external item.
    std::string key() const;
    // The node of any case.
    base::Uuid node() const;

    bool operator==(const Item&) const = default;
  };

  std::int64_t version = 0;     // the service's version of the list; later is higher
  std::vector<Group> groups{};  // in their order

  bool operator==(const WireSessionGroups&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSessionGroups::Group& out);
base::WireJSON wireEncode(const WireSessionGroups::Group& value,
                          const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSessionGroups& out);
base::WireJSON wireEncode(const WireSessionGroups& value, const base::CodingOptions& options);

struct WireSessionGroupsState {
  enum class Status {
    Ready,        // "ready": `groups` is the account's current list
    SignedOut,    // "signedOut": no account, its sign-in ended, or it is suspended
    Unavailable,  // "unavailable": could not fetch or save now; `groups` is the last list
  };

  Status status = Status::SignedOut;
  std::optional<WireSessionGroups> groups{};  // the list to show
  std::optional<std::string> message{};       // a Korean sentence explaining the status

  bool operator==(const WireSessionGroupsState&) const = default;
};
// Strict: a string that is not one of the three fails.
std::span<const base::EnumName<WireSessionGroupsState::Status>> enumNames(
    WireSessionGroupsState::Status);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSessionGroupsState& out);
base::WireJSON wireEncode(const WireSessionGroupsState& value, const base::CodingOptions& options);

// The sentences a client gets when its "groups.set" is not saved.
namespace session_group_texts {
// No account is signed in on this node.
inline constexpr std::string_view kSignInNeeded =
    "Varnel Code 계정으로 로그인하면 그룹을 쓸 수 있어요.";
// The service answered 409: the list changed elsewhere since the client's version.
inline constexpr std::string_view kChangedElsewhere =
    "다른 기기에서 먼저 그룹을 바꿨어요. 다시 해 주세요.";
// The service refused the list (400) without a message of its own.
inline constexpr std::string_view kListRefused =
    "그룹 정보가 맞지 않아요. 그룹 이름과 개수를 확인해 주세요.";
}  // namespace session_group_texts

}  // namespace varnel::wire

template <>
struct std::hash<varnel::wire::WireSessionGroups::Item> {
  std::size_t operator()(const varnel::wire::WireSessionGroups::Item& item) const noexcept;
};
