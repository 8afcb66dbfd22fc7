// The answers of the run tools: the JSON the agent reads, and the wire and chat
// texts the web app shows for them.
#include "base/text/grapheme.h"
#include "node/core/chat/remote_run.h"

namespace varnel::core::RemoteRun {
namespace {

using base::WireJSON;

std::int64_t droppedKB(std::int64_t truncated) { return truncated <= 1024 ? 1 : truncated / 1024; }

wire::WireText runTextOf(const Result& result) {
  return wire::WireText::remoteRunResult(
      std::string(Result::rawValue(result.state)), result.elapsed,
      result.state == Result::State::Done ? result.exitCode : std::nullopt,
      result.truncated > 0 ? std::optional<std::int64_t>(droppedKB(result.truncated))
                           : std::nullopt);
}

}  // namespace

std::optional<wire::WireText> resultText(std::string_view name, std::string_view answer) {
  if (!isTool(name)) return std::nullopt;
  const std::optional<Result> result = Result::parse(answer);
  if (!result) return std::nullopt;
  return runTextOf(*result);
}

std::optional<std::string> displayResult(std::string_view name, std::string_view answer) {
  if (!isTool(name)) return std::nullopt;
  const std::optional<Result> result = Result::parse(answer);
  if (!result) return std::nullopt;
  const std::string head = runTextOf(*result).korean().value_or("");
  std::vector<std::string> lines;
  if (result->truncated > 0) {
    lines.push_back("(앞 " + std::to_string(droppedKB(result->truncated)) +
                    " KB는 넘쳐서 버렸어요)");
  }
  if (!result->output.empty()) {
    if (base::text::graphemeCount(result->output) <= displayLimit) {
      lines.push_back(result->output);
    } else {
      lines.push_back("\u2026" +
                      std::string(base::text::graphemeSuffix(result->output, displayLimit)));
    }
  }
  if (lines.empty()) return head;
  std::string text = head + "\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace varnel::core::RemoteRun
