#pragma once
// The pieces the client envelope's case tables share. For client_message*.cpp and
// net_command.cpp only.
//
// The cases are split over four tables by area, each in its own source so the
// build stays fast: sessions, chat and terminals (client_message_sessions.cpp);
// device network, power, ports, shells and node settings (_machine.cpp); files,
// attachments, screen, remote sessions, runs and copies (_files.cpp); memos,
// searches, history, shares, outside sessions, groups, onboarding and feedback
// (_memos.cpp). client_message.cpp asks them in turn. A type string belongs to one
// table only (the round-trip test of every sample catches a second claim).
//
// Thread safety: the tables are immutable after their first use (function-local
// statics); safe from any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "node/wire/message/client_message.h"

namespace varnel::wire::client_message_detail {

// The member names of client messages, each written exactly as its name. One name
// serves several messages with the JSON kind each gives it ("session" is a UUID in
// most messages and a sign-in record in "net.login").
namespace Key {
inline constexpr std::string_view type = "type";
inline constexpr std::string_view token = "token";
inline constexpr std::string_view session = "session";
inline constexpr std::string_view workspace = "workspace";
inline constexpr std::string_view path = "path";
inline constexpr std::string_view title = "title";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view request = "request";
inline constexpr std::string_view decision = "decision";
inline constexpr std::string_view answers = "answers";
inline constexpr std::string_view feedback = "feedback";
inline constexpr std::string_view data = "data";
inline constexpr std::string_view cols = "cols";
inline constexpr std::string_view rows = "rows";
inline constexpr std::string_view keep = "keep";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view visible = "visible";
inline constexpr std::string_view features = "features";
inline constexpr std::string_view invite = "invite";
inline constexpr std::string_view url = "url";
inline constexpr std::string_view scope = "scope";
inline constexpr std::string_view stun = "stun";
inline constexpr std::string_view cert = "cert";
inline constexpr std::string_view email = "email";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view machine = "machine";
inline constexpr std::string_view port = "port";
inline constexpr std::string_view label = "label";
inline constexpr std::string_view id = "id";
inline constexpr std::string_view agent = "agent";
inline constexpr std::string_view toolUseID = "toolUseID";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view action = "action";
inline constexpr std::string_view active = "active";
inline constexpr std::string_view attentive = "attentive";
inline constexpr std::string_view whenIdle = "whenIdle";
inline constexpr std::string_view on = "on";
inline constexpr std::string_view key = "key";
inline constexpr std::string_view steps = "steps";
inline constexpr std::string_view groups = "groups";
inline constexpr std::string_view baseVersion = "baseVersion";
inline constexpr std::string_view paths = "paths";
inline constexpr std::string_view folders = "folders";
inline constexpr std::string_view subfolder = "subfolder";
inline constexpr std::string_view includeAll = "includeAll";
inline constexpr std::string_view files = "files";
inline constexpr std::string_view model = "model";
inline constexpr std::string_view level = "level";
inline constexpr std::string_view have = "have";
inline constexpr std::string_view page = "page";
inline constexpr std::string_view before = "before";
inline constexpr std::string_view limit = "limit";
inline constexpr std::string_view ids = "ids";
inline constexpr std::string_view conversation = "conversation";
inline constexpr std::string_view offset = "offset";
inline constexpr std::string_view segment = "segment";
inline constexpr std::string_view open = "open";
inline constexpr std::string_view after = "after";
inline constexpr std::string_view permission = "permission";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view run = "run";
inline constexpr std::string_view copy = "copy";
inline constexpr std::string_view add = "add";
inline constexpr std::string_view edit = "edit";
inline constexpr std::string_view query = "query";
inline constexpr std::string_view discardMemos = "discardMemos";
inline constexpr std::string_view language = "language";
inline constexpr std::string_view account = "account";
inline constexpr std::string_view role = "role";
}  // namespace Key

inline constexpr std::array<std::string_view, 69> kKeys = {
    Key::type,         Key::token,    Key::session, Key::workspace,    Key::path,
    Key::title,        Key::text,     Key::mode,    Key::request,      Key::decision,
    Key::answers,      Key::feedback, Key::data,    Key::cols,         Key::rows,
    Key::keep,         Key::name,     Key::visible, Key::features,     Key::invite,
    Key::url,          Key::scope,    Key::cert,    Key::email,        Key::network,
    Key::machine,      Key::port,     Key::label,   Key::id,           Key::agent,
    Key::toolUseID,    Key::settings, Key::action,  Key::active,       Key::attentive,
    Key::whenIdle,     Key::on,       Key::key,     Key::steps,        Key::groups,
    Key::baseVersion,  Key::paths,    Key::folders, Key::subfolder,    Key::includeAll,
    Key::files,        Key::model,    Key::level,   Key::have,         Key::page,
    Key::before,       Key::limit,    Key::ids,     Key::conversation, Key::offset,
    Key::segment,      Key::open,     Key::after,   Key::permission,   Key::start,
    Key::run,          Key::copy,     Key::add,     Key::edit,         Key::query,
    Key::discardMemos, Key::language, Key::account, Key::role,
};

// One area's case table, behind plain functions so the areas compile apart.
struct Area {
  // The case named `type` with its members read; nothing when the area has no
  // row for the type. Throws base::DecodeFailure when a member fails its rule.
  std::optional<ClientMessage> (*decode)(std::string_view type, const base::WireJSON& object,
                                         const base::CodingOptions& options);
  // The type string of the message's case; nothing when the case is not the area's.
  std::optional<std::string_view> (*typeOf)(const ClientMessage& message);
  // The message's members (without "type"); nothing when the case is not the area's.
  std::optional<base::WireJSON> (*encode)(const ClientMessage& message,
                                          const base::CodingOptions& options);
};

// The area of a case table: `table` returns the area's table (built on first use).
template <auto table>
const Area& areaOf() {
  static constexpr Area area{
      [](std::string_view type, const base::WireJSON& object, const base::CodingOptions& options) {
        return table().decode(type, object, options);
      },
      [](const ClientMessage& message) { return table().typeOf(message); },
      [](const ClientMessage& message, const base::CodingOptions& options) {
        return table().encode(message, options);
      }};
  return area;
}

const Area& sessionsArea();
const Area& machineArea();
const Area& filesArea();
const Area& memosArea();

// The nine power type strings, in the order of the power commands' table.
std::span<const std::string_view> powerTypes();

// A row's hand reader for a member whose text must be one raw value of E: a text
// outside the set makes the message Unknown with its type string; a missing or
// non-string member still fails (required rule).
template <class Case, class E>
auto rawValueOrUnknown(std::string_view key, E Case::*member) {
  return [key, member](std::string_view type, const base::ObjectReader& reader) -> ClientMessage {
    const std::optional<E> value = base::enumFromRaw<E>(reader.need<std::string>(key));
    if (!value) return ClientMessage::Unknown{std::string(type)};
    Case out{};
    out.*member = *value;
    return out;
  };
}

// The log form shared by ClientMessage and NetCommand: `object` is a whole encoded
// message ("type" included). Secrets are replaced by kRedacted before anything is
// written.
std::string describeMessage(base::WireJSON object);

}  // namespace varnel::wire::client_message_detail
