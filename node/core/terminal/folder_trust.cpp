/*
 * Recognises the two-answer trust dialog in screen rows and moves its pointer to the trust answer,
 * one key per step. Each call of next() detects the dialog afresh and lets the current phase
 * choose between a key, a wait and a final outcome. Settling is the hub: the first key and every
 * Enter leave from there, and the other phases fall back to it once the pointer has moved or a key
 * has failed. Nothing happens between calls, so the caller has to keep passing the latest screen
 * and a time that does not run backwards.
 */
#include "node/core/terminal/folder_trust.h"

#include <algorithm>
#include <array>

namespace varnel::core {

namespace {

constexpr std::array<std::string_view, 3> kAnswerLabels{"Yes, I trust this folder", "No, exit",
                                                        "No, continue without these permissions"};

// Compares only the end of the row, so a pointer, number or indent before the label does not
// matter, while text after it does.
bool endsWithAnswer(std::string_view text) {
  for (std::string_view label : kAnswerLabels) {
    if (text.ends_with(label)) return true;
  }
  return false;
}

}  // namespace

std::optional<FolderTrustPrompt> FolderTrustPrompt::detect(const TerminalScreen& screen) {
  std::vector<std::size_t> answers;
  for (std::size_t i = 0; i < screen.rows.size(); ++i) {
    if (endsWithAnswer(screen.rows[i].text)) answers.push_back(i);
  }
  // A half-drawn dialog with one answer, or a screen that shows three, is not taken for the
  // dialog.
  if (answers.size() != 2) return std::nullopt;
  std::size_t below = 0;
  // The dialog has to be near the bottom. Four non-empty rows below the second answer still pass
  // and five do not; blank rows are not counted.
  for (std::size_t i = answers[1] + 1; i < screen.rows.size(); ++i) {
    below += screen.rows[i].text.empty() ? 0 : 1;
  }
  if (below >= 5) return std::nullopt;
  FolderTrustPrompt prompt;
  std::optional<std::int64_t> selected;
  std::optional<std::int64_t> trust;
  for (std::int64_t k = 0; k < 2; ++k) {
    const std::string& text = screen.rows[answers[static_cast<std::size_t>(k)]].text;
    if (!selected && (text.starts_with("\u276F") || text.starts_with(">"))) selected = k;
    if (!trust && text.ends_with(trustLabel)) trust = k;
  }
  // Both positions must be known, because every key is chosen by comparing them. Two answers
  // without a visible pointer count as no dialog.
  if (!selected || !trust) return std::nullopt;
  prompt.selected = *selected;
  prompt.trust = *trust;
  if (auto option =
          TerminalScreen::option(screen.rows[answers[static_cast<std::size_t>(*trust)]].text)) {
    prompt.trustNumber = option->number;
  }
  return prompt;
}

std::optional<FolderTrustPrompt> FolderTrustPrompt::detect(const std::vector<std::string>& lines) {
  return detect(TerminalScreen(lines));
}

std::optional<std::string_view> FolderTrustPrompt::moveKey() const {
  if (selected < trust) return TerminalKeys::down;
  if (selected > trust) return TerminalKeys::up;
  return std::nullopt;
}

// With delays 1, 2, 4 the attempt counts 0, 1, 2, 3 give 1, 2, 4, 4 seconds. The check for an
// empty list also keeps size() - 1 from wrapping around.
double FolderTrustAnswer::retryDelay() const {
  if (timing_.retryDelays.empty()) return 1;
  const std::size_t index =
      std::min(static_cast<std::size_t>(attempts_), timing_.retryDelays.size() - 1);
  return timing_.retryDelays[index];
}

FolderTrustAnswer::Action FolderTrustAnswer::gone() const {
  return Outcome{confirmedOnce_ ? Outcome::Kind::Answered : Outcome::Kind::Ended, {}};
}

FolderTrustAnswer::Action FolderTrustAnswer::move(const FolderTrustPrompt& prompt,
                                                  std::int64_t tries, base::Date now) {
  const auto key = prompt.moveKey();
  if (!key) {
    phase_ = Settling{};
    return Wait{};
  }
  // Remembers where the pointer stood when the arrow was sent, so next() can tell an ignored key
  // from one that moved it.
  phase_ = Moving{tries, prompt.selected, now};
  std::string note = prompt.selected == prompt.trust ? "❯ Yes" : "❯ No";
  note += ", 화살표 ";
  note += *key == TerminalKeys::down ? "↓" : "↑";
  return Send{std::string(*key), note};
}

FolderTrustAnswer::Action FolderTrustAnswer::next(
    const std::optional<std::vector<std::string>>& screen, base::Date t) {
  if (!startedAt_) startedAt_ = t;
  if (!screen) return gone();
  // The first call always enters here, so changedAt_ is set before Settling dereferences it. A
  // change in any line restarts the settle time.
  if (!lastScreen_ || *lastScreen_ != *screen) {
    lastScreen_ = screen;
    changedAt_ = t;
  }
  const auto p = FolderTrustPrompt::detect(*screen);
  const double age = t.secondsSince(*startedAt_);
  // The deadline counts from the first call. If it passes with the dialog gone, an Enter sent
  // earlier makes this Answered; if the dialog is still there, the result below is GaveUp in any
  // case.
  if (!p && age >= timing_.deadline) {
    if (confirmedOnce_) return Outcome{Outcome::Kind::Answered, {}};
    return Outcome{Outcome::Kind::GaveUp, lastProblem_};
  }
  if (p) {
    if (!firstSeen_) firstSeen_ = t;
    if (age >= timing_.deadline) return Outcome{Outcome::Kind::GaveUp, lastProblem_};
  }

  if (std::holds_alternative<Settling>(phase_)) {
    if (!p) return gone();
    // The screen must be calm and the dialog old enough. By default a dialog first seen at 0 gets
    // no key before 1.0, and a change at 1.2 holds the next key until 1.5.
    if (t.secondsSince(*changedAt_) < timing_.settle ||
        t.secondsSince(*firstSeen_) < timing_.minimumAge) {
      return Wait{};
    }
    // The only place that sends Enter, and only with the pointer seen on the trust row in this
    // very screen.
    if (p->selected == p->trust) {
      phase_ = Confirmed{t};
      confirmedOnce_ = true;
      return Send{"\r", "❯ Yes 확인, Enter"};
    }
    if (p->trustNumber && !numberFailed_) {
      phase_ = Number{t};
      const std::string digits = std::to_string(*p->trustNumber);
      return Send{digits, "❯ No, 번호 " + digits};
    }
    return move(*p, 1, t);
  }
  if (const auto* number = std::get_if<Number>(&phase_)) {
    // A number key can choose the answer by itself, so a vanished dialog counts as answered
    // without an Enter.
    if (!p) {
      confirmedOnce_ = true;
      events_.emplace_back("번호로 골라 창이 사라졌어요");
      return Outcome{Outcome::Kind::Answered, {}};
    }
    if (p->selected == p->trust) {
      events_.emplace_back("번호로 ❯가 옮겨졌어요");
      phase_ = Settling{};
      return Wait{};
    }
    if (t.secondsSince(number->sentAt) >= timing_.moveWait) {
      events_.emplace_back("번호가 먹지 않아 화살표로 해요");
      numberFailed_ = true;
      phase_ = Settling{};
    }
    return Wait{};
  }
  if (const auto* moving = std::get_if<Moving>(&phase_)) {
    // Copied because move() assigns phase_, which would destroy the value that the pointer refers
    // to.
    const Moving m = *moving;
    // An arrow only moves the pointer, so a dialog that vanishes now is reported as Ended.
    if (!p) {
      events_.emplace_back("화살표 뒤에 창이 사라졌어요");
      return Outcome{Outcome::Kind::Ended, {}};
    }
    if (p->selected == p->trust) {
      events_.emplace_back("❯가 옮겨졌어요");
      phase_ = Settling{};
      return Wait{};
    }
    if (p->selected != m.from) return move(*p, 1, t);
    if (t.secondsSince(m.sentAt) < timing_.moveWait) return Wait{};
    if (m.tries >= timing_.moveTries) {
      lastProblem_ = "❯가 \"No\"에서 옮겨지지 않았어요";
      events_.push_back("❯가 " + std::to_string(m.tries) +
                        "번 모두 옮겨지지 않아 Enter를 치지 않았어요");
      // The delay is read before the count goes up, so the first failure waits for the first entry
      // of the list.
      const double d = retryDelay();
      ++attempts_;
      if (d > 0) {
        phase_ = Backoff{t.adding(d)};
      } else {
        phase_ = Settling{};
      }
      return Wait{};
    }
    events_.push_back("❯가 옮겨지지 않았어요 (" + std::to_string(m.tries) + "번째)");
    return move(*p, m.tries + 1, t);
  }
  if (const auto* confirmed = std::get_if<Confirmed>(&phase_)) {
    if (!p) {
      events_.emplace_back("창이 사라졌어요");
      return Outcome{Outcome::Kind::Answered, {}};
    }
    // The return to Settling means the pointer is checked again before a second Enter.
    if (t.secondsSince(confirmed->sentAt) >= retryDelay()) {
      lastProblem_ = "Enter 뒤에도 창이 남았어요";
      events_.push_back(lastProblem_);
      ++attempts_;
      phase_ = Settling{};
    }
    return Wait{};
  }
  const auto& backoff = std::get<Backoff>(phase_);
  if (!p) return gone();
  if (t >= backoff.until) phase_ = Settling{};
  return Wait{};
}

std::vector<std::string> FolderTrustAnswer::drainEvents() {
  std::vector<std::string> out = std::move(events_);
  events_.clear();
  return out;
}

}  // namespace varnel::core
