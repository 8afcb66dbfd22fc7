/*
 * Turns server messages into flat JSON objects and back through one static table, in which a row
 * pairs a type string and member rules with a payload struct. Decoding reads "type" first, lets
 * the matching row fill its struct, and falls back to Unknown when no row matches. Encoding lets
 * the row write its members and then adds "type". The same table answers type() and types(), so a
 * case's string is spelled in one place. Two hand-written row parts, AgentDelta and DroppedCount,
 * cover members that need other handling than the stock rules give.
 */
#include "node/wire/message/server_message.h"

#include <array>

#include "base/json/record_coding.h"
#include "node/wire/message/message_envelope_impl.h"
#include "node/wire/message/message_table.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {

// The argument only selects the overload by its type; its value is not used. Reading and writing a
// phase both rest on this list, so an enumerator added without an entry here has no wire text.
std::span<const base::EnumName<WireUsageRefreshPhase>> enumNames(WireUsageRefreshPhase) {
  // Static storage keeps the returned span valid after the call; a plain local array would leave
  // it dangling.
  static constexpr base::EnumName<WireUsageRefreshPhase> kNames[] = {
      {WireUsageRefreshPhase::Started, "started"},
      {WireUsageRefreshPhase::Done, "done"},
      {WireUsageRefreshPhase::Failed, "failed"},
  };
  return kNames;
}

namespace {

using base::lenient;
using base::maybe;
using base::need;
using ServerRow = ServerMessage;

// The member names of server messages. Several cases share a name with different
// content: "session" is a UUID in most cases (and the type string of the detail's
// case), "result" a chat-search result, history hits or a power setup result,
// "ports" forwarded or listening ports.
namespace ServerKey {
constexpr std::string_view type = "type";
constexpr std::string_view hello = "hello";
// Plain text that defaults to empty in "unauthorized" and "unreachable", but one of a fixed set of
// reasons in "shareEnded". A change to the handling of this name has to be checked against each of
// these cases.
constexpr std::string_view reason = "reason";
constexpr std::string_view state = "state";
constexpr std::string_view session = "session";
constexpr std::string_view from = "from";
constexpr std::string_view segments = "segments";
constexpr std::string_view total = "total";
// No row below names this member: it reaches the wire through the flattened delta of "chat". It is
// declared here so that keys() can list it, as are "expiresAt", "failure" and "email", which also
// come from flattened records.
constexpr std::string_view older = "older";
constexpr std::string_view before = "before";
constexpr std::string_view hasMore = "hasMore";
constexpr std::string_view claudeSession = "claudeSession";
constexpr std::string_view folder = "folder";
constexpr std::string_view detail = "detail";
constexpr std::string_view request = "request";
constexpr std::string_view path = "path";
constexpr std::string_view entries = "entries";
constexpr std::string_view error = "error";
constexpr std::string_view workspace = "workspace";
constexpr std::string_view suggestions = "suggestions";
// In "error" and "notice" an absent message becomes empty text, so the difference is lost on
// reading. In "feedbackResult" the field is an optional, and absent stays distinct from "".
constexpr std::string_view message = "message";
constexpr std::string_view check = "check";
constexpr std::string_view net = "net";
constexpr std::string_view code = "code";
constexpr std::string_view expiresAt = "expiresAt";
constexpr std::string_view url = "url";
constexpr std::string_view failure = "failure";
constexpr std::string_view ports = "ports";
constexpr std::string_view agent = "agent";
constexpr std::string_view settings = "settings";
constexpr std::string_view id = "id";
constexpr std::string_view groups = "groups";
constexpr std::string_view pull = "pull";
constexpr std::string_view phase = "phase";
constexpr std::string_view version = "version";
// The rule changes with the case: required text in "run.output", optional text in
// "screen.clipboard", and in "notice" a WireText record read leniently.
constexpr std::string_view text = "text";
constexpr std::string_view ok = "ok";
constexpr std::string_view run = "run";
constexpr std::string_view dropped = "dropped";
constexpr std::string_view exit = "exit";
constexpr std::string_view progress = "progress";
constexpr std::string_view memo = "memo";
constexpr std::string_view result = "result";
constexpr std::string_view window = "window";
constexpr std::string_view email = "email";
}  // namespace Key

// The order after "type" carries no meaning here, but the size does. A 46th name does not compile
// until the count is raised, while removing a name without lowering the count compiles and leaves
// an empty string_view at the end.
constexpr std::array<std::string_view, 45> kServerKeys = {
    ServerKey::type,     ServerKey::hello,     ServerKey::reason,      ServerKey::state,         ServerKey::session,
    ServerKey::from,     ServerKey::segments,  ServerKey::total,       ServerKey::older,         ServerKey::before,
    ServerKey::hasMore,  ServerKey::claudeSession, ServerKey::folder,  ServerKey::detail,        ServerKey::request,
    ServerKey::path,     ServerKey::entries,   ServerKey::error,       ServerKey::workspace,     ServerKey::suggestions,
    ServerKey::message,  ServerKey::check,     ServerKey::net,         ServerKey::code,          ServerKey::expiresAt,
    ServerKey::url,      ServerKey::failure,   ServerKey::ports,       ServerKey::agent,         ServerKey::settings,
    ServerKey::id,       ServerKey::groups,    ServerKey::pull,        ServerKey::phase,         ServerKey::version,
    ServerKey::text,     ServerKey::ok,        ServerKey::run,         ServerKey::dropped,       ServerKey::exit,
    ServerKey::progress, ServerKey::memo,      ServerKey::result,      ServerKey::window,        ServerKey::email,
};

// The delta of "agentChat": "from", "segments" and "total" beside "type", never
// "older". The message's "older" is not read (whatever it holds), so the delta's
// older count is empty after reading.
struct AgentDelta {
  using Record = ServerRow::AgentChat;

  // Binds three of the delta's members and leaves out ChatDelta::older, and both directions go
  // through this one list. That is how the older count is neither read nor written:
  // {"from":0,"segments":[],"total":0,"older":"x"} decodes without the bad "older" ever being
  // looked at.
  static const auto& fields() {
    static const auto table = base::recordFields<ChatDelta>(
        need(ServerKey::from, &ChatDelta::from), need(ServerKey::segments, &ChatDelta::segments),
        need(ServerKey::total, &ChatDelta::total));
    return table;
  }
  // Reads from the whole message object, since the delta has no object of its own. The session and
  // agent fields of `out` belong to the other rules of the row and are left alone.
  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  ServerRow::AgentChat& out) const {
    // Starting from a fresh delta leaves older empty, and the assignment below replaces the whole
    // delta, so no earlier older count in `out` survives.
    ChatDelta delta{};
    fields().decode(object, options, delta);
    out.delta = std::move(delta);
  }
  void encodeInto(const ServerRow::AgentChat& record, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    // Encodes the delta as an object of its own, then copies its members up beside "type". The
    // named local keeps that object alive during the loop, because objectValue() gives a pointer
    // into it.
    const base::WireJSON members = fields().encode(record.delta, options);
    for (const base::WireJSONMember& m : *members.objectValue()) object.set(m.key, m.value);
  }
};

// "dropped" of "run.output": read by the optional rule, written only when 1 or more.
struct DroppedCount {
  using Record = ServerRow::RunOutput;

  // Touches only the dropped field; run and text are filled by their own rules in the row. An
  // absent or null count leaves the optional empty, and a received 0 is kept as 0.
  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  ServerRow::RunOutput& out) const {
    base::recordFields<ServerRow::RunOutput>(maybe(ServerKey::dropped, &ServerRow::RunOutput::dropped))
        .decode(object, options, out);
  }
  // Writing is narrower than reading, so a message can change on a round trip: a count of 0 is
  // left out here and reads back as nothing, which compares unequal to the original.
  void encodeInto(const ServerRow::RunOutput& record, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    // The first test guards the dereference, since the count may be empty. With 3 the member is
    // written as "dropped":3; with 0 or -2 nothing is set.
    if (record.dropped && *record.dropped >= 1) {
      object.set(std::string(ServerKey::dropped), base::wireEncode(*record.dropped, options));
    }
  }
};

// One row per case, in the order of the cases; each member with its rule.
const auto& serverTable() {
  // A new case needs three things that must agree: a struct, an alternative in Payload and a row
  // here. Without the row, type() would dereference an empty optional for that case, and its
  // string would be missing from types(). Unknown is the one alternative that has no row on
  // purpose. Rules in a row all read the same object, which is why need(session) and a flattened
  // delta can stand side by side. A maybe rule on a plain field falls back to the struct's
  // default, while on an optional field it leaves nothing.
  static const auto rows = messageTable<ServerMessage>(
      messageCase<ServerRow::Hello>("hello", need(ServerKey::hello, &ServerRow::Hello::hello)),
      messageCase<ServerRow::Unauthorized>("unauthorized", maybe(ServerKey::reason, &ServerRow::Unauthorized::reason)),
      messageCase<ServerRow::State>("state", need(ServerKey::state, &ServerRow::State::state)),
      messageCase<ServerRow::Chat>("chat", need(ServerKey::session, &ServerRow::Chat::session),
                           flattened(&ServerRow::Chat::delta)),
      messageCase<ServerRow::OlderChat>("chatOlder", need(ServerKey::session, &ServerRow::OlderChat::session),
                                need(ServerKey::before, &ServerRow::OlderChat::before),
                                need(ServerKey::segments, &ServerRow::OlderChat::segments),
                                maybe(ServerKey::hasMore, &ServerRow::OlderChat::hasMore)),
      messageCase<ServerRow::Session>("session", need(ServerKey::detail, &ServerRow::Session::detail)),
      messageCase<ServerRow::Files>("files", need(ServerKey::request, &ServerRow::Files::request),
                            need(ServerKey::path, &ServerRow::Files::path),
                            need(ServerKey::entries, &ServerRow::Files::entries),
                            maybe(ServerKey::error, &ServerRow::Files::error)),
      messageCase<ServerRow::Commands>("commands", need(ServerKey::workspace, &ServerRow::Commands::workspace),
                               need(ServerKey::suggestions, &ServerRow::Commands::suggestions)),
      messageCase<ServerRow::Error>("error", maybe(ServerKey::message, &ServerRow::Error::message)),
      messageCase<ServerRow::ControlCheck>("controlCheck", need(ServerKey::check, &ServerRow::ControlCheck::check)),
      messageCase<ServerRow::Net>("net", need(ServerKey::net, &ServerRow::Net::net)),
      messageCase<ServerRow::NetInvite>("netInvite", flattened(&ServerRow::NetInvite::invite)),
      messageCase<ServerRow::NetLink>("netLink", need(ServerKey::request, &ServerRow::NetLink::request),
                              maybe(ServerKey::url, &ServerRow::NetLink::url),
                              maybe(ServerKey::error, &ServerRow::NetLink::error)),
      messageCase<ServerRow::Unreachable>("unreachable", maybe(ServerKey::reason, &ServerRow::Unreachable::reason)),
      messageCase<ServerRow::Ports>("ports", need(ServerKey::ports, &ServerRow::Ports::ports)),
      messageCase<ServerRow::Listening>("listening", need(ServerKey::request, &ServerRow::Listening::request),
                                need(ServerKey::ports, &ServerRow::Listening::ports)),
      messageCase<ServerRow::AgentChat>("agentChat", need(ServerKey::session, &ServerRow::AgentChat::session),
                                need(ServerKey::agent, &ServerRow::AgentChat::agent), AgentDelta{}),
      messageCase<ServerRow::NodeSettings>("nodeSettings",
                                   need(ServerKey::settings, &ServerRow::NodeSettings::settings)),
      messageCase<ServerRow::Notice>("notice", maybe(ServerKey::message, &ServerRow::Notice::message),
                             lenient(ServerKey::text, &ServerRow::Notice::text)),
      messageCase<ServerRow::ExternalResumed>("externalResumed",
                                      need(ServerKey::id, &ServerRow::ExternalResumed::id),
                                      need(ServerKey::session, &ServerRow::ExternalResumed::session),
                                      need(ServerKey::workspace, &ServerRow::ExternalResumed::workspace)),
      messageCase<ServerRow::PowerSetup>("powerSetup", need(ServerKey::result, &ServerRow::PowerSetup::result)),
      messageCase<ServerRow::SessionGroups>("sessionGroups",
                                    need(ServerKey::groups, &ServerRow::SessionGroups::groups)),
      messageCase<ServerRow::AttachPull>("attachPull", need(ServerKey::pull, &ServerRow::AttachPull::pull)),
      messageCase<ServerRow::UsageRefresh>("usageRefresh", need(ServerKey::request, &ServerRow::UsageRefresh::request),
                                   need(ServerKey::phase, &ServerRow::UsageRefresh::phase)),
      messageCase<ServerRow::RemoteSessionOpened>(
          "session.openedRemote", need(ServerKey::request, &ServerRow::RemoteSessionOpened::request),
          maybe(ServerKey::session, &ServerRow::RemoteSessionOpened::session),
          maybe(ServerKey::claudeSession, &ServerRow::RemoteSessionOpened::claudeSession),
          maybe(ServerKey::error, &ServerRow::RemoteSessionOpened::error),
          maybe(ServerKey::folder, &ServerRow::RemoteSessionOpened::folder)),
      messageCase<ServerRow::ScreenClipboard>("screen.clipboard",
                                      need(ServerKey::request, &ServerRow::ScreenClipboard::request),
                                      maybe(ServerKey::version, &ServerRow::ScreenClipboard::version),
                                      maybe(ServerKey::text, &ServerRow::ScreenClipboard::text),
                                      maybe(ServerKey::error, &ServerRow::ScreenClipboard::error)),
      messageCase<ServerRow::FeedbackResult>("feedbackResult",
                                     need(ServerKey::request, &ServerRow::FeedbackResult::request),
                                     need(ServerKey::ok, &ServerRow::FeedbackResult::ok),
                                     maybe(ServerKey::code, &ServerRow::FeedbackResult::code),
                                     maybe(ServerKey::message, &ServerRow::FeedbackResult::message)),
      messageCase<ServerRow::RunOutput>("run.output", need(ServerKey::run, &ServerRow::RunOutput::run),
                                need(ServerKey::text, &ServerRow::RunOutput::text), DroppedCount{}),
      messageCase<ServerRow::RunExit>("run.exit", need(ServerKey::exit, &ServerRow::RunExit::exit)),
      messageCase<ServerRow::CopyProgress>("copy.progress",
                                   need(ServerKey::progress, &ServerRow::CopyProgress::progress)),
      messageCase<ServerRow::Memo>("memo", need(ServerKey::session, &ServerRow::Memo::session),
                           need(ServerKey::memo, &ServerRow::Memo::memo)),
      messageCase<ServerRow::ChatSearch>("chatSearch", need(ServerKey::result, &ServerRow::ChatSearch::result)),
      messageCase<ServerRow::PromptPolished>("promptPolished", flattened(&ServerRow::PromptPolished::polished)),
      messageCase<ServerRow::HistoryHits>("historyHits", need(ServerKey::result, &ServerRow::HistoryHits::result)),
      messageCase<ServerRow::HistoryWindow>("historyWindow",
                                    need(ServerKey::window, &ServerRow::HistoryWindow::window)),
      messageCase<ServerRow::ShareResult>("shareResult", flattened(&ServerRow::ShareResult::result)),
      messageCase<ServerRow::ShareEnded>("shareEnded", flattened(&ServerRow::ShareEnded::ended)),
      messageCase<ServerRow::Pong>("pong"));
  return rows;
}

// Builds the list from the payload variant rather than from the rows, so its order is that of the
// variant's alternatives. The comma fold runs its steps strictly left to right, which keeps index
// 0 ("hello") first and the last index ("pong") last.
template <std::size_t... Is>
std::vector<std::string_view> serverCaseTypes(std::index_sequence<Is...>) {
  std::vector<std::string_view> types;
  (
      [&] {
        // typeOf takes a message, so each alternative is default-constructed just to ask for its
        // name; every case therefore has to stay default-constructible.
        const ServerRow message{std::variant_alternative_t<Is, ServerRow::Payload>{}};
        // Unknown has no row and yields nothing, so it is skipped: 39 alternatives give 38
        // strings. The strings come from the table, not from the temporary message, so the stored
        // views may outlive it.
        if (auto type = serverTable().typeOf(message)) types.push_back(*type);
      }(),
      ...);
  return types;
}

}  // namespace

// Instantiates the envelope's members here, where message_envelope_impl.h supplies their
// definitions. Code that includes only server_message.h relies on this line at link time.
template class MessageEnvelope<ServerMessage, ServerCases::Payload, ServerCases::Unknown>;

// Unknown has to be handled before the table is asked, because the table has no string for it and
// the dereference below needs one. The view for Unknown points into the message itself, so it ends
// with the message or with a change of its stored string.
std::string_view ServerMessage::type() const {
  if (const Unknown* unknown = as<Unknown>()) return unknown->type;
  return *serverTable().typeOf(*this);
}

std::span<const std::string_view> ServerMessage::types() {
  // Computed once, on the first call; initialization of a local static is thread-safe, and the
  // returned span stays valid until the program's statics are destroyed.
  static const std::vector<std::string_view> types =
      serverCaseTypes(std::make_index_sequence<std::variant_size_v<Payload>>{});
  return types;
}

std::span<const std::string_view> ServerMessage::keys() { return kServerKeys; }

// Two outcomes must not be mixed up. A type without a row gives Unknown, so "Pong" becomes
// Unknown{"Pong"}; a type with a row whose members break their rules fails the decode and never
// turns into Unknown.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ServerMessage& out) {
  const base::ObjectReader reader(value, options);
  // A message without a "type" string has no case to choose, so a missing, null or numeric type
  // fails here, before any other member is read.
  std::string type = reader.need<std::string>(ServerKey::type);
  if (std::optional<ServerMessage> message = serverTable().decode(type, value, options)) {
    out = std::move(*message);
  } else {
    // The string may be moved out now, since the table lookup that needed it is over.
    out = ServerRow::Unknown{std::move(type)};
  }
}

// Works for every case because type() covers the one the table does not.
base::WireJSON wireEncode(const ServerMessage& value, const base::CodingOptions& options) {
  base::WireJSON object =
      serverTable().encode(value, options).value_or(base::WireJSON::object());
  // Setting "type" last does not place it last in the text. The encoded text has its members in
  // key order whatever the order of the set calls.
  object.set(std::string(ServerKey::type), base::WireJSON::string(std::string(value.type())));
  return object;
}

}  // namespace varnel::wire
