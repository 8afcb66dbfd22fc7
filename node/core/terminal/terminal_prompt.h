#pragma once
// TerminalPrompt: a question Claude Code asks in its terminal UI (a permission
// question, a sandbox network request, MCP input, the plan-mode questions, a
// held message, a question form, or another list of choices), read off a
// TerminalScreen: its kind, title, question, body lines, options and the
// option under the pointer. Also the wording rules about a prompt: which
// options grant a standing permission and which prompts and options a share
// guest may answer.
//
//   auto prompt = TerminalPrompt::detect(screen);
//   if (prompt) write(prompt->keys(0));      // arrows to option 0, then Enter
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/question_form.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core {

struct TerminalPrompt {
  enum class Kind : std::uint8_t {
    Permission,
    SandboxNetwork,
    McpInput,
    EnterPlanMode,
    PlanApproval,
    HeldMessage,
    Question,
    Other,
  };
  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kindFromRawValue(std::string_view raw);

  struct Option {
    std::string label{};
    // The description rows under the option, joined with single spaces.
    std::optional<std::string> detail{};
    bool grantsStanding() const;
    bool operator==(const Option&) const = default;
  };

  Kind kind = Kind::Other;
  std::optional<std::string> title{};
  std::optional<std::string> question{};
  std::vector<std::string> body{};
  std::vector<Option> options{};
  std::int64_t selected = 0;
  // The options lie side by side on one row (the effort slider): Left and
  // Right move between them rather than Up and Down.
  bool sideways = false;
  std::optional<QuestionForm> form{};

  static constexpr std::string_view cancelKey = "\x1b";
  static constexpr double settleDelay = 0.8;

  static std::optional<TerminalPrompt> detect(const TerminalScreen& screen);
  static std::optional<TerminalPrompt> detect(const std::vector<std::string>& lines);
  // The prompt a question form shows (kind Question).
  static TerminalPrompt fromForm(const QuestionForm& form);

  // Equal for two readings of the same prompt: its title, body, question and option labels
  // (a question form: its tabs). A prompt whose body changed is another prompt.
  std::string signature() const;
  // Arrows from the selected option to `index` (Left and Right on a slider),
  // then Enter.
  std::vector<std::string> keys(std::int64_t index) const;
  // Whether a Notification hook of this type asks for the user (an absent
  // type does; the informational types do not).
  static bool isPromptNotification(std::optional<std::string_view> type);

  // The text would grant a standing permission (an answer that need not be
  // asked again, or a switch to a mode that accepts on its own).
  static bool grantsStanding(std::string_view text);
  static bool grantsStanding(std::string_view label, std::optional<std::string_view> detail);
  // The prompt is of a kind guests may answer and says nothing of payment.
  bool guestAnswerable() const;
  // A guest may pick this option: the prompt is guestAnswerable and the option
  // is a one-shot answer (a plain "Yes", a refusal, or a form's choice); any
  // option the rule does not know is refused.
  bool guestMayChoose(std::int64_t index) const;

  bool operator==(const TerminalPrompt&) const = default;
};

}  // namespace varnel::core
