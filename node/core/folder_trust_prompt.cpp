#include "node/core/folder_trust_prompt.h"

#include <cmath>

#include "base/text/whitespace.h"

namespace varnel::core {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A row's text: no-break spaces as spaces, blanks at both ends removed.
std::string rowText(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.substr(i, 2) == "\xC2\xA0") {
      text += ' ';
      ++i;
    } else {
      text += line[i];
    }
  }
  return std::string(base::text::trimmingWhitespace(text));
}

std::optional<std::string_view> afterPointer(std::string_view text) {
  for (std::string_view pointer : FolderTrustPrompt::kPointers) {
    if (text.substr(0, pointer.size()) == pointer) return text.substr(pointer.size());
  }
  return std::nullopt;
}

// The number of an option row: an optional pointer, blanks, digits and ".".
std::optional<int> optionNumber(std::string_view text) {
  if (auto rest = afterPointer(text)) text = *rest;
  text = base::text::trimmingWhitespace(text);
  std::size_t digits = 0;
  while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits >= text.size() || text[digits] != '.') return std::nullopt;
  return std::stoi(std::string(text.substr(0, digits)));
}

bool isAnswer(std::string_view text) {
  if (endsWith(text, FolderTrustPrompt::kTrustLabel)) return true;
  for (std::string_view label : FolderTrustPrompt::kCancelLabels) {
    if (endsWith(text, label)) return true;
  }
  return false;
}

}  // namespace

std::optional<FolderTrustPrompt> FolderTrustPrompt::detect(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const std::string& line : lines) rows.push_back(rowText(line));
  std::vector<std::size_t> answers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (isAnswer(rows[i])) answers.push_back(i);
  }
  if (answers.size() != 2) return std::nullopt;
  int below = 0;
  for (std::size_t i = answers[1] + 1; i < rows.size(); ++i) {
    if (!rows[i].empty()) ++below;
  }
  if (below >= 5) return std::nullopt;
  std::optional<int> selected;
  std::optional<int> trust;
  for (int k = 0; k < 2; ++k) {
    const std::string& row = rows[answers[k]];
    if (!selected && afterPointer(row)) selected = k;
    if (!trust && endsWith(row, kTrustLabel)) trust = k;
  }
  if (!selected || !trust) return std::nullopt;
  return FolderTrustPrompt{*selected, *trust, optionNumber(rows[answers[*trust]])};
}

std::optional<std::string_view> FolderTrustPrompt::moveKey() const {
  if (selected < trust) return kDown;
  if (selected > trust) return kUp;
  return std::nullopt;
}

std::optional<StartupHint> StartupHint::evaluate(double elapsed, bool statusArrived,
                                                 const std::vector<std::string>& lines) {
  if (statusArrived || std::isnan(elapsed) || elapsed < kDelay) return std::nullopt;
  if (auto prompt = FolderTrustPrompt::detect(lines)) return StartupHint{FolderTrust{*prompt}};
  for (const std::string& line : lines) {
    if (!rowText(line).empty()) return StartupHint{WaitingInTerminal{}};
  }
  return StartupHint{BlankScreen{}};
}

}  // namespace varnel::core
