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
using M = ClientMessage;
using Decision = M::Decision;

// "decision" and the one member its case carries. Read first, by hand: the
// decision text picks the further member, and a text that is no decision defers to
// the agent's terminal prompt.
struct DecisionMembers {
  using Record = M::Answer;

  static constexpr std::string_view kAllow = "allow";
  static constexpr std::string_view kDeny = "deny";
  static constexpr std::string_view kAnswers = "answers";
  static constexpr std::string_view kApprovePlan = "approvePlan";
  static constexpr std::string_view kKeepPlanning = "keepPlanning";
  static constexpr std::string_view kTerminal = "terminal";

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  M::Answer& out) const {
    const base::ObjectReader reader(object, options);
    const std::string decision = reader.need<std::string>(Key::decision);
    if (decision == kAllow) {
      out.decision.value = Decision::Allow{};
    } else if (decision == kDeny) {
      out.decision.value = Decision::Deny{};
    } else if (decision == kAnswers) {
      out.decision.value = Decision::Answers{
          reader.need<std::map<std::string, std::string, std::less<>>>(Key::answers)};
    } else if (decision == kApprovePlan) {
      out.decision.value = Decision::ApprovePlan{reader.need<std::string>(Key::mode)};
    } else if (decision == kKeepPlanning) {
      out.decision.value =
          Decision::KeepPlanning{reader.maybe<std::string>(Key::feedback).value_or("")};
    } else {
      out.decision.value = Decision::Terminal{};
    }
  }

  void encodeInto(const M::Answer& answer, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    base::ObjectWriter writer(options);
    std::visit(
        [&](const auto& value) {
          using Case = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Case, Decision::Allow>) {
            writer.put(Key::decision, std::string(kAllow));
          } else if constexpr (std::is_same_v<Case, Decision::Deny>) {
            writer.put(Key::decision, std::string(kDeny));
          } else if constexpr (std::is_same_v<Case, Decision::Answers>) {
            writer.put(Key::decision, std::string(kAnswers)).put(Key::answers, value.answers);
          } else if constexpr (std::is_same_v<Case, Decision::ApprovePlan>) {
            writer.put(Key::decision, std::string(kApprovePlan)).put(Key::mode, value.mode);
          } else if constexpr (std::is_same_v<Case, Decision::KeepPlanning>) {
            writer.put(Key::decision, std::string(kKeepPlanning))
                .put(Key::feedback, value.feedback);
          } else {
            static_assert(std::is_same_v<Case, Decision::Terminal>);
            writer.put(Key::decision, std::string(kTerminal));
          }
        },
        answer.decision.value);
    const base::WireJSON members = writer.finish();
    for (const base::WireJSONMember& m : *members.objectValue()) object.set(m.key, m.value);
  }
};

// "data" of "terminal.input": the bytes in strict standard Base64, required.
struct Base64Data {
  using Record = M::TerminalInput;

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  M::TerminalInput& out) const {
    const base::ObjectReader reader(object, options);
    const std::string text = reader.need<std::string>(Key::data);
    std::optional<std::string> bytes = base::base64Decode(text);
    if (!bytes) {
      base::DecodeFailure failure{std::string(M::kNotBase64)};
      failure.prependKey(Key::data);
      throw failure;
    }
    out.data = std::move(*bytes);
  }

  void encodeInto(const M::TerminalInput& input, const base::CodingOptions&,
                  base::WireJSON& object) const {
    object.set(std::string(Key::data), base::WireJSON::string(base::base64Encode(input.data)));
  }
};

// Each row lists its members in the order they are read.
const auto& sessionTable() {
  static const auto rows = messageTable<ClientMessage>(
      messageCase<M::Auth>("auth", need(Key::token, &M::Auth::token)), messageCase<M::Ping>("ping"),
      messageCase<M::Focus>("focus", maybe(Key::session, &M::Focus::session),
                            lenient(Key::have, &M::Focus::have),
                            lenient(Key::page, &M::Focus::page)),
      messageCase<M::OlderChat>("chat.older", need(Key::session, &M::OlderChat::session),
                                need(Key::before, &M::OlderChat::before),
                                lenient(Key::limit, &M::OlderChat::limit)),
      messageCase<M::Presence>("presence", need(Key::active, &M::Presence::active),
                               maybe(Key::attentive, &M::Presence::attentive)),
      messageCase<M::NoticeSeen>("notice.seen", need(Key::id, &M::NoticeSeen::id)),
      messageCase<M::AddWorkspace>("workspace.add", need(Key::path, &M::AddWorkspace::path),
                                   maybe(Key::title, &M::AddWorkspace::title)),
      messageCase<M::RemoveWorkspace>(
          "workspace.remove", need(Key::workspace, &M::RemoveWorkspace::workspace),
          lenient(Key::discardMemos, &M::RemoveWorkspace::discardMemos)),
      messageCase<M::AddSession>("session.add", need(Key::workspace, &M::AddSession::workspace),
                                 maybe(Key::title, &M::AddSession::title)),
      messageCase<M::CloseSession>("session.close", need(Key::session, &M::CloseSession::session),
                                   lenient(Key::discardMemos, &M::CloseSession::discardMemos)),
      messageCase<M::RenameSession>("session.rename",
                                    need(Key::session, &M::RenameSession::session),
                                    need(Key::title, &M::RenameSession::title)),
      messageCase<M::RestartSession>("session.restart",
                                     need(Key::session, &M::RestartSession::session)),
      messageCase<M::Send>(
          "session.send",
          lenient(Key::files, &M::Send::files)
              .omitWhen(std::optional<std::vector<WireAttachedFile>>(std::in_place)),
          need(Key::session, &M::Send::session), need(Key::text, &M::Send::text)),
      messageCase<M::Interrupt>("session.interrupt", need(Key::session, &M::Interrupt::session)),
      messageCase<M::CancelHeld>("session.cancelHeld", need(Key::session, &M::CancelHeld::session),
                                 need(Key::id, &M::CancelHeld::id)),
      messageCase<M::SendNow>("session.sendNow", need(Key::session, &M::SendNow::session)),
      messageCase<M::SetPermissionMode>("session.permissionMode",
                                        need(Key::session, &M::SetPermissionMode::session),
                                        need(Key::mode, &M::SetPermissionMode::mode)),
      messageCase<M::SetModel>("session.model", need(Key::session, &M::SetModel::session),
                               need(Key::model, &M::SetModel::model)),
      messageCase<M::SetEffort>("session.effort", need(Key::session, &M::SetEffort::session),
                                need(Key::level, &M::SetEffort::level)),
      messageCase<M::TrustFolder>("session.trustFolder",
                                  need(Key::session, &M::TrustFolder::session)),
      messageCase<M::HideSession>("session.hide", need(Key::key, &M::HideSession::key)),
      messageCase<M::ShowSession>("session.show", need(Key::key, &M::ShowSession::key)),
      messageCase<M::MuteSession>("session.mute", need(Key::key, &M::MuteSession::key)),
      messageCase<M::UnmuteSession>("session.unmute", need(Key::key, &M::UnmuteSession::key)),
      messageCase<M::Answer>("permission.answer", DecisionMembers{},
                             need(Key::session, &M::Answer::session),
                             need(Key::request, &M::Answer::request)),
      messageCase<M::TerminalAttach>("terminal.attach",
                                     need(Key::session, &M::TerminalAttach::session)),
      messageCase<M::TerminalDetach>("terminal.detach",
                                     need(Key::session, &M::TerminalDetach::session)),
      messageCase<M::TerminalInput>("terminal.input", Base64Data{},
                                    need(Key::session, &M::TerminalInput::session)),
      messageCase<M::TerminalResize>(
          "terminal.resize", need(Key::session, &M::TerminalResize::session),
          need(Key::cols, &M::TerminalResize::cols), need(Key::rows, &M::TerminalResize::rows),
          maybe(Key::visible, &M::TerminalResize::visible)),
      messageCase<M::FocusAgent>("agent.focus", need(Key::session, &M::FocusAgent::session),
                                 maybe(Key::agent, &M::FocusAgent::agent),
                                 maybe(Key::toolUseID, &M::FocusAgent::toolUseID)));
  return rows;
}

}  // namespace

const Area& sessionsArea() { return areaOf<&sessionTable>(); }

}  // namespace varnel::wire::client_message_detail
