/*
 * Finds the segments of a chat that match a query and codes the result record as JSON. search()
 * either filters a given list of ids or falls back to matches(), which compares the normalized
 * query with the normalized searchable() text of each segment in turn. No index or state is kept
 * between calls.
 */
#include "node/wire/session/wire_chat_search.h"

#include <algorithm>
#include <unordered_set>

#include "base/json/record_coding.h"
#include "base/text/case_mapping.h"
#include "base/text/grapheme.h"
#include "base/text/normalization.h"
#include "base/text/whitespace.h"

namespace varnel::wire {

using base::need;

namespace {

// The flag, not the content of out, decides on the separator. An empty first part therefore still
// counts: "" and then "x" joined by a line break give a line break followed by "x".
void appendJoined(std::string& out, std::string_view part, std::string_view separator,
                  bool& first) {
  if (!first) out += separator;
  out += part;
  first = false;
}

// The form both sides are compared in: lower case, then composed (NFC), so that
// canonically equivalent texts have the same bytes.
std::string comparable(std::string_view text) {
  return base::text::toNfc(base::text::lowercased(text));
}

// Whether `needle` occurs in `haystack` starting and ending on character
// (grapheme cluster) boundaries: a plain letter must not match the start of an
// accented one.
bool containsWholeCharacters(const std::string& haystack, const std::string& needle) {
  // Composing does not remove every combining mark. In "q" followed by a combining acute, the
  // needle "q" is found at 0, but its end at 1 lies inside the character, so that hit is rejected
  // and the search goes on.
  std::size_t at = haystack.find(needle);
  while (at != std::string::npos) {
    if (base::text::isGraphemeBoundary(haystack, at) &&
        base::text::isGraphemeBoundary(haystack, at + needle.size())) {
      return true;
    }
    // Advancing by one byte rather than by the needle's length also finds hits that overlap a
    // rejected one.
    at = haystack.find(needle, at + 1);
  }
  return false;
}

}  // namespace

std::string WireChatFind::searchable(const WireSegment& segment) {
  std::string tools;
  if (segment.tools) {
    bool firstTool = true;
    for (const WireTool& tool : *segment.tools) {
      const std::string_view command = tool.command ? std::string_view(*tool.command) : "";
      const std::string_view parts[] = {tool.displayName, tool.title, command};
      std::string line;
      bool first = true;
      for (std::string_view part : parts) {
        if (!part.empty()) appendJoined(line, part, " ", first);
      }
      // A tool whose three texts are all empty still adds its empty line, and with it a separator
      // when it is not the first.
      appendJoined(tools, line, " ", firstTool);
    }
  }
  std::string out;
  bool first = true;
  // Pointers avoid copying the four optional strings.
  for (const std::optional<std::string>* part :
       {&segment.text, &segment.label, &segment.summary, &segment.output}) {
    if (*part) appendJoined(out, **part, "\n", first);
  }
  // Added even when empty: a segment with only the text "a" and no tools gives "a" and a line
  // break.
  appendJoined(out, tools, "\n", first);
  return out;
}

std::vector<std::string> WireChatFind::matches(std::span<const WireSegment> segments,
                                               std::string_view query) {
  const std::string needle = comparable(base::text::trimmingWhitespaceAndNewlines(query));
  std::vector<std::string> ids;
  // An empty needle would be found in every text, so it is answered here with no ids.
  if (needle.empty()) return ids;
  for (const WireSegment& segment : segments) {
    if (containsWholeCharacters(comparable(searchable(segment)), needle)) {
      ids.push_back(segment.id);
    }
  }
  return ids;
}

std::vector<std::string> WireChatFind::search(std::span<const WireSegment> segments,
                                              std::string_view query,
                                              const std::optional<std::vector<std::string>>& ids) {
  // An empty id list counts as none given and runs the query.
  if (!ids || ids->empty()) return matches(segments, query);
  // The views point into the segments' own ids, which outlive this set.
  std::unordered_set<std::string_view> present;
  for (const WireSegment& segment : segments) present.insert(segment.id);
  std::vector<std::string> found;
  for (const std::string& id : *ids) {
    // With segments a and b, the ids b, x, b give b, b.
    if (present.contains(id)) found.push_back(id);
  }
  return found;
}

namespace {

// All four keys are required on reading, partial included, although the struct gives it a default.
const auto kSearchResultFields =
    base::recordFields<WireChatSearchResult>(need("request", &WireChatSearchResult::request),
                                             need("session", &WireChatSearchResult::session),
                                             need("segments", &WireChatSearchResult::segments),
                                             need("partial", &WireChatSearchResult::partial));

}  // namespace

void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, WireChatSearchResult& out) {
  kSearchResultFields.decode(v, o, out);
}
base::WireJSON wireEncode(const WireChatSearchResult& r, const base::CodingOptions& o) {
  return kSearchResultFields.encode(r, o);
}

}  // namespace varnel::wire
