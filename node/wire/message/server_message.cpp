#include "node/wire/message/server_message.h"

#include <array>

#include "base/json/record_coding.h"
#include "node/wire/message/message_table.h"
#include "node/wire/wire_coding.h"

namespace varnel::wire {

std::span<const base::EnumName<WireUsageRefreshPhase>> enumNames(WireUsageRefreshPhase) {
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
using M = ServerMessage;

// The member names of server messages. Several cases share a name with different
// content: "session" is a UUID in most cases (and the type string of the detail's
// case), "result" a chat-search result, history hits or a power setup result,
// "ports" forwarded or listening ports.
namespace Key {
constexpr std::string_view type = "type";
constexpr std::string_view hello = "hello";
constexpr std::string_view reason = "reason";
constexpr std::string_view state = "state";
constexpr std::string_view session = "session";
constexpr std::string_view from = "from";
constexpr std::string_view segments = "segments";
constexpr std::string_view total = "total";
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

constexpr std::array<std::string_view, 45> kKeys = {
    Key::type,     Key::hello,     Key::reason,      Key::state,         Key::session,
    Key::from,     Key::segments,  Key::total,       Key::older,         Key::before,
    Key::hasMore,  Key::claudeSession, Key::folder,  Key::detail,        Key::request,
    Key::path,     Key::entries,   Key::error,       Key::workspace,     Key::suggestions,
    Key::message,  Key::check,     Key::net,         Key::code,          Key::expiresAt,
    Key::url,      Key::failure,   Key::ports,       Key::agent,         Key::settings,
    Key::id,       Key::groups,    Key::pull,        Key::phase,         Key::version,
    Key::text,     Key::ok,        Key::run,         Key::dropped,       Key::exit,
    Key::progress, Key::memo,      Key::result,      Key::window,        Key::email,
};

// The delta of "agentChat": "from", "segments" and "total" beside "type", never
// "older". The message's "older" is not read (whatever it holds), so the delta's
// older count is empty after reading.
struct AgentDelta {
  using Record = M::AgentChat;

  static const auto& fields() {
    static const auto table = base::recordFields<ChatDelta>(
        need(Key::from, &ChatDelta::from), need(Key::segments, &ChatDelta::segments),
        need(Key::total, &ChatDelta::total));
    return table;
  }
  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  M::AgentChat& out) const {
    ChatDelta delta{};
    fields().decode(object, options, delta);
    out.delta = std::move(delta);
  }
  void encodeInto(const M::AgentChat& record, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    const base::WireJSON members = fields().encode(record.delta, options);
    for (const base::WireJSONMember& m : *members.objectValue()) object.set(m.key, m.value);
  }
};

// "dropped" of "run.output": read by the optional rule, written only when 1 or more.
struct DroppedCount {
  using Record = M::RunOutput;

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  M::RunOutput& out) const {
    base::recordFields<M::RunOutput>(maybe(Key::dropped, &M::RunOutput::dropped))
        .decode(object, options, out);
  }
  void encodeInto(const M::RunOutput& record, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    if (record.dropped && *record.dropped >= 1) {
      object.set(std::string(Key::dropped), base::wireEncode(*record.dropped, options));
    }
  }
};

// One row per case, in the order of the cases; each member with its rule.
const auto& serverTable() {
  static const auto rows = messageTable<ServerMessage>(
      messageCase<M::Hello>("hello", need(Key::hello, &M::Hello::hello)),
      messageCase<M::Unauthorized>("unauthorized", maybe(Key::reason, &M::Unauthorized::reason)),
      messageCase<M::State>("state", need(Key::state, &M::State::state)),
      messageCase<M::Chat>("chat", need(Key::session, &M::Chat::session),
                           flattened(&M::Chat::delta)),
      messageCase<M::OlderChat>("chatOlder", need(Key::session, &M::OlderChat::session),
                                need(Key::before, &M::OlderChat::before),
                                need(Key::segments, &M::OlderChat::segments),
                                maybe(Key::hasMore, &M::OlderChat::hasMore)),
      messageCase<M::Session>("session", need(Key::detail, &M::Session::detail)),
      messageCase<M::Files>("files", need(Key::request, &M::Files::request),
                            need(Key::path, &M::Files::path),
                            need(Key::entries, &M::Files::entries),
                            maybe(Key::error, &M::Files::error)),
      messageCase<M::Commands>("commands", need(Key::workspace, &M::Commands::workspace),
                               need(Key::suggestions, &M::Commands::suggestions)),
      messageCase<M::Error>("error", maybe(Key::message, &M::Error::message)),
      messageCase<M::ControlCheck>("controlCheck", need(Key::check, &M::ControlCheck::check)),
      messageCase<M::Net>("net", need(Key::net, &M::Net::net)),
      messageCase<M::NetInvite>("netInvite", flattened(&M::NetInvite::invite)),
      messageCase<M::NetLink>("netLink", need(Key::request, &M::NetLink::request),
                              maybe(Key::url, &M::NetLink::url),
                              maybe(Key::error, &M::NetLink::error)),
      messageCase<M::Unreachable>("unreachable", maybe(Key::reason, &M::Unreachable::reason)),
      messageCase<M::Ports>("ports", need(Key::ports, &M::Ports::ports)),
      messageCase<M::Listening>("listening", need(Key::request, &M::Listening::request),
                                need(Key::ports, &M::Listening::ports)),
      messageCase<M::AgentChat>("agentChat", need(Key::session, &M::AgentChat::session),
                                need(Key::agent, &M::AgentChat::agent), AgentDelta{}),
      messageCase<M::NodeSettings>("nodeSettings",
                                   need(Key::settings, &M::NodeSettings::settings)),
      messageCase<M::Notice>("notice", maybe(Key::message, &M::Notice::message),
                             lenient(Key::text, &M::Notice::text)),
      messageCase<M::ExternalResumed>("externalResumed",
                                      need(Key::id, &M::ExternalResumed::id),
                                      need(Key::session, &M::ExternalResumed::session),
                                      need(Key::workspace, &M::ExternalResumed::workspace)),
      messageCase<M::PowerSetup>("powerSetup", need(Key::result, &M::PowerSetup::result)),
      messageCase<M::SessionGroups>("sessionGroups",
                                    need(Key::groups, &M::SessionGroups::groups)),
      messageCase<M::AttachPull>("attachPull", need(Key::pull, &M::AttachPull::pull)),
      messageCase<M::UsageRefresh>("usageRefresh", need(Key::request, &M::UsageRefresh::request),
                                   need(Key::phase, &M::UsageRefresh::phase)),
      messageCase<M::RemoteSessionOpened>(
          "session.openedRemote", need(Key::request, &M::RemoteSessionOpened::request),
          maybe(Key::session, &M::RemoteSessionOpened::session),
          maybe(Key::claudeSession, &M::RemoteSessionOpened::claudeSession),
          maybe(Key::error, &M::RemoteSessionOpened::error),
          maybe(Key::folder, &M::RemoteSessionOpened::folder)),
      messageCase<M::ScreenClipboard>("screen.clipboard",
                                      need(Key::request, &M::ScreenClipboard::request),
                                      maybe(Key::version, &M::ScreenClipboard::version),
                                      maybe(Key::text, &M::ScreenClipboard::text),
                                      maybe(Key::error, &M::ScreenClipboard::error)),
      messageCase<M::FeedbackResult>("feedbackResult",
                                     need(Key::request, &M::FeedbackResult::request),
                                     need(Key::ok, &M::FeedbackResult::ok),
                                     maybe(Key::code, &M::FeedbackResult::code),
                                     maybe(Key::message, &M::FeedbackResult::message)),
      messageCase<M::RunOutput>("run.output", need(Key::run, &M::RunOutput::run),
                                need(Key::text, &M::RunOutput::text), DroppedCount{}),
      messageCase<M::RunExit>("run.exit", need(Key::exit, &M::RunExit::exit)),
      messageCase<M::CopyProgress>("copy.progress",
                                   need(Key::progress, &M::CopyProgress::progress)),
      messageCase<M::Memo>("memo", need(Key::session, &M::Memo::session),
                           need(Key::memo, &M::Memo::memo)),
      messageCase<M::ChatSearch>("chatSearch", need(Key::result, &M::ChatSearch::result)),
      messageCase<M::PromptPolished>("promptPolished", flattened(&M::PromptPolished::polished)),
      messageCase<M::HistoryHits>("historyHits", need(Key::result, &M::HistoryHits::result)),
      messageCase<M::HistoryWindow>("historyWindow",
                                    need(Key::window, &M::HistoryWindow::window)),
      messageCase<M::ShareResult>("shareResult", flattened(&M::ShareResult::result)),
      messageCase<M::ShareEnded>("shareEnded", flattened(&M::ShareEnded::ended)),
      messageCase<M::Pong>("pong"));
  return rows;
}

template <std::size_t... Is>
std::vector<std::string_view> caseTypes(std::index_sequence<Is...>) {
  std::vector<std::string_view> types;
  (
      [&] {
        const M message{std::variant_alternative_t<Is, M::Payload>{}};
        if (auto type = serverTable().typeOf(message)) types.push_back(*type);
      }(),
      ...);
  return types;
}

}  // namespace

ServerMessage::ServerMessage() : payload_(std::in_place_index<caseIndex<Unknown, Payload>>) {}
ServerMessage::ServerMessage(const ServerMessage& other) = default;
ServerMessage::ServerMessage(ServerMessage&& other) noexcept = default;
ServerMessage& ServerMessage::operator=(const ServerMessage& other) = default;
ServerMessage& ServerMessage::operator=(ServerMessage&& other) noexcept = default;
ServerMessage::~ServerMessage() = default;

bool ServerMessage::operator==(const ServerMessage& other) const { return payload_ == other.payload_; }

std::string_view ServerMessage::type() const {
  if (const Unknown* unknown = as<Unknown>()) return unknown->type;
  return *serverTable().typeOf(*this);
}

std::span<const std::string_view> ServerMessage::types() {
  static const std::vector<std::string_view> types =
      caseTypes(std::make_index_sequence<std::variant_size_v<Payload>>{});
  return types;
}

std::span<const std::string_view> ServerMessage::keys() { return kKeys; }

base::Result<std::string, base::WriteError> ServerMessage::encoded() const {
  return base::writeJson(wireEncode(*this, WireCoding::kOptions), WireCoding::kWriteOptions);
}

base::Result<ServerMessage, base::DecodeError> ServerMessage::decode(std::string_view bytes) {
  return base::decodeJson<ServerMessage>(bytes, WireCoding::kOptions);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ServerMessage& out) {
  const base::ObjectReader reader(value, options);
  std::string type = reader.need<std::string>(Key::type);
  if (std::optional<ServerMessage> message = serverTable().decode(type, value, options)) {
    out = std::move(*message);
  } else {
    out = M::Unknown{std::move(type)};
  }
}

base::WireJSON wireEncode(const ServerMessage& value, const base::CodingOptions& options) {
  base::WireJSON object =
      serverTable().encode(value, options).value_or(base::WireJSON::object());
  object.set(std::string(Key::type), base::WireJSON::string(std::string(value.type())));
  return object;
}

}  // namespace varnel::wire
