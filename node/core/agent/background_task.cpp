/*
 * Turns one JSON entry about a background task into a value, sorts it by its type and renders it
 * as short text. fromJSON fills the optional fields; the other methods only read them and keep no
 * state between calls. Both classifiers match through isOneOf, and both text builders shorten
 * through cutAfter, summary after picking one line with firstNonEmptyLine. Absent fields stay
 * absent until output, where logLine prints "?" for type, status and id, and summary returns
 * nothing.
 */
#include "node/core/agent/background_task.h"

#include <array>
#include <string_view>
#include <vector>

#include "base/json/wire_json_members.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core {
namespace {

using base::optionalStringMember;
using base::WireJSON;
namespace text = base::text;

// Entries match whole and case-sensitively, so "Dream" is not housekeeping. This list and the next
// share no entry, and neither holds "monitor", so no task is both housekeeping and finished-notice
// work.
constexpr std::array<std::string_view, 5> kHousekeepingTypes{
    "dream", "auto-mode scan", "auto_mode_scan", "memory import", "local_memory_import"};
constexpr std::array<std::string_view, 4> kFinishedNoticeTypes{"subagent", "workflow", "teammate",
                                                               "cloud session"};

template <std::size_t N>
bool isOneOf(const std::optional<std::string>& value,
             const std::array<std::string_view, N>& choices) {
  if (!value) return false;
  for (std::string_view choice : choices) {
    if (*value == choice) return true;
  }
  return false;
}

// The first piece between newline characters that is not empty. "\r\n" splits
// into two breaks with an empty piece between them, which is dropped like any
// other empty piece.
std::string_view firstNonEmptyLine(std::string_view source) {
  std::size_t start = 0;
  // Both positions are byte offsets: `start` opens the current piece and `offset` moves by whole
  // scalars, so a cut never lands inside a multi-byte character.
  std::size_t offset = 0;
  while (offset < source.size()) {
    const text::Scalar scalar = text::decodeScalar(source, offset);
    if (text::isNewline(scalar.value)) {
      if (offset > start) return source.substr(start, offset - start);
      // An empty piece ends here, so the next one opens just past the newline. For "\r\n\nab"
      // `start` goes 0, 1, 2, 3 and the result is "ab".
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  return source.substr(start);
}

// The first `keep` characters and "…" when the text has more than `limit`
// characters; the text itself otherwise.
std::string cutAfter(std::string_view value, std::size_t limit, std::size_t keep) {
  if (text::graphemeCount(value) <= limit) return std::string(value);
  std::string cut(text::graphemePrefix(value, keep));
  cut += text::kEllipsis;
  return cut;
}

}  // namespace

BackgroundTask BackgroundTask::fromJSON(const WireJSON& value) {
  return BackgroundTask{
      .id = optionalStringMember(value, "id"),
      .type = optionalStringMember(value, "type"),
      .status = optionalStringMember(value, "status"),
      .description = optionalStringMember(value, "description"),
      .command = optionalStringMember(value, "command"),
      .name = optionalStringMember(value, "name"),
  };
}

bool BackgroundTask::isClaudeCodeHousekeeping() const {
  if (!type) return false;
  if (isOneOf(type, kHousekeepingTypes)) return true;
  if (*type == "monitor") {
    if (!description) return false;
    // Each prefix ends in a space, so "presence on artifactabc" does not match.
    for (std::string_view prefix : kArtifactWatchPrefixes) {
      if (std::string_view(*description).starts_with(prefix)) return true;
    }
  }
  return false;
}

bool BackgroundTask::holdsFinishedNotice() const { return isOneOf(type, kFinishedNoticeTypes); }

std::optional<std::string> BackgroundTask::summary() const {
  // A pointer avoids copying the text. A shell without a command, or a workflow without a name,
  // stays on the description; a command that is present but blank is still chosen and yields
  // nothing.
  const std::optional<std::string>* source = &description;
  if (type == "shell" && command) source = &command;
  if (type == "workflow" && name) source = &name;
  if (!*source) return std::nullopt;
  const std::string_view line = text::trimmingWhitespace(firstNonEmptyLine(**source));
  if (line.empty()) return std::nullopt;
  // 81 characters become 79 plus the "…", which makes exactly 80.
  return cutAfter(line, 80, 79);
}

std::string BackgroundTask::logLine() const {
  std::string line = type.value_or("?");
  line += ' ';
  line += status.value_or("?");
  line += ' ';
  line += id.value_or("?");
  if (description && !description->empty()) {
    line += " \"";
    line += cutAfter(*description, 60, 59);
    line += '"';
  }
  if (isClaudeCodeHousekeeping()) {
    line += ' ';
    line += kHousekeepingMark;
  }
  return line;
}

}  // namespace varnel::core
