/*
 * Reads and writes network commands as flat JSON objects whose "type" picks the command. A single
 * table, built on first use, ties each type string to a case and its member rules, and decoding,
 * encoding and type lookup all go through it. The description is derived from the encoded form,
 * and streaming prints that description.
 */
#include "node/wire/message/net_command.h"

#include <array>
#include <ostream>

#include "base/json/record_coding.h"
#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_table.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace {

using base::lenient;
using base::maybe;
using base::need;
using N = NetCommand;

// Rows below refer to these strings by index, so reordering or inserting here without changing the
// rows would give commands the wrong type: kTypes[6] must stay "net.leave" for Leave. The table
// and types() both hand out views into this array, which therefore needs static storage.
constexpr std::array<std::string_view, 12> kTypes = {
    "net.join",    "net.control.start", "net.web.enable",  "net.login",
    "net.login.local", "net.account.link", "net.leave",   "net.control.stop",
    "net.invite",  "net.web.disable",   "net.logout",      "net.account.connect",
};

// One row per command, in the order of the cases; members in the order they are
// read. The sign-in record under "session" is lenient: one that does not read is
// dropped.
const auto& commandTable() {
  static const auto rows = messageTable<N::Value>(
      messageCase<N::Join>(kTypes[0], need(client_message_detail::Key::invite, &N::Join::invite)),
      messageCase<N::StartControl>(
          kTypes[1], maybe(client_message_detail::Key::scope, &N::StartControl::scope).unknownAs(WireNet::Scope::Local),
          maybe(client_message_detail::Key::url, &N::StartControl::url),
          maybe(client_message_detail::Key::stun, &N::StartControl::stun)),
      messageCase<N::EnableWeb>(kTypes[2], need(client_message_detail::Key::cert, &N::EnableWeb::cert)),
      messageCase<N::Login>(kTypes[3], need(client_message_detail::Key::invite, &N::Login::invite),
                            need(client_message_detail::Key::email, &N::Login::email),
                            need(client_message_detail::Key::network, &N::Login::network),
                            maybe(client_message_detail::Key::cert, &N::Login::cert),
                            lenient(client_message_detail::Key::session, &N::Login::session)),
      messageCase<N::LoginLocal>(kTypes[4], need(client_message_detail::Key::email, &N::LoginLocal::email),
                                 lenient(client_message_detail::Key::session, &N::LoginLocal::session)),
      messageCase<N::AccountLink>(kTypes[5], need(client_message_detail::Key::path, &N::AccountLink::path),
                                  need(client_message_detail::Key::request, &N::AccountLink::request)),
      messageCase<N::Leave>(kTypes[6]), messageCase<N::StopControl>(kTypes[7]),
      messageCase<N::Invite>(kTypes[8]), messageCase<N::DisableWeb>(kTypes[9]),
      messageCase<N::Logout>(kTypes[10]), messageCase<N::AccountConnect>(kTypes[11]));
  return rows;
}

}  // namespace

// The result is dereferenced unchecked, so an alternative added to N::Value needs a row in the
// table as well. The same holds for encoding below.
std::string_view NetCommand::type() const { return *commandTable().typeOf(value); }

std::span<const std::string_view> NetCommand::types() { return kTypes; }

std::string NetCommand::description() const {
  return client_message_detail::describeMessage(wireEncode(*this, WireCoding::kOptions));
}

std::ostream& operator<<(std::ostream& out, const NetCommand& command) {
  return out << command.description();
}

// Throws DecodeFailure on any failed rule. The output is assigned last, so a failed read leaves
// the previous command in place.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, NetCommand& out) {
  const base::ObjectReader reader(value, options);
  const std::string type = reader.need<std::string>(client_message_detail::Key::type);
  std::optional<N::Value> command = commandTable().decode(type, value, options);
  // There is no unknown case to fall back to: a type that no row reads is an error, with the
  // "type" key put on its path so that the report points at that member.
  if (!command) {
    base::DecodeFailure failure{std::string(base::decode_messages::kUnknownRaw)};
    failure.prependKey(client_message_detail::Key::type);
    throw failure;
  }
  out.value = std::move(*command);
}

base::WireJSON wireEncode(const NetCommand& value, const base::CodingOptions& options) {
  base::WireJSON object = *commandTable().encode(value.value, options);
  // The table encodes the members without the type, so it has to be added here for the object to
  // be readable again.
  object.set(std::string(client_message_detail::Key::type), base::WireJSON::string(std::string(value.type())));
  return object;
}

}  // namespace varnel::wire
