// The answers of the copy tools: the JSON the agent reads, and the wire and chat
// texts the web app shows for them.
#include "node/core/chat/remote_copy.h"

namespace varnel::core::RemoteCopy {
namespace {

std::string joinedCopyLines(const std::vector<std::string>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += values[i];
  }
  return out;
}

std::vector<std::string> pathLines(const Result& result) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < result.files.size() && i < displayedFiles; ++i) {
    lines.push_back(result.files[i].path);
  }
  if (result.files.size() > displayedFiles) lines.push_back("\u2026");
  return lines;
}

wire::WireText textOf(const Result& result, std::size_t lineCount) {
  const bool copying = result.state == Result::State::Copying;
  return wire::WireText::remoteCopyResult(
      std::string(Result::rawValue(result.state)), std::string(rawValue(result.direction)),
      static_cast<std::int64_t>(copying ? result.paths.size() : result.files.size()),
      result.elapsed, static_cast<std::int64_t>(lineCount),
      result.skipped.empty() ? std::nullopt
                             : std::optional<std::string>(joinedCopyLines(result.skipped, ", ")),
      result.failed.empty() ? std::nullopt
                            : std::optional<std::string>(joinedCopyLines(result.failed, "; ")));
}

}  // namespace

std::optional<wire::WireText> resultText(std::string_view name, std::string_view answer) {
  if (!isTool(name)) return std::nullopt;
  const std::optional<Result> result = Result::parse(answer);
  if (!result) return std::nullopt;
  return textOf(*result, pathLines(*result).size());
}

std::optional<std::string> displayResult(std::string_view name, std::string_view answer) {
  if (!isTool(name)) return std::nullopt;
  const std::optional<Result> result = Result::parse(answer);
  if (!result) return std::nullopt;
  std::vector<std::string> lines = pathLines(*result);
  const std::string head = textOf(*result, lines.size()).korean().value_or("");
  if (!result->skipped.empty()) lines.push_back("(뺀 것: " + joinedCopyLines(result->skipped, ", ") + ")");
  if (!result->failed.empty())
    lines.push_back("(못 옮긴 것: " + joinedCopyLines(result->failed, "; ") + ")");
  if (lines.empty()) return head;
  return head + "\n\n" + joinedCopyLines(lines, "\n");
}

}  // namespace varnel::core::RemoteCopy
