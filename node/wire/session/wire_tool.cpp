/*
 * Cuts tool diffs and tool text down to fixed budgets and maps the tool records to and from JSON.
 * clippedDiff walks the hunks in order with one line budget and one character budget shared by the
 * whole diff, and counts the lines it leaves out. The coding functions below are separate from
 * this: they pass a record through its field table and do no clipping, so a caller has to clip
 * beforehand.
 */
#include "node/wire/session/wire_tool.h"

#include <algorithm>

#include "base/json/record_coding.h"
#include "base/text/grapheme.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

std::span<const EnumName<WireDiffLine::Kind>> enumNames(WireDiffLine::Kind) {
  using K = WireDiffLine::Kind;
  static constexpr EnumName<K> kNames[] = {
      {K::Context, "context"}, {K::Added, "added"}, {K::Removed, "removed"}};
  return kNames;
}

ClippedDiff clippedDiff(std::span<const WireHunk> hunks) {
  ClippedDiff clipped;
  std::size_t linesTaken = 0;
  std::size_t charactersLeft = kDiffCharacterBudget;
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    const WireHunk& hunk = hunks[h];
    WireHunk kept{.newStart = hunk.newStart, .lines = {}};
    // The subtraction cannot wrap, because linesTaken grows by one per line and the check below
    // stops it at the budget.
    kept.lines.reserve(std::min(hunk.lines.size(), kDiffLineBudget - linesTaken));
    for (std::size_t l = 0; l < hunk.lines.size(); ++l) {
      // Checked before a line is taken, so a diff that ends exactly on a budget reports nothing
      // omitted.
      if (linesTaken >= kDiffLineBudget || charactersLeft == 0) {
        // The walk stops here: this hunk keeps what it has, the rest is counted.
        std::size_t omitted = hunk.lines.size() - l;
        // If the walk stops at index 3 of a 10-line hunk and one hunk of 5 lines follows, 7 + 5 =
        // 12 lines are omitted.
        for (std::size_t later = h + 1; later < hunks.size(); ++later) {
          omitted += hunks[later].lines.size();
        }
        // A hunk that got no line before the stop is dropped, though its lines are in the count.
        if (!kept.lines.empty()) clipped.hunks.push_back(std::move(kept));
        clipped.omitted = static_cast<std::int64_t>(omitted);
        return clipped;
      }
      const WireDiffLine& line = hunk.lines[l];
      // The budget counts graphemes while size() counts bytes; equal sizes mean that the whole
      // line fitted.
      const std::string_view prefix = base::text::graphemePrefix(line.text, charactersLeft);
      if (prefix.size() == line.text.size()) {
        kept.lines.push_back(line);
        charactersLeft -= base::text::graphemeCount(line.text);
      } else {
        // A shortened line counts as taken, not as omitted, and its ellipsis comes on top of the
        // character budget.
        kept.lines.push_back(
            {.kind = line.kind, .text = std::string(prefix) + std::string(base::text::kEllipsis)});
        // Zero ends the walk at the next line, if there is one.
        charactersLeft = 0;
      }
      ++linesTaken;
    }
    // Reached when the hunk was walked to its end, so a hunk that was empty from the start is
    // kept.
    clipped.hunks.push_back(std::move(kept));
  }
  return clipped;
}

std::string clippedToolText(std::string_view text) {
  return base::text::cutToGraphemes(text, kToolTextMaxCharacters, "\n…");
}

namespace {

const auto kDiffLineFields = recordFields<WireDiffLine>(need("kind", &WireDiffLine::kind),
                                                        need("text", &WireDiffLine::text));

const auto kHunkFields =
    recordFields<WireHunk>(maybe("newStart", &WireHunk::newStart), need("lines", &WireHunk::lines));

const auto kAgentCallFields = recordFields<WireAgentCall>(
    maybe("description", &WireAgentCall::description), maybe("type", &WireAgentCall::type));

// Fields under need must be present for decoding to succeed, so moving one there from maybe would
// refuse records that lack it.
const auto kToolFields = recordFields<WireTool>(
    need("id", &WireTool::id), need("toolUseID", &WireTool::toolUseID),
    need("name", &WireTool::name), need("displayName", &WireTool::displayName),
    need("title", &WireTool::title), need("titleIsDescription", &WireTool::titleIsDescription),
    maybe("command", &WireTool::command), maybe("result", &WireTool::result),
    need("isError", &WireTool::isError), need("running", &WireTool::running),
    maybe("diff", &WireTool::diff), maybe("agent", &WireTool::agent),
    maybe("diffOmitted", &WireTool::diffOmitted), maybe("resultText", &WireTool::resultText));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireDiffLine& out) {
  kDiffLineFields.decode(value, options, out);
}
WireJSON wireEncode(const WireDiffLine& line, const CodingOptions& options) {
  return kDiffLineFields.encode(line, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireHunk& out) {
  kHunkFields.decode(value, options, out);
}
WireJSON wireEncode(const WireHunk& hunk, const CodingOptions& options) {
  return kHunkFields.encode(hunk, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireAgentCall& out) {
  kAgentCallFields.decode(value, options, out);
}
WireJSON wireEncode(const WireAgentCall& call, const CodingOptions& options) {
  return kAgentCallFields.encode(call, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, WireTool& out) {
  kToolFields.decode(value, options, out);
}
WireJSON wireEncode(const WireTool& tool, const CodingOptions& options) {
  return kToolFields.encode(tool, options);
}

}  // namespace varnel::wire
