/*
 * Reads state off a terminal screen by matching the fixed English phrases its rows carry: the
 * permission mode, the effort level and the sign of a running turn. One table ties a mode to its
 * announcement and its Korean texts, so reading a mode and naming it use the same rows. The mode
 * and interrupt searches look below the last rule, from the bottom line up; the effort search
 * covers the whole screen in up to three passes, and the first to find a level wins.
 */
#include "node/core/terminal/mode_line.h"

#include <string>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/terminal/terminal_prompt.h"

namespace varnel::core::ModeLine {

namespace {

namespace text = base::text;

struct ModeTexts {
  std::string_view announcement;
  std::string_view title;
  std::string_view detail;
};

// The row position is the mode's numeric value: texts() indexes with the enum and modeOfLine casts
// the index back. Reordering rows or enumerators would silently swap modes, and a new mode needs
// its row here before texts() may be called with it.
constexpr std::array<ModeTexts, 6> kTexts{{
    {"manual mode on", "수동 승인", "도구를 쓸 때마다 물어요"},
    {"accept edits on", "편집 자동 승인", "파일 편집은 묻지 않아요"},
    {"plan mode on", "계획 모드", "읽기만 하고 계획을 세워요"},
    {"auto mode on", "자동 모드", "위험한 작업만 물어요"},
    {"bypass permissions on", "권한 확인 건너뛰기",
     "아무것도 묻지 않아요. 믿을 수 있는 폴더에서만"},
    {"don't ask on", "묻지 않기", "허용 목록 밖의 도구는 거절해요"},
}};

const ModeTexts& texts(PermissionMode mode) { return kTexts[static_cast<std::size_t>(mode)]; }

std::size_t firstRuleLowerBound(const TerminalScreen& screen) {
  return screen.rules.empty() ? 0 : screen.rules.back() + 1;
}

}  // namespace

std::string_view title(PermissionMode mode) { return texts(mode).title; }
std::string_view detail(PermissionMode mode) { return texts(mode).detail; }
std::string_view announcement(PermissionMode mode) { return texts(mode).announcement; }

std::optional<PermissionMode> modeOfLine(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const text::Scalar scalar = text::decodeScalar(line, at);
    if (!text::isWhitespace(scalar.value)) break;
    at += scalar.length;
  }
  // The blanks skipped above are free, but a blank after the first symbol counts: "⏵⏵ accept edits
  // on" spends three of the four.
  int before = 0;
  while (at < line.size()) {
    const text::Scalar scalar = text::decodeScalar(line, at);
    if (text::isLetter(scalar.value)) break;
    if (++before >= 5) return std::nullopt;
    at += scalar.length;
  }
  const std::string_view rest = line.substr(at);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (rest.starts_with(kTexts[i].announcement)) return static_cast<PermissionMode>(i);
  }
  return std::nullopt;
}

std::optional<PermissionMode> detect(const TerminalScreen& screen) {
  const std::size_t lower = firstRuleLowerBound(screen);
  // The test runs before the decrement, so the unsigned index stops at lower without wrapping
  // below zero.
  for (std::size_t i = screen.lines.size(); i-- > lower;) {
    if (auto mode = modeOfLine(screen.lines[i])) return mode;
  }
  return std::nullopt;
}

std::optional<PermissionMode> detect(const std::vector<std::string>& lines) {
  return detect(TerminalScreen(lines));
}

std::optional<EffortLevel> effort(const TerminalScreen& screen) {
  constexpr std::string_view kHint = " \u00B7 /effort";
  for (std::size_t i = screen.rows.size(); i-- > 0;) {
    std::string_view line = screen.rows[i].text;
    const std::size_t hint = line.rfind(kHint);
    // The hint must close the row. "◐ medium · /effort" is cut to "◐ medium", whose last word is
    // the level; a word that names no level lets the search go on upwards.
    if (hint == std::string_view::npos || hint + kHint.size() != line.size()) continue;
    line = line.substr(0, hint);
    const std::size_t space = line.rfind(' ');
    if (const auto level = EffortLevels::fromRawValue(
            space == std::string_view::npos ? line : line.substr(space + 1))) {
      return level;
    }
  }
  // The model dialog's own line: "◐ Medium effort (default) ←/→ to adjust". The
  // whole name between the mark and "effort" is the level: a name of two words
  // reads as none rather than as its last word.
  constexpr std::string_view kAdjust = " effort";
  constexpr std::string_view kArrows = "\u2190/\u2192 to adjust";
  for (std::size_t i = screen.rows.size(); i-- > 0;) {
    std::string_view line = text::trimmingWhitespace(screen.rows[i].inner);
    if (!line.ends_with(kArrows)) continue;
    const std::size_t word = line.find(kAdjust);
    if (word == std::string_view::npos) continue;
    line = line.substr(0, word);
    if (const std::size_t mark = line.find(' '); mark != std::string_view::npos)
      line.remove_prefix(mark + 1);
    if (const auto found = EffortLevels::fromRawValue(text::asciiLowercased(line))) return found;
  }
  // Last resort: a prompt whose options lie sideways, where the selected label itself names the
  // level. The index is checked against both ends before it is used.
  const auto prompt = TerminalPrompt::detect(screen);
  if (prompt && prompt->sideways && prompt->selected >= 0 &&
      prompt->selected < static_cast<std::int64_t>(prompt->options.size())) {
    return EffortLevels::fromRawValue(
        prompt->options[static_cast<std::size_t>(prompt->selected)].label);
  }
  return std::nullopt;
}

bool showsInterruptHint(const TerminalScreen& screen) {
  const std::size_t lower = firstRuleLowerBound(screen);
  for (std::size_t i = screen.lines.size(); i-- > lower;) {
    if (screen.lines[i].find("esc to interrupt") != std::string::npos) return true;
  }
  return false;
}

}  // namespace varnel::core::ModeLine
