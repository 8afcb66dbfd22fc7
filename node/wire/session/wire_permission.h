#pragma once
// WirePermission: a permission card, one open request of a session that waits for
// a person's answer: a tool call the agent asks permission for, a question, a plan
// to approve, a prompt read off the agent's terminal, a model-switch confirmation,
// an approval to open a session on or move files to another PC, or a share gate
// (a guest-driven call that reaches another PC and waits for the owner).
//
//   WireQuestion    one question of a card, with its options (WireQuestion::Option)
//   WirePlan        the plan of a plan card
//
// The node builds a session's cards afresh each time it publishes and sends them
// in the session detail; a client answers a card by its `id`. Card equality takes
// part in deciding whether a new detail goes out.
//
//   WirePermission card{.id = requestID, .toolName = "Bash", .displayName = "Bash",
//                       .title = "테스트 실행", .command = "npm test",
//                       .input = WireJSON::object()};
//
// Reading is strict at every depth: a missing required key or a value of the wrong
// JSON type fails the card (and the detail that holds it). JSON null reads as
// absent, also for `input`, which therefore fails when null. Unknown keys are
// ignored.
//
// Thread safety: plain values; safe to copy and read from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/wire/session/wire_remote_session.h"
#include "node/wire/vocabulary/wire_share.h"
#include "node/wire/vocabulary/wire_text.h"
#include "node/wire/session/wire_tool.h"

namespace varnel::wire {

struct WireQuestion {
  struct Option {
    // The choice as shown and as returned in an answer.
    std::string label{};
    // A line that explains the choice.
    std::optional<std::string> description{};

    bool operator==(const Option&) const = default;
  };

  // The question itself; an "answers" decision keys the chosen answer by it.
  std::string question{};
  // A short heading (a tab label).
  std::optional<std::string> header{};
  // The choices in the order offered; may be empty.
  std::vector<Option> options{};
  // More than one option may be chosen.
  bool multiSelect = false;

  bool operator==(const WireQuestion&) const = default;
};

struct WirePlan {
  // The plan, in Markdown.
  std::string text{};
  // The plan file's path, when the agent named one.
  std::optional<std::string> path{};

  bool operator==(const WirePlan&) const = default;
};

struct WirePermission {
  // `toolName` of a card for a prompt read off the agent's terminal.
  static constexpr std::string_view terminalPromptTool = "TerminalPrompt";
  // `kind` values of the cards that concern another PC.
  static constexpr std::string_view remoteSessionKind = "remoteSession";
  static constexpr std::string_view remoteFilesKind = "remoteFiles";
  static constexpr std::string_view shareGateKind = "shareGate";

  // The request the card shows; stable while it is open, named by the answer.
  base::Uuid id{};
  // The subagent whose call asks; absent for the session's main agent.
  std::optional<std::string> agentID{};
  // The tool's name, or the node's own card names ("TerminalPrompt", "ModelSwitch").
  std::string toolName{};
  // Short name of the card's subject for its header.
  std::string displayName{};
  // One line that says what is asked; may be empty.
  std::string title{};
  // The command line of a shell call.
  std::optional<std::string> command{};
  // The change an editing call would make.
  std::optional<std::vector<WireHunk>> diff{};
  // The call's input as the agent gave it, or a small object of the node's own.
  base::WireJSON input = base::WireJSON::object();
  // The questions the card asks; an empty list differs from none.
  std::optional<std::vector<WireQuestion>> questions{};
  // Answered by choosing among the options of `questions`.
  bool answerableQuestion = false;
  // Plan cards only.
  std::optional<WirePlan> plan{};
  // Further text under the title, possibly several lines.
  std::optional<std::string> detail{};
  // "remoteSession", "remoteFiles" or "shareGate"; absent for every other card.
  std::optional<std::string> kind{};
  // The request behind a "remoteSession" or "remoteFiles" card.
  std::optional<WireRemoteRequest> remote{};
  // The title as a localisable text; `title` holds its Korean rendering.
  std::optional<WireText> titleText{};
  // Only an owner of the node may answer; absent means the same as false.
  std::optional<bool> ownerOnly{};
  // The gated call of a "shareGate" card.
  std::optional<WireShareGate> shareGate{};

  // `kind` is "remoteSession" and `remote` is present.
  bool isRemoteSession() const;
  // `kind` is "remoteFiles" and `remote` is present.
  bool isRemoteFiles() const;

  bool operator==(const WirePermission&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireQuestion::Option&);
base::WireJSON wireEncode(const WireQuestion::Option&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireQuestion&);
base::WireJSON wireEncode(const WireQuestion&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WirePlan&);
base::WireJSON wireEncode(const WirePlan&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WirePermission&);
base::WireJSON wireEncode(const WirePermission&, const base::CodingOptions&);

}  // namespace varnel::wire
