// The client messages about connections, workspaces, sessions, chat, permission
// answers, terminals and client presence.

#include <string>

#include "base/base64.h"
#include "base/json/record_coding.h"
#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_table.h"

namespace varnel::wire::client_message_detail {
namespace {

using base::lenient;
using base::maybe;
using base::need;
using SessionsRow = ClientMessage;
using Decision = SessionsRow::Decision;

// "decision" and the one member its case carries. Read first, by hand: the
// decision text picks the further member, and a text that is no decision defers to
// the agent's terminal prompt.
struct DecisionMembers {
  using Record = SessionsRow::Answer;

  // Both decodeInto and encodeInto use these constants, so a changed spelling changes in both
  // directions at once. The comparison is exact, with case counting.
  static constexpr std::string_view kAllow = "allow";
  static constexpr std::string_view kDeny = "deny";
  static constexpr std::string_view kAnswers = "answers";
  static constexpr std::string_view kApprovePlan = "approvePlan";
  static constexpr std::string_view kKeepPlanning = "keepPlanning";
  // Used only for writing. decodeInto does not compare with it, since its last branch takes this
  // text together with the unknown ones.
  static constexpr std::string_view kTerminal = "terminal";

  // Fills out.decision and nothing else; the session and the request come from the need entries
  // that follow this struct in the "permission.answer" row. Members that the chosen case does not
  // use are not looked at, so a "deny" that also carries a "mode" still reads as Deny.
  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  SessionsRow::Answer& out) const {
    const base::ObjectReader reader(object, options);
    // A missing decision, or one that is not a text, throws here and fails the message. Only a
    // text that is present but unknown gets as far as the Terminal branch below.
    const std::string decision = reader.need<std::string>(Key::decision);
    if (decision == kAllow) {
      out.decision.value = Decision::Allow{};
    } else if (decision == kDeny) {
      out.decision.value = Decision::Deny{};
    } else if (decision == kAnswers) {
      // The whole map must read: {"Q?":"A","R?":""} gives two answers, the second one empty, but
      // {"Q":1} fails the message and does not just drop that entry.
      out.decision.value = Decision::Answers{
          reader.need<std::map<std::string, std::string, std::less<>>>(Key::answers)};
    } else if (decision == kApprovePlan) {
      // The mode is required and is taken as the text it is, without being compared with a list of
      // modes here.
      out.decision.value = Decision::ApprovePlan{reader.need<std::string>(Key::mode)};
    } else if (decision == kKeepPlanning) {
      // Missing feedback becomes the empty text, so afterwards it can't be told from feedback sent
      // as "". Feedback of another kind, such as 3, still throws, because maybe forgives absence
      // only.
      out.decision.value =
          Decision::KeepPlanning{reader.maybe<std::string>(Key::feedback).value_or("")};
    } else {
      // "terminal", "maybe" and "Allow" all end here. The received text is not kept, so writing
      // the message again gives "terminal". A new decision needs its own branch above, or it will
      // be read as Terminal without any error.
      out.decision.value = Decision::Terminal{};
    }
  }

  // Adds the decision's members to an object that the row's other entries write to as well. The
  // members are first gathered in a writer of their own and then copied over.
  void encodeInto(const SessionsRow::Answer& answer, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    base::ObjectWriter writer(options);
    std::visit(
        [&](const auto& value) {
          using Case = std::decay_t<decltype(value)>;
          // decltype(value) is a const reference, so without the decay no comparison with a plain
          // case type would match. The branches must be if constexpr, since value.answers,
          // value.mode and value.feedback each exist only in some of the cases and the untaken
          // branches must not be compiled for the rest.
          if constexpr (std::is_same_v<Case, Decision::Allow>) {
            writer.put(Key::decision, std::string(kAllow));
          } else if constexpr (std::is_same_v<Case, Decision::Deny>) {
            writer.put(Key::decision, std::string(kDeny));
          } else if constexpr (std::is_same_v<Case, Decision::Answers>) {
            writer.put(Key::decision, std::string(kAnswers)).put(Key::answers, value.answers);
          } else if constexpr (std::is_same_v<Case, Decision::ApprovePlan>) {
            writer.put(Key::decision, std::string(kApprovePlan)).put(Key::mode, value.mode);
          } else if constexpr (std::is_same_v<Case, Decision::KeepPlanning>) {
            // The feedback is written even when empty, so a message read without it gains
            // "feedback":"" when it is written again.
            writer.put(Key::decision, std::string(kKeepPlanning))
                .put(Key::feedback, value.feedback);
          } else {
            // Keeps the last branch from swallowing a new case: a type added to the decision's
            // variant without a branch above stops the build here and is not quietly written as
            // "terminal".
            static_assert(std::is_same_v<Case, Decision::Terminal>);
            writer.put(Key::decision, std::string(kTerminal));
          }
        },
        answer.decision.value);
    const base::WireJSON members = writer.finish();
    // Members are set one by one so that those already in the object stay. An Allow copies one
    // member and an Answers two. None of the keys used here is "session" or "request", so the
    // row's other members are not overwritten.
    for (const base::WireJSONMember& m : *members.objectValue()) object.set(m.key, m.value);
  }
};

// "data" of "terminal.input": the bytes in strict standard Base64, required.
struct Base64Data {
  using Record = SessionsRow::TerminalInput;

  // Absent data, or data that is not a text, fails in the reader. A text that is not valid Base64
  // is turned into a failure by hand below.
  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  SessionsRow::TerminalInput& out) const {
    const base::ObjectReader reader(object, options);
    const std::string text = reader.need<std::string>(Key::data);
    std::optional<std::string> bytes = base::base64Decode(text);
    if (!bytes) {
      // This failure does not come from the reader, so the key has to be added here. With it the
      // error's path is "data"; without it the error would not say which member was wrong.
      base::DecodeFailure failure{std::string(SessionsRow::kNotBase64)};
      failure.prependKey(Key::data);
      throw failure;
    }
    // The result is a string of raw bytes and may hold zeros: "YQD/" gives the three bytes 61 00
    // FF. An empty text decodes to empty data and is no failure, which is why the check above
    // tests the optional and not the length.
    out.data = std::move(*bytes);
  }

  void encodeInto(const SessionsRow::TerminalInput& input, const base::CodingOptions&,
                  base::WireJSON& object) const {
    // Written even when there are no bytes, as "data":"", because decodeInto requires the member.
    object.set(std::string(Key::data), base::WireJSON::string(base::base64Encode(input.data)));
  }
};

// Each row lists its members in the order they are read.
const auto& sessionTable() {
  // A lenient member cannot fail a message. Absent or of the wrong kind, it leaves the field at
  // its default, so a "limit" of "ten" or 2.5 reads as 0, while the same kind of mistake in a
  // maybe member such as "attentive" fails. "files" is also left out on writing when it holds an
  // empty list. The value given to omitWhen needs std::in_place for that, as a bare optional would
  // hold no list at all. DecisionMembers and Base64Data take the place of a member entry and stand
  // first, so their members are read before the session.
  static const auto rows = messageTable<ClientMessage>(
      messageCase<SessionsRow::Auth>("auth", need(Key::token, &SessionsRow::Auth::token)), messageCase<SessionsRow::Ping>("ping"),
      messageCase<SessionsRow::Focus>("focus", maybe(Key::session, &SessionsRow::Focus::session),
                            lenient(Key::have, &SessionsRow::Focus::have),
                            lenient(Key::page, &SessionsRow::Focus::page)),
      messageCase<SessionsRow::OlderChat>("chat.older", need(Key::session, &SessionsRow::OlderChat::session),
                                need(Key::before, &SessionsRow::OlderChat::before),
                                lenient(Key::limit, &SessionsRow::OlderChat::limit)),
      messageCase<SessionsRow::Presence>("presence", need(Key::active, &SessionsRow::Presence::active),
                               maybe(Key::attentive, &SessionsRow::Presence::attentive)),
      messageCase<SessionsRow::NoticeSeen>("notice.seen", need(Key::id, &SessionsRow::NoticeSeen::id)),
      messageCase<SessionsRow::AddWorkspace>("workspace.add", need(Key::path, &SessionsRow::AddWorkspace::path),
                                   maybe(Key::title, &SessionsRow::AddWorkspace::title)),
      messageCase<SessionsRow::RemoveWorkspace>(
          "workspace.remove", need(Key::workspace, &SessionsRow::RemoveWorkspace::workspace),
          lenient(Key::discardMemos, &SessionsRow::RemoveWorkspace::discardMemos)),
      messageCase<SessionsRow::AddSession>("session.add", need(Key::workspace, &SessionsRow::AddSession::workspace),
                                 maybe(Key::title, &SessionsRow::AddSession::title)),
      messageCase<SessionsRow::CloseSession>("session.close", need(Key::session, &SessionsRow::CloseSession::session),
                                   lenient(Key::discardMemos, &SessionsRow::CloseSession::discardMemos)),
      messageCase<SessionsRow::RenameSession>("session.rename",
                                    need(Key::session, &SessionsRow::RenameSession::session),
                                    need(Key::title, &SessionsRow::RenameSession::title)),
      messageCase<SessionsRow::RestartSession>("session.restart",
                                     need(Key::session, &SessionsRow::RestartSession::session)),
      messageCase<SessionsRow::Send>(
          "session.send",
          lenient(Key::files, &SessionsRow::Send::files)
              .omitWhen(std::optional<std::vector<WireAttachedFile>>(std::in_place)),
          need(Key::session, &SessionsRow::Send::session), need(Key::text, &SessionsRow::Send::text)),
      messageCase<SessionsRow::Interrupt>("session.interrupt", need(Key::session, &SessionsRow::Interrupt::session)),
      messageCase<SessionsRow::CancelHeld>("session.cancelHeld", need(Key::session, &SessionsRow::CancelHeld::session),
                                 need(Key::id, &SessionsRow::CancelHeld::id)),
      messageCase<SessionsRow::SendNow>("session.sendNow", need(Key::session, &SessionsRow::SendNow::session)),
      messageCase<SessionsRow::SetPermissionMode>("session.permissionMode",
                                        need(Key::session, &SessionsRow::SetPermissionMode::session),
                                        need(Key::mode, &SessionsRow::SetPermissionMode::mode)),
      messageCase<SessionsRow::SetModel>("session.model", need(Key::session, &SessionsRow::SetModel::session),
                               need(Key::model, &SessionsRow::SetModel::model)),
      messageCase<SessionsRow::SetEffort>("session.effort", need(Key::session, &SessionsRow::SetEffort::session),
                                need(Key::level, &SessionsRow::SetEffort::level)),
      messageCase<SessionsRow::TrustFolder>("session.trustFolder",
                                  need(Key::session, &SessionsRow::TrustFolder::session)),
      messageCase<SessionsRow::HideSession>("session.hide", need(Key::key, &SessionsRow::HideSession::key)),
      messageCase<SessionsRow::ShowSession>("session.show", need(Key::key, &SessionsRow::ShowSession::key)),
      messageCase<SessionsRow::MuteSession>("session.mute", need(Key::key, &SessionsRow::MuteSession::key)),
      messageCase<SessionsRow::UnmuteSession>("session.unmute", need(Key::key, &SessionsRow::UnmuteSession::key)),
      messageCase<SessionsRow::Answer>("permission.answer", DecisionMembers{},
                             need(Key::session, &SessionsRow::Answer::session),
                             need(Key::request, &SessionsRow::Answer::request)),
      messageCase<SessionsRow::TerminalAttach>("terminal.attach",
                                     need(Key::session, &SessionsRow::TerminalAttach::session)),
      messageCase<SessionsRow::TerminalDetach>("terminal.detach",
                                     need(Key::session, &SessionsRow::TerminalDetach::session)),
      messageCase<SessionsRow::TerminalInput>("terminal.input", Base64Data{},
                                    need(Key::session, &SessionsRow::TerminalInput::session)),
      messageCase<SessionsRow::TerminalResize>(
          "terminal.resize", need(Key::session, &SessionsRow::TerminalResize::session),
          need(Key::cols, &SessionsRow::TerminalResize::cols), need(Key::rows, &SessionsRow::TerminalResize::rows),
          maybe(Key::visible, &SessionsRow::TerminalResize::visible)),
      messageCase<SessionsRow::FocusAgent>("agent.focus", need(Key::session, &SessionsRow::FocusAgent::session),
                                 maybe(Key::agent, &SessionsRow::FocusAgent::agent),
                                 maybe(Key::toolUseID, &SessionsRow::FocusAgent::toolUseID)));
  return rows;
}

}  // namespace

// Only the table's address is passed, as a template argument, so the table must keep a signature
// without parameters. Its return type is deduced from its body, which therefore has to come before
// this line.
const Area& sessionsArea() { return areaOf<&sessionTable>(); }

}  // namespace varnel::wire::client_message_detail
