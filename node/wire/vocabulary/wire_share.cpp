/*
 * Converts the session-sharing records and their enumerations between C++ values and JSON. Each
 * record has one constant field table that pairs JSON keys with members, and its wireDecode and
 * wireEncode both go through that table, so reading and writing cannot drift apart. The
 * enumerations have a name table each and a wireDecode that passes through lenientEnum, which is
 * also how a role, state or reason inside a record comes to be read. Leniency covers unknown
 * strings, while a missing required key still fails.
 */
#include "node/wire/vocabulary/wire_share.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

namespace {

// A leniently read enumeration: a string that is none of its raw values reads as
// `fallback`; a value that is not a string fails.
template <class E>
E lenientEnum(const WireJSON& value, E fallback) {
  // Yields a null pointer when the JSON value is not a string, which keeps a wrong kind such as 5
  // apart from an unknown string such as "admin".
  const std::string* text = value.stringValue();
  // Must not return, because the next line dereferences the pointer.
  if (!text) base::throwDecodeFailure(base::decode_messages::kWrongKind);
  // The match is exact: "write" gives Write, while "Write" and the empty string find no name and
  // give the fallback.
  return base::enumFromRaw<E>(*text).value_or(fallback);
}

}  // namespace

// The unnamed parameter carries no information; its type alone selects the overload for this
// enumeration.
std::span<const EnumName<WireShareRole>> enumNames(WireShareRole) {
  // Static storage is needed because the returned span only points at the array, which would
  // otherwise be gone when the function returns. A new case needs its entry here to be readable
  // from its text.
  static constexpr EnumName<WireShareRole> kNames[] = {
      {WireShareRole::Read, "read"},
      {WireShareRole::Write, "write"},
  };
  return kNames;
}

// An unknown role falls back to the lesser right, so a role name this build does not know cannot
// turn a guest into a writer.
void wireDecode(const WireJSON& value, const CodingOptions&, WireShareRole& out) {
  out = lenientEnum(value, WireShareRole::Read);
}

std::span<const EnumName<WireShareState>> enumNames(WireShareState) {
  static constexpr EnumName<WireShareState> kNames[] = {
      {WireShareState::Active, "active"},
      {WireShareState::Paused, "paused"},
  };
  return kNames;
}

// The fallback is Paused although a WireShare created in code starts as Active: an unknown state
// text is not taken as a share in force.
void wireDecode(const WireJSON& value, const CodingOptions&, WireShareState& out) {
  out = lenientEnum(value, WireShareState::Paused);
}

std::span<const EnumName<WireShareEnded::Reason>> enumNames(WireShareEnded::Reason) {
  static constexpr EnumName<WireShareEnded::Reason> kNames[] = {
      {WireShareEnded::Reason::Removed, "removed"},
      {WireShareEnded::Reason::Paused, "paused"},
  };
  return kNames;
}

// Handles a reason that is present as a string. An absent one does not depend on this fallback but
// on the member's initial value, which is also Removed; keep the two equal.
void wireDecode(const WireJSON& value, const CodingOptions&, WireShareEnded::Reason& out) {
  out = lenientEnum(value, WireShareEnded::Reason::Removed);
}

namespace {

// A `need` key must be present when reading and is written whatever its value; a `maybe` key may
// be missing. The order of entries here does not set the order in the JSON text, whose keys come
// out sorted: "email" is written before "name".
const auto kShareFields = recordFields<WireShare>(
    need("account", &WireShare::account), need("name", &WireShare::name),
    need("email", &WireShare::email), need("role", &WireShare::role),
    need("state", &WireShare::state), maybe("viewing", &WireShare::viewing));

const auto kGuestFields =
    recordFields<WireGuest>(need("account", &WireGuest::account), need("name", &WireGuest::name),
                            need("owner", &WireGuest::owner));

const auto kGateFields = recordFields<WireShareGate>(
    need("tool", &WireShareGate::tool), maybe("machine", &WireShareGate::machine),
    need("summary", &WireShareGate::summary), maybe("requestedBy", &WireShareGate::requestedBy));

// `reason` is read as plain text and not as an enumeration, so a string outside the constants of
// WireShareResult::Reason is kept as it came.
const auto kResultFields = recordFields<WireShareResult>(
    need("session", &WireShareResult::session), need("email", &WireShareResult::email),
    need("ok", &WireShareResult::ok), maybe("reason", &WireShareResult::reason));

// `reason` is a plain member and not a std::optional, so `maybe` works in one direction only: a
// missing or null key leaves the initial Removed in place, but writing has no empty state to leave
// out and puts "reason" in the text.
const auto kEndedFields = recordFields<WireShareEnded>(need("session", &WireShareEnded::session),
                                                       maybe("reason", &WireShareEnded::reason));

// `role` and `state` are required here too. Their lenient reading helps with an unknown text, such
// as "admin" read as Read, but not with a missing key.
const auto kReceivedFields = recordFields<WireReceivedShare>(
    need("id", &WireReceivedShare::id), need("owner", &WireReceivedShare::owner),
    need("node", &WireReceivedShare::node), need("machine", &WireReceivedShare::machine),
    need("session", &WireReceivedShare::session), need("title", &WireReceivedShare::title),
    need("role", &WireReceivedShare::role), need("state", &WireReceivedShare::state),
    need("online", &WireReceivedShare::online));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireShare& out) {
  kShareFields.decode(value, options, out);
}
WireJSON wireEncode(const WireShare& value, const CodingOptions& options) {
  return kShareFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireGuest& out) {
  kGuestFields.decode(value, options, out);
}
WireJSON wireEncode(const WireGuest& value, const CodingOptions& options) {
  return kGuestFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireShareGate& out) {
  kGateFields.decode(value, options, out);
}
WireJSON wireEncode(const WireShareGate& value, const CodingOptions& options) {
  return kGateFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireShareResult& out) {
  kResultFields.decode(value, options, out);
}
WireJSON wireEncode(const WireShareResult& value, const CodingOptions& options) {
  return kResultFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireShareEnded& out) {
  kEndedFields.decode(value, options, out);
}
WireJSON wireEncode(const WireShareEnded& value, const CodingOptions& options) {
  return kEndedFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireReceivedShare& out) {
  kReceivedFields.decode(value, options, out);
}
WireJSON wireEncode(const WireReceivedShare& value, const CodingOptions& options) {
  return kReceivedFields.encode(value, options);
}

}  // namespace varnel::wire
