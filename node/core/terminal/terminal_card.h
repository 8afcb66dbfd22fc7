#pragma once
// TerminalCard, QuestionDrive and TerminalPromptWatch: the values behind a card that stands
// for a prompt Claude Code asks on its own terminal. The card is what clients see and answer
// (a permission record with the prompt's options or the form's questions); the drive enters
// a question form's answers page by page; the watch is one session's state around both.
//
//   TerminalCard card{.id = Uuid::random(), .prompt = *prompt, .shownAt = now};
//   card.permission();                     // the record listed in the session's detail
//   card.choice(decision);                 // Option 1, Answers{...}, Cancel, Leave or None
//
//   auto drive = QuestionDrive::start(card, answers);
//   drive.step(currentPrompt, now);        // Press{keys}, Wait, End or Stop{reason}
//
// A choice is taken by the exact key of the card's question (or the map's only entry);
// a map with several other entries chooses nothing, since maps have no order to rely on.
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/agent/user_question.h"
#include "node/wire/message/client_message.h"
#include "node/wire/session/wire_permission.h"

namespace varnel::core {

struct TerminalCard {
  struct Choice {
    enum class Kind : std::uint8_t { Option, Answers, Cancel, Leave, None };
    Kind kind = Kind::None;
    std::int64_t index = 0;                                       // Option
    std::map<std::string, std::string, std::less<>> answers{};  // Answers
    bool operator==(const Choice&) const = default;
  };

  base::Uuid id{};
  TerminalPrompt prompt{};
  base::Date shownAt{};
  // The whole question list of a form, when it could be matched when the card was shown.
  std::optional<std::vector<UserQuestion>> questions{};

  static constexpr std::size_t kDetailLimit = 1500;

  // The card's header and question per prompt kind (Korean, as clients show them).
  static std::string_view title(TerminalPrompt::Kind kind);
  static std::string_view question(TerminalPrompt::Kind kind);

  wire::WirePermission permission() const;
  // Title, body and question of the prompt, one per line; cut to 1500 characters and "…".
  std::optional<std::string> detail() const;
  std::optional<std::vector<UserQuestion>> formQuestions() const;
  Choice choice(const wire::ClientMessage::Decision& decision) const;

  bool operator==(const TerminalCard&) const = default;
};

struct QuestionDrive {
  struct Press {
    std::vector<std::string> keys;
  };
  struct Wait {};
  // The prompt went away or changed (a submitted form ends so): end without a word.
  struct End {};
  struct Stop {
    std::string reason;
  };
  using Step = std::variant<Press, Wait, End, Stop>;

  static constexpr double kMoveWait = 3.0;    // seconds for the screen to move after keys
  static constexpr double kPerKey = 0.12;     // and this much more per key pressed

  static inline const std::string kScreenStuck = "장이 그대로예요";
  static inline const std::string kNoAnswer = "답이 없는 질문이에요";
  static inline const std::string kUnanswered = "답하지 않은 질문이 남았어요";

  std::string signature{};
  std::map<std::string, std::string> answers{};
  std::vector<std::string> order{};
  std::set<std::string> done{};
  struct Last {
    std::string page;
    base::Date until;
    bool operator==(const Last&) const = default;
  };
  std::optional<Last> last{};

  // A question text in the one form the drive compares: white space runs as one space,
  // no space at either end.
  static std::string key(std::string_view text);
  // The form's page part ("review" without a page), a bar, one "1"/"0" per tab.
  static std::string screenKey(const QuestionForm& form);
  // The first candidate question list that fits the form (as many questions as tabs,
  // headers that agree with the tabs' possibly cut ones, the page's question among them).
  static std::optional<std::vector<UserQuestion>> match(
      const QuestionForm& form, const std::vector<std::vector<UserQuestion>>& candidates);
  static QuestionDrive start(const TerminalCard& card,
                             const std::map<std::string, std::string, std::less<>>& answers);

  // One step on the prompt now on the screen (nothing when none); a Press records the
  // screen it was pressed on, so the next step waits for the screen to move.
  Step step(const std::optional<TerminalPrompt>& current, base::Date now);

  bool operator==(const QuestionDrive&) const = default;
};

struct TerminalPromptWatch {
  struct Seen {
    std::string signature;
    base::Date at;
    bool operator==(const Seen&) const = default;
  };
  // The agent said it waits for the user (a hook); cleared when a card is shown.
  std::optional<base::Date> hintAt{};
  std::optional<Seen> seen{};
  std::optional<TerminalCard> card{};
  // A prompt the user chose to answer in the terminal: no card while it stays up.
  std::optional<std::string> dismissed{};
  // The user chose the terminal before its prompt was drawn: a prompt that shows before
  // this time is theirs, and is dismissed as it appears.
  std::optional<base::Date> dismissBefore{};
  // No card (and no held input) before this time: keys were just pressed.
  std::optional<base::Date> quietUntil{};
  // The signature of the prompt those keys answered (or that showed when a hook's card of the
  // same request was answered): until quietUntil the screen may still show it, though the
  // answer is on its way to it.
  std::optional<std::string> pressedFor{};
  std::optional<std::vector<UserQuestion>> askedQuestions{};
  std::optional<QuestionDrive> drive{};

  static constexpr double kQuiet = 1.5;
  static constexpr double kAwaitPrompt = 3;

  // An answer is on its way to `prompt` (keys pressed into it, a form's last keys, or a hook's
  // card of the same request answered): no card for kQuiet, and none for that prompt while the
  // screen still shows it. Every answer goes through here, so the two never part.
  void answered(base::Date now, std::optional<std::string> prompt);

  bool operator==(const TerminalPromptWatch&) const = default;
};

}  // namespace varnel::core
