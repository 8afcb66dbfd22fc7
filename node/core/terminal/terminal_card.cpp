/*
 * Turns a prompt seen on the terminal into a card that clients can answer, and turns their answer
 * back into an option or into keys. TerminalCard::permission() builds the record and choice()
 * reads the decision made on it; both rely on formQuestions() to tell a question form from a plain
 * list of options. For a form, QuestionDrive::start() takes the card and the answers, and step()
 * is then called with each new screen, pressing keys for one page at a time. The drive remembers
 * the screen it last pressed on and the questions it has entered, so its steps have to run on the
 * same object.
 */
#include "node/core/terminal/terminal_card.h"

#include <algorithm>

#include "base/overloaded.h"
#include "base/text/utf8.h"

namespace varnel::core {

namespace {

using Decision = wire::ClientMessage::Decision;

// The first `limit` scalars of a valid UTF-8 text, or nothing when it has no more.
std::optional<std::string> cardTextCut(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    // The limit is tested before another scalar is read, so a text of exactly `limit` scalars
    // leaves the loop and gives nothing. The cut falls between scalars, never inside one.
    if (count == limit) return text.substr(0, at);
    // Moves on by at least one byte, so a decoded length of zero could not hold the loop in place.
    at += std::max<std::size_t>(1, base::text::decodeScalar(text, at).length);
    ++count;
  }
  return std::nullopt;
}

// Drops whole "…" characters from both ends, so "Extras…" becomes "Extras". A text made of nothing
// else becomes empty, and an empty prefix fits any header in match().
std::string_view withoutEllipses(std::string_view text) {
  static constexpr std::string_view kEllipsis = "…";
  while (text.starts_with(kEllipsis)) text.remove_prefix(kEllipsis.size());
  while (text.ends_with(kEllipsis)) text.remove_suffix(kEllipsis.size());
  return text;
}

wire::WireQuestion cardQuestionOf(const UserQuestion& question) {
  wire::WireQuestion out{.question = question.question,
                         .header = question.header,
                         .options = {},
                         .multiSelect = question.multiSelect};
  for (const UserQuestion::Option& option : question.options)
    out.options.push_back({.label = option.label, .description = option.description});
  return out;
}

}  // namespace

std::string_view TerminalCard::title(TerminalPrompt::Kind kind) {
  using Kind = TerminalPrompt::Kind;
  switch (kind) {
    case Kind::Permission: return "권한 확인";
    case Kind::SandboxNetwork: return "네트워크 요청";
    case Kind::McpInput: return "MCP 입력";
    case Kind::EnterPlanMode: return "계획 모드";
    case Kind::PlanApproval: return "계획 승인";
    case Kind::HeldMessage: return "다른 세션 메시지";
    case Kind::Question: return "Claude의 질문";
    case Kind::Other: break;
  }
  return "터미널 확인";
}

// The text is shown to the user and is also the key under which choice() looks for the answer.
// After a change of wording, an answer sent under the old text is found only if it is the map's
// single entry.
std::string_view TerminalCard::question(TerminalPrompt::Kind kind) {
  using Kind = TerminalPrompt::Kind;
  switch (kind) {
    case Kind::Permission: return "Claude Code가 터미널에서 허락을 기다려요. 허용할까요?";
    case Kind::SandboxNetwork: return "샌드박스 밖으로 연결해도 될까요?";
    case Kind::McpInput: return "MCP 서버가 답을 기다려요.";
    case Kind::EnterPlanMode: return "계획 모드로 들어갈까요?";
    case Kind::PlanApproval: return "계획을 승인할까요?";
    case Kind::HeldMessage: return "다른 세션이 보낸 메시지를 Claude에게 전할까요?";
    case Kind::Question: return "답을 Claude에게 보낼까요?";
    case Kind::Other: break;
  }
  return "Claude Code가 터미널에서 답을 기다려요.";
}

wire::WirePermission TerminalCard::permission() const {
  wire::WirePermission card{.id = id, .input = base::WireJSON::object(), .answerableQuestion = true};
  // A form is presented under the name AskUserQuestion with its own questions, and without a
  // detail. A form whose questions are unknown and that shows no page takes the plain path below.
  if (const auto form = formQuestions()) {
    card.toolName = "AskUserQuestion";
    card.displayName = "AskUserQuestion";
    // A matched list may be empty, and front() must not be called on it.
    card.title = form->empty() ? std::string() : form->front().question;
    std::vector<wire::WireQuestion> questions;
    for (const UserQuestion& question : *form) questions.push_back(cardQuestionOf(question));
    card.questions = std::move(questions);
    return card;
  }
  card.toolName = std::string(wire::WirePermission::terminalPromptTool);
  card.displayName = std::string(title(prompt.kind));
  card.title = std::string(question(prompt.kind));
  wire::WireQuestion asked{.question = card.title,
                           .header = card.displayName,
                           .options = {},
                           .multiSelect = false};
  // Options are copied in the prompt's order, so the index that choice() returns points at the
  // same option in prompt.options.
  for (const TerminalPrompt::Option& option : prompt.options)
    asked.options.push_back({.label = option.label, .description = option.detail});
  card.questions = std::vector<wire::WireQuestion>{std::move(asked)};
  card.detail = detail();
  return card;
}

std::optional<std::string> TerminalCard::detail() const {
  std::vector<std::string> parts;
  if (prompt.title) parts.push_back(*prompt.title);
  parts.insert(parts.end(), prompt.body.begin(), prompt.body.end());
  if (prompt.question) parts.push_back(*prompt.question);
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
  if (text.empty()) return std::nullopt;
  // The ellipsis comes on top of the limit: a text of 1501 scalars becomes 1500 of them and "…".
  if (auto cut = cardTextCut(text, kDetailLimit)) return *cut + "…";
  return text;
}

std::optional<std::vector<UserQuestion>> TerminalCard::formQuestions() const {
  if (!prompt.form) return std::nullopt;
  // The full list wins over the page on screen, as it holds the questions of the other tabs too.
  if (questions) return questions;
  const QuestionForm& form = *prompt.form;
  if (!form.page) return std::nullopt;
  // With several tabs the page does not say which of them it belongs to, so the header is filled
  // in just when there is a single one.
  UserQuestion only{.question = form.page->question,
                    .header = form.tabs.size() == 1 ? std::optional(form.tabs.front().header)
                                                    : std::nullopt,
                    .options = {},
                    .multiSelect = form.page->multiSelect};
  for (const QuestionForm::Choice& choice : form.page->choices)
    only.options.push_back({.label = choice.label, .description = choice.description});
  return std::vector<UserQuestion>{std::move(only)};
}

TerminalCard::Choice TerminalCard::choice(const Decision& decision) const {
  using Kind = Choice::Kind;
  const bool hasForm = formQuestions().has_value();
  return std::visit(
      base::Overloaded{
          [](const Decision::ApprovePlan&) { return Choice{.kind = Kind::Leave}; },
          [](const Decision::KeepPlanning&) { return Choice{.kind = Kind::Leave}; },
          [](const Decision::Terminal&) { return Choice{.kind = Kind::Leave}; },
          [](const Decision::Deny&) { return Choice{.kind = Kind::Cancel}; },
          [&](const Decision::Allow&) {
            // Allow stands for the first option. A form has no such option and a prompt without
            // any has nothing to pick, so both give None.
            if (prompt.options.empty() || hasForm) return Choice{};
            return Choice{.kind = Kind::Option, .index = 0};
          },
          [&](const Decision::Answers& given) {
            if (given.answers.empty()) return Choice{};
            // Answers to a form are passed on unchecked; a missing one shows up later, when step()
            // reaches its page.
            if (hasForm) return Choice{.kind = Kind::Answers, .answers = given.answers};
            // The answer to the card's own question; a map of one entry answers it too. Any
            // other map names no option: its entries have no order to pick one by.
            auto found = given.answers.find(question(prompt.kind));
            if (found == given.answers.end()) {
              if (given.answers.size() != 1) return Choice{};
              found = given.answers.begin();
            }
            // Labels must agree exactly, and the first of two equal labels is taken.
            for (std::size_t i = 0; i < prompt.options.size(); ++i)
              if (prompt.options[i].label == found->second)
                return Choice{.kind = Kind::Option, .index = static_cast<std::int64_t>(i)};
            return Choice{};
          },
      },
      decision.value);
}

// Copies the text word by word with one space between, so "Which  extras\nshould" becomes "Which
// extras should". Only ASCII white space separates words; the bytes of longer UTF-8 characters lie
// outside that range and are never split.
std::string QuestionDrive::key(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (at < text.size()) {
    while (at < text.size() && isSpace(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !isSpace(text[at])) ++at;
    if (at > begin) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(begin, at - begin));
    }
  }
  return out;
}

// The tab flags are part of the key so that a page counts as changed once its tab turns answered,
// even when its question stays on the screen: "Q|000" becomes "Q|100".
std::string QuestionDrive::screenKey(const QuestionForm& form) {
  std::string out = form.page ? key(form.page->question) : std::string("review");
  out += '|';
  for (const QuestionForm::Tab& tab : form.tabs) out += tab.answered ? '1' : '0';
  return out;
}

std::optional<std::vector<UserQuestion>> QuestionDrive::match(
    const QuestionForm& form, const std::vector<std::vector<UserQuestion>>& candidates) {
  for (const std::vector<UserQuestion>& candidate : candidates) {
    if (candidate.size() != form.tabs.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < candidate.size() && fits; ++i) {
      const std::optional<std::string>& header = candidate[i].header;
      if (!header || *header == form.tabs[i].header) continue;
      // A header that differs still fits when it begins with the tab's text less its ellipses:
      // "Extras and more" fits the tab "Extras…", "Options" does not.
      fits = header->starts_with(withoutEllipses(form.tabs[i].header));
    }
    if (fits && form.page) {
      const std::string page = key(form.page->question);
      // The page's question may stand anywhere in the list. On a review screen there is no page,
      // and tab count and headers decide alone.
      fits = std::any_of(candidate.begin(), candidate.end(),
                         [&](const UserQuestion& q) { return key(q.question) == page; });
    }
    if (fits) return candidate;
  }
  return std::nullopt;
}

// Questions are stored under key(), so the spacing a client sends back does not matter. The order
// follows the card's questions, which lets step() go from a tab's position to its question.
QuestionDrive QuestionDrive::start(const TerminalCard& card,
                                   const std::map<std::string, std::string, std::less<>>& given) {
  QuestionDrive drive{.signature = card.prompt.signature()};
  for (const auto& [question, answer] : given) drive.answers[key(question)] = answer;
  if (const auto questions = card.formQuestions())
    for (const UserQuestion& question : *questions) drive.order.push_back(key(question.question));
  return drive;
}

QuestionDrive::Step QuestionDrive::step(const std::optional<TerminalPrompt>& current,
                                        base::Date now) {
  // The signature was taken from the card's prompt, so a drive goes on only while each page of the
  // form yields that same signature.
  if (!current || !current->form || current->signature() != signature) return End{};
  const QuestionForm& form = *current->form;
  const std::string page = screenKey(form);
  // This comes before any keys are chosen, so one screen does not get its keys twice while the
  // terminal is slow to redraw.
  if (last && last->page == page) {
    if (now >= last->until) return Stop{kScreenStuck};
    return Wait{};
  }
  std::vector<std::string> keys;
  if (form.page) {
    const std::string question = key(form.page->question);
    const auto answer = answers.find(question);
    // Asked before the answer is looked up: a page already entered is left by one key, even if no
    // answer for it is stored.
    if (done.contains(question)) {
      keys.emplace_back(QuestionForm::nextTab);
    } else if (answer == answers.end()) {
      return Stop{kNoAnswer};
    } else if (auto typed = form.keys(answer->second)) {
      keys = std::move(*typed);
      done.insert(question);
    } else {
      return Stop{kNoAnswer};
    }
  } else {
    const bool allAnswered = std::all_of(form.tabs.begin(), form.tabs.end(),
                                         [](const QuestionForm::Tab& tab) { return tab.answered; });
    const auto submit = allAnswered ? form.submitKeys() : std::nullopt;
    if (submit) {
      keys = *submit;
    } else {
      // Goes back to the first unanswered tab whose question is known, has an answer and was not
      // entered before. Without the done test the drive could return to the same tab again and
      // again.
      for (std::size_t i = 0; i < form.tabs.size() && keys.empty(); ++i) {
        // The order can be shorter than the tabs, for example a single question when the card knew
        // just the page on screen.
        if (form.tabs[i].answered || i >= order.size()) continue;
        if (!answers.contains(order[i]) || done.contains(order[i])) continue;
        keys = form.keysToTab(static_cast<std::int64_t>(i));
      }
      if (keys.empty()) return Stop{kUnanswered};
    }
  }
  // Two keys allow 3.0 + 2 * 0.12 = 3.24 seconds for the screen to change. The size is read here,
  // before the keys are moved out below. A Stop leaves `last` as it was.
  last = Last{page, now.adding(kMoveWait + kPerKey * static_cast<double>(keys.size()))};
  return Press{std::move(keys)};
}

// With kQuiet at 1.5, an answer at second 1000 keeps cards away until 1001.5. Passing no prompt
// clears the signature kept from an earlier answer.
void TerminalPromptWatch::answered(base::Date now, std::optional<std::string> prompt) {
  quietUntil = now.adding(kQuiet);
  pressedFor = std::move(prompt);
}

}  // namespace varnel::core
