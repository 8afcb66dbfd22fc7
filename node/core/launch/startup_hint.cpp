/*
 * Picks a hint by elimination: the status and time gate first, then the trust question, then any
 * row with text, and a blank screen is what remains.
 */
#include "node/core/launch/startup_hint.h"

#include <cmath>

#include "base/text/whitespace.h"

namespace varnel::core {
namespace {

// A row's text: no-break spaces as spaces, blanks at both ends removed.
std::string rowText(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // U+00A0 takes two bytes in UTF-8, so the second is skipped as well.
    if (line.substr(i, 2) == "\xC2\xA0") {
      text += ' ';
      ++i;
    } else {
      text += line[i];
    }
  }
  return std::string(base::text::trimmingWhitespace(text));
}

}  // namespace

std::optional<StartupHint> StartupHint::evaluate(double elapsed, bool statusArrived,
                                                 const std::vector<std::string>& lines) {
  // NaN needs its own test because NaN < kDelay is false.
  if (statusArrived || std::isnan(elapsed) || elapsed < kDelay) return std::nullopt;
  // Must precede the loop, since the question's own rows hold text.
  if (auto prompt = FolderTrustPrompt::detect(lines)) return StartupHint{FolderTrust{*prompt}};
  for (const std::string& line : lines) {
    if (!rowText(line).empty()) return StartupHint{WaitingInTerminal{}};
  }
  return StartupHint{BlankScreen{}};
}

}  // namespace varnel::core
