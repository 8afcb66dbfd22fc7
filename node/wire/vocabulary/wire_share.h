#pragma once
// Sharing a session with another account of the hosted service (a guest), as the
// node tells it to its clients:
//
//   WireShare          one guest of a session (the owner's session record, `shares`)
//   WireGuest          who a guest's connection belongs to (the hello record, `guest`)
//   WireShareGate      a guest-driven tool call waiting for the owner (a permission card)
//   WireShareResult    the answer to adding a guest (server message "shareResult",
//                      flattened into the message)
//   WireShareEnded     a share ended (server message "shareEnded", flattened)
//   WireReceivedShare  a session that another account shares with this one (the state,
//                      `received`)
//
// The three enumerations travel as their raw text and are read leniently from JSON
// (a string that names no case gives the case's default; a value that is not a string
// fails), wherever they sit:
//   WireShareRole          "write" -> Write, any other string -> Read
//   WireShareState         "active" -> Active, any other string -> Paused
//   WireShareEnded::Reason "paused" -> Paused, any other string -> Removed
// The strict conversion from a string is base::enumFromRaw<E>(text) (unknown text:
// nothing); base::rawValue(e) gives the string.
//
//   WireShare guest{.account = "a1", .name = "Kim", .email = "kim@example.com",
//                   .role = WireShareRole::Write, .state = WireShareState::Active};
//   encodeWire(guest)  // {"account":"a1","email":"kim@example.com","name":"Kim",
//                      //  "role":"write","state":"active"}
//
// Thread safety: plain values; the coding functions are pure and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

// What a guest may do with a shared session.
enum class WireShareRole {
  Read,   // "read": watches the session
  Write,  // "write": may also send input to the session
};
std::span<const base::EnumName<WireShareRole>> enumNames(WireShareRole);
// Lenient: "write" gives Write, every other string Read; a non-string fails.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareRole& out);

// Whether a share is in force.
enum class WireShareState {
  Active,  // "active"
  Paused,  // "paused": the owner paused the share
};
std::span<const base::EnumName<WireShareState>> enumNames(WireShareState);
// Lenient: "active" gives Active, every other string Paused; a non-string fails.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareState& out);

// One guest of a session, for the owner's clients.
struct WireShare {
  std::string account{};  // the guest's account identifier at the hosted service
  std::string name{};     // the guest's display name
  std::string email{};
  WireShareRole role = WireShareRole::Read;
  WireShareState state = WireShareState::Active;
  // True while the guest has a connection viewing this session; the node leaves it out
  // otherwise (it never writes false, but a false that was read is kept).
  std::optional<bool> viewing{};

  bool operator==(const WireShare&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireShare& out);
base::WireJSON wireEncode(const WireShare& value, const base::CodingOptions& options);

// The identity told to a share guest's connection in its hello record.
struct WireGuest {
  std::string account{};  // the guest's account identifier
  std::string name{};     // the guest's display name
  std::string owner{};    // the owner's display name, as shown to guests

  bool operator==(const WireGuest&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireGuest& out);
base::WireJSON wireEncode(const WireGuest& value, const base::CodingOptions& options);

// A cross-machine tool call, made in a session shared with a guest who may write, that
// waits for the owner's approval.
struct WireShareGate {
  std::string tool{};                        // the node tool being called
  std::optional<std::string> machine{};      // the PC the call targets, when it names one
  std::string summary{};                     // the Korean one-line summary of the call
  std::optional<std::string> requestedBy{};  // who last sent input to the session, if known

  bool operator==(const WireShareGate&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareGate& out);
base::WireJSON wireEncode(const WireShareGate& value, const base::CodingOptions& options);

// The answer to a request to add a guest. The server message "shareResult" carries
// these members beside "type".
struct WireShareResult {
  // The reason strings the node sends with a refusal (never with a text).
  struct Reason {
    // Not a valid e-mail address, or the hosted service has no account for it.
    static constexpr std::string_view noAccount = "noAccount";
    // The recipient's account still waits for approval.
    static constexpr std::string_view pending = "pending";
    // The recipient is the owner's own account.
    static constexpr std::string_view self_ = "self";
    // The recipient's account is suspended.
    static constexpr std::string_view suspended = "suspended";
    // The session already has its maximum of guests, or the service said "later" (429).
    static constexpr std::string_view limit = "limit";
    // Not signed in, no relay certificate yet, or the lookup failed otherwise.
    static constexpr std::string_view unavailable = "unavailable";
  };

  base::Uuid session{};                 // the session that was to be shared
  std::string email{};                  // the address the owner entered
  bool ok = false;                      // true when the guest was added
  std::optional<std::string> reason{};  // one of Reason when ok is false; absent when ok

  bool operator==(const WireShareResult&) const = default;
};
// The members of "shareResult": "session", "email", "ok" required, "reason" optional.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareResult& out);
base::WireJSON wireEncode(const WireShareResult& value, const base::CodingOptions& options);

// A share of a session with this guest ended. Never an object of its own: the server
// message "shareEnded" carries these members beside "type".
struct WireShareEnded {
  enum class Reason {
    Removed,  // "removed": the owner removed the guest, or the session's shares ended
    Paused,   // "paused": the owner paused the share
  };

  base::Uuid session{};  // the session no longer shared with this guest
  Reason reason = Reason::Removed;

  bool operator==(const WireShareEnded&) const = default;
};
std::span<const base::EnumName<WireShareEnded::Reason>> enumNames(WireShareEnded::Reason);
// Lenient: "paused" gives Paused, every other string Removed; a non-string fails.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareEnded::Reason& out);
// The members of "shareEnded": "session" required; "reason" optional (absent reads as
// removed) and always written.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireShareEnded& out);
base::WireJSON wireEncode(const WireShareEnded& value, const base::CodingOptions& options);

// A session that another account shares with this node's account.
struct WireReceivedShare {
  std::string id{};       // the share's identifier at the hosted service (to leave it)
  std::string owner{};    // the owner, as the hosted service names them
  std::string node{};     // the owner's node identifier
  std::string machine{};  // the owner's PC name
  base::Uuid session{};   // the shared session
  std::string title{};    // the session's title
  WireShareRole role = WireShareRole::Read;
  WireShareState state = WireShareState::Active;
  bool online = false;  // the owner's node was last reported reachable

  bool operator==(const WireReceivedShare&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireReceivedShare& out);
base::WireJSON wireEncode(const WireReceivedShare& value, const base::CodingOptions& options);

}  // namespace varnel::wire
