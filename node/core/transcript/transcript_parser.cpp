/*
 * Turns the JSON lines of an agent session's transcript into TranscriptEntry values and folds runs
 * of such lines into a TranscriptSummary. parseLine drops noise by its first bytes, parses the
 * rest against the member list in recordFields, and gives the result to parseRecord, which chooses
 * helpers by record type. The helpers append to one output list in call order, and for user
 * records that order matters, because a later step rewrites an entry that an earlier one added.
 * The summary path parses lines itself but calls parseRecord again for user records. No state is
 * kept between lines except in the summary the caller passes, where later lines may override
 * earlier ones.
 */
#include "node/core/transcript/transcript_parser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/wire_json.h"
#include "base/json/wire_json_members.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/task_list.h"

namespace varnel::core {

namespace TranscriptParser {

namespace {

using base::stringMember;
using base::truncatedInteger;
using base::WireJSON;
using Entries = std::vector<TranscriptEntry>;

// The 9 bytes with which a noise line begins; the record type follows.
constexpr std::string_view kNoiseHead = R"({"type":")";
// How many bytes after the head the record type may take, closing quote included.
constexpr std::size_t kNoiseTypeWindow = 40;

// Tag names with which a queued text may begin and still count as typed by a
// person.
constexpr std::array<std::string_view, 4> kHumanTags{"pasted_content", "bash-input", "command-name",
                                                     "command-message"};

// Chooses between UserText and AssistantText for text found in message content; thinking and tool
// blocks are read the same way for both roles.
enum class Role { User, Assistant };

// Exact, case-sensitive comparison over the whole value, so a longer text that merely contains a
// table entry does not match.
template <std::size_t N>
bool typeIsOneOf(std::string_view value, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// True only when the member holds the JSON value true.
bool isTrue(const WireJSON& value, std::string_view key) {
  const WireJSON* member = value[key];
  return member && member->boolValue() == true;
}

// Null when either level is missing. parseContent turns that into a Malformed entry, while
// blocksPlainText turns it into an empty string.
const WireJSON* messageContent(const WireJSON& record) {
  const WireJSON* message = record["message"];
  return message ? (*message)["content"] : nullptr;
}

// The `kind` of the value's `origin` when it is a string.
const std::string* originKind(const WireJSON& value) {
  return stringMember(value["origin"], "kind");
}

std::string_view trimmedText(std::string_view text) {
  return base::text::trimmingWhitespaceAndNewlines(text);
}

// A string itself; for a list, the string `text` members of its elements joined
// with one line feed (the elements' types are not looked at); else "".
std::string blocksPlainText(const WireJSON* value) {
  if (value == nullptr) return {};
  if (const std::string* text = value->stringValue()) return *text;
  std::string joined;
  if (const WireJSON::Array* elements = value->arrayValue()) {
    // A flag and not a test for an empty result: the texts "" and "a" must join to a line feed
    // followed by "a", and testing joined for emptiness would drop that separator.
    bool first = true;
    for (const WireJSON& element : *elements) {
      const std::string* text = stringMember(element, "text");
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
  }
  return joined;
}

// The `text` members of the "text" elements of a list, joined with one line feed.
std::string textBlocks(const WireJSON::Array& elements) {
  std::string joined;
  bool first = true;
  for (const WireJSON& element : elements) {
    const std::string* type = stringMember(element, "type");
    if (type == nullptr || *type != "text") continue;
    const std::string* text = stringMember(element, "text");
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

// The text between the first "<name>" and the first "</name>" after it.
std::optional<std::string_view> tagged(std::string_view name, std::string_view text) {
  // The result is a view into the text, so the text must outlive it. The opening tag has to match
  // exactly, so a tag with attributes is not found. An empty pair of tags gives an empty view,
  // which differs from nullopt for a missing or unclosed tag.
  std::string open;
  open.reserve(name.size() + 2);
  open.append("<").append(name).append(">");
  const std::size_t openAt = text.find(open);
  if (openAt == std::string_view::npos) return std::nullopt;
  const std::size_t valueAt = openAt + open.size();
  std::string close;
  close.reserve(name.size() + 3);
  close.append("</").append(name).append(">");
  // The search starts behind the opening tag, so a closing tag that stands earlier in the text is
  // ignored and the length below cannot underflow.
  const std::size_t closeAt = text.find(close, valueAt);
  if (closeAt == std::string_view::npos) return std::nullopt;
  return text.substr(valueAt, closeAt - valueAt);
}

// Length of the terminal escape ESC [ [0-9;?]* [ -/]* [@-~] that starts at
// `at`, or 0. The three classes do not overlap, so a greedy scan is exact.
std::size_t ansiEscapeLength(std::string_view text, std::size_t at) {
  // Example: for ESC [ 3 1 m at position 0, i starts at 2, the digits move it to 4, the final byte
  // m is accepted there, and the result is 5.
  if (at + 1 >= text.size() || text[at] != '\x1B' || text[at + 1] != '[') return 0;
  std::size_t i = at + 2;
  while (i < text.size() &&
         ((text[i] >= '0' && text[i] <= '9') || text[i] == ';' || text[i] == '?')) {
    ++i;
  }
  while (i < text.size() && text[i] >= ' ' && text[i] <= '/') ++i;
  if (i < text.size() && text[i] >= '@' && text[i] <= '~') return i + 1 - at;
  // An escape cut off by the end of the text, or followed by a byte outside the three classes,
  // counts as ordinary text, so stripANSI keeps its bytes.
  return 0;
}

// The text without terminal colour and cursor escapes.
std::string stripANSI(std::string_view text) {
  if (text.find('\x1B') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Length 0 means that no escape starts here. The other branch then copies one byte, so i grows
    // on each pass and the loop ends.
    if (const std::size_t length = ansiEscapeLength(text, i)) {
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Length of the pasted-content marker \n? < /? pasted_content id="[^"]*" > \n?
// that starts at `at`, or 0.
std::size_t pastedTagLength(std::string_view text, std::size_t at) {
  // The quote that opens the id is part of the name, 19 bytes in total. A marker with a
  // one-character id and a line feed on both sides has length 1 + 1 + 19 + 1 + 2 + 1 = 25.
  constexpr std::string_view kName = R"(pasted_content id=")";
  std::size_t i = at;
  if (i < text.size() && text[i] == '\n') ++i;
  if (i >= text.size() || text[i] != '<') return 0;
  ++i;
  if (i < text.size() && text[i] == '/') ++i;
  // i is at most text.size() here, so substr cannot throw; at the end of the text it gives a
  // shorter piece, which fails the comparison.
  if (text.substr(i, kName.size()) != kName) return 0;
  i += kName.size();
  const std::size_t quote = text.find('"', i);
  // The first quote after the name ends the id, and the closing bracket must follow it directly.
  // Further attributes make this plain text.
  if (quote == std::string_view::npos || quote + 1 >= text.size() || text[quote + 1] != '>') {
    return 0;
  }
  i = quote + 2;
  if (i < text.size() && text[i] == '\n') ++i;
  return i - at;
}

// The text with each pasted-content marker replaced by one line feed and line
// breaks removed from both ends.
std::string unwrapPasted(std::string_view text) {
  // Text without an opening marker comes back unchanged, including line breaks at its ends; the
  // trimming below touches only text that went through the loop.
  if (text.find("<pasted_content") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = pastedTagLength(text, i)) {
      // The marker's length includes a line feed on either side, so one line feed stands for all
      // of it. "a", an opening marker, "b" and a closing marker, each on its own line, become "a",
      // line feed, "b", line feed, and the final trim drops the last one.
      out += '\n';
      i += length;
    } else {
      out += text[i++];
    }
  }
  return std::string(base::text::trimming(out, base::text::isNewline));
}

// The entry of a user message given as one string: a slash command, a local
// command's output, a shell command, a shell command's output, or typed text.
TranscriptEntry userString(std::string_view text, std::string id) {
  // The name may stand anywhere after this prefix, since the record can begin with another command
  // tag. Without a complete name the text falls through to the cases below; id is moved only in
  // branches that return, so it is still intact there.
  if (text.starts_with("<command-")) {
    if (auto name = tagged("command-name", text)) {
      return TranscriptEntry::Command{
          .id = std::move(id),
          .name = std::string(*name),
          .args = std::string(tagged("command-args", text).value_or(""))};
    }
  }
  auto output = tagged("local-command-stdout", text);
  if (!output) output = tagged("local-command-stderr", text);
  // Output tags are searched for in the whole text, so the prefix test is what keeps typed text
  // that merely quotes such a tag from being shown as command output.
  if (output && text.starts_with("<local-command-")) {
    return TranscriptEntry::CommandOutput{.id = std::move(id), .text = stripANSI(*output)};
  }
  if (text.starts_with("<bash-input>")) {
    if (auto command = tagged("bash-input", text)) {
      return TranscriptEntry::ShellCommand{.id = std::move(id), .command = std::string(*command)};
    }
  }
  if (text.starts_with("<bash-stdout>")) {
    if (auto stdoutText = tagged("bash-stdout", text)) {
      const std::string_view stderrText = tagged("bash-stderr", text).value_or("");
      std::string joined(*stdoutText);
      // Standard error follows standard output on a new line. "a" and "b" give "a", line feed,
      // "b"; with an empty standard output the result is just "b", without a leading line feed.
      if (!stderrText.empty()) {
        if (!joined.empty()) joined += '\n';
        joined += stderrText;
      }
      return TranscriptEntry::CommandOutput{.id = std::move(id), .text = stripANSI(joined)};
    }
  }
  // Also reached by text that begins like one of the tagged forms but lacks the closing tag, so
  // such input is shown as typed and not dropped.
  return TranscriptEntry::UserText{.id = std::move(id), .text = unwrapPasted(text)};
}

// A string gives Text and a list gives Blocks; a missing value or any other JSON kind gives empty
// Text. For a list, text elements are joined and the types of the others are collected in order:
// text "a", an image, text "b" yield a text of "a", line feed, "b" and the other kind "image".
ToolResultContent resultContent(const WireJSON* value) {
  if (value == nullptr) return ToolResultContent::Text{};
  if (const std::string* text = value->stringValue()) return ToolResultContent::Text{*text};
  const WireJSON::Array* elements = value->arrayValue();
  if (elements == nullptr) return ToolResultContent::Text{};
  ToolResultContent::Blocks blocks;
  bool first = true;
  for (const WireJSON& element : *elements) {
    const std::string* type = stringMember(element, "type");
    if (type && *type == "text") {
      if (const std::string* text = stringMember(element, "text")) {
        if (!first) blocks.text += '\n';
        blocks.text += *text;
        first = false;
      }
    } else {
      // An element without a string type is still counted, as "unknown". A text element whose text
      // is missing adds nothing to either member.
      blocks.otherKinds.push_back(type ? *type : "unknown");
    }
  }
  return blocks;
}

// Appends at most one entry for a content block. A block with no type or an unhandled one is
// skipped silently, whereas a tool block without the ids it needs becomes Malformed.
void parseBlock(const WireJSON& block, std::string id, Role role, Entries& out) {
  const std::string* type = stringMember(block, "type");
  if (type == nullptr) return;
  if (*type == "text") {
    const std::string* textMember = stringMember(block, "text");
    // A text block without a text member still produces an entry, with empty text.
    std::string text = textMember ? *textMember : std::string();
    if (role == Role::Assistant) {
      out.push_back(TranscriptEntry::AssistantText{.id = std::move(id), .text = std::move(text)});
    } else if (typeIsOneOf(text, interruptMarkers)) {
      // The block's whole text must equal one of the markers. This case exists for the user role
      // alone; the same words from the assistant stay AssistantText.
      out.push_back(TranscriptEntry::Interrupted{.id = std::move(id)});
    } else {
      // The text is taken literally: command tags and pasted-content markers are interpreted by
      // userString, which handles content given as one string.
      out.push_back(TranscriptEntry::UserText{.id = std::move(id), .text = std::move(text)});
    }
  } else if (*type == "thinking") {
    const std::string* thinking = stringMember(block, "thinking");
    // Blank or absent thinking still leaves a Thinking entry with the block's id, but Thought is
    // kept for blocks that have something to read.
    if (thinking == nullptr || trimmedText(*thinking).empty()) {
      out.push_back(TranscriptEntry::Thinking{.id = std::move(id)});
    } else {
      out.push_back(TranscriptEntry::Thought{.id = std::move(id), .text = *thinking});
    }
  } else if (*type == "tool_use") {
    const std::string* toolUseID = stringMember(block, "id");
    const std::string* name = stringMember(block, "name");
    // The use id is what a later result, patch or created task refers to, so a tool use without it
    // could not be matched with them.
    if (toolUseID == nullptr || name == nullptr) {
      out.push_back(TranscriptEntry::Malformed{});
      return;
    }
    const WireJSON* input = block["input"];
    out.push_back(TranscriptEntry::ToolUse{.id = std::move(id),
                                           .toolUseID = *toolUseID,
                                           .name = *name,
                                           .input = input ? *input : WireJSON()});
  } else if (*type == "tool_result") {
    const std::string* toolUseID = stringMember(block, "tool_use_id");
    if (toolUseID == nullptr) {
      out.push_back(TranscriptEntry::Malformed{});
      return;
    }
    out.push_back(TranscriptEntry::ToolResult{.id = std::move(id),
                                              .toolUseID = *toolUseID,
                                              .content = resultContent(block["content"]),
                                              .isError = isTrue(block, "is_error")});
  }
}

void parseContent(const WireJSON* content, const std::string& uuid, Role role, Entries& out) {
  if (content != nullptr) {
    if (const WireJSON::Array* blocks = content->arrayValue()) {
      for (std::size_t i = 0; i < blocks->size(); ++i) {
        // The index counts skipped blocks too, so an id depends on the block's position alone.
        // With uuid "u7" and the blocks text, unhandled type, tool_use, the entries get the ids
        // "u7#0" and "u7#2".
        parseBlock((*blocks)[i], uuid + "#" + std::to_string(i), role, out);
      }
      // An empty list is valid content and gives no entries; Malformed below is for content that
      // is missing or is neither a list nor a string.
      return;
    }
    if (const std::string* text = content->stringValue()) {
      if (role == Role::User) {
        out.push_back(TranscriptEntry::UserText{.id = uuid, .text = *text});
      } else {
        out.push_back(TranscriptEntry::AssistantText{.id = uuid, .text = *text});
      }
      return;
    }
  }
  out.push_back(TranscriptEntry::Malformed{});
}

// The one "tool_result" block of a user record's content; nullptr when there is
// none or more than one (a patch or a created task cannot be told apart then).
const WireJSON* singleToolResult(const WireJSON& record) {
  const WireJSON* content = messageContent(record);
  const WireJSON::Array* blocks = content ? content->arrayValue() : nullptr;
  if (blocks == nullptr) return nullptr;
  const WireJSON* found = nullptr;
  for (const WireJSON& block : *blocks) {
    const std::string* type = stringMember(block, "type");
    if (type == nullptr || *type != "tool_result") continue;
    if (found != nullptr) return nullptr;
    found = &block;
  }
  // Points to an element inside the record, so it may be used only while the record is alive and
  // unchanged.
  return found;
}

// The patch stands beside the message and not in the tool result block, so it is tied to its tool
// call through the use id of the record's single result. If a step of that path is missing,
// nothing is appended, and the result entry stands alone.
void filePatch(const WireJSON& record, Entries& out) {
  const WireJSON* result = singleToolResult(record);
  if (result == nullptr) return;
  const std::string* toolUseID = stringMember(*result, "tool_use_id");
  if (toolUseID == nullptr) return;
  const WireJSON* toolUseResult = record["toolUseResult"];
  const WireJSON* patch = toolUseResult ? (*toolUseResult)["structuredPatch"] : nullptr;
  const WireJSON::Array* hunkValues = patch ? patch->arrayValue() : nullptr;
  if (hunkValues == nullptr) return;
  std::vector<DiffHunk> hunks;
  for (const WireJSON& hunkValue : *hunkValues) {
    const WireJSON* linesValue = hunkValue["lines"];
    const WireJSON::Array* lines = linesValue ? linesValue->arrayValue() : nullptr;
    // A hunk without a list of lines is skipped and the others are kept. Within a hunk, lines that
    // are not strings or that fromUnifiedLine does not accept are left out one by one.
    if (lines == nullptr) continue;
    DiffHunk hunk;
    // Without a start line, the hunk keeps the value that DiffHunk starts with.
    if (const WireJSON* newStart = hunkValue["newStart"]) {
      hunk.newStart = truncatedInteger(newStart);
    }
    for (const WireJSON& lineValue : *lines) {
      const std::string* line = lineValue.stringValue();
      if (line == nullptr) continue;
      if (auto diffLine = DiffLine::fromUnifiedLine(*line)) {
        hunk.lines.push_back(std::move(*diffLine));
      }
    }
    hunks.push_back(std::move(hunk));
  }
  if (hunks.empty()) return;
  out.push_back(TranscriptEntry::FilePatch{.toolUseID = *toolUseID, .hunks = std::move(hunks)});
}

void taskCreated(const WireJSON& record, Entries& out) {
  const WireJSON* result = singleToolResult(record);
  // A result flagged as an error never reports a created task, even if the record carries a task
  // member.
  if (result == nullptr || isTrue(*result, "is_error")) return;
  const std::string* toolUseID = stringMember(*result, "tool_use_id");
  if (toolUseID == nullptr) return;
  const WireJSON* toolUseResult = record["toolUseResult"];
  const WireJSON* task = toolUseResult ? (*toolUseResult)["task"] : nullptr;
  // A missing task takes the same path as a task with an unusable id: both end in an empty
  // optional and no entry.
  auto id = TaskList::taskID(task ? (*task)["id"] : nullptr);
  if (!id) return;
  out.push_back(TranscriptEntry::TaskCreated{.toolUseID = *toolUseID, .taskID = std::move(*id)});
}

// A subagent's result reaches the model inside the harness's hand-back frame
// (the tools it used, a notice that the report is model output, its id and
// usage); the record's structured result holds the report alone, which is
// what a person reads. The tool's result entry takes that.
void subagentReport(const WireJSON& record, Entries& out) {
  const WireJSON* result = singleToolResult(record);
  if (result == nullptr) return;
  const std::string* toolUseID = stringMember(*result, "tool_use_id");
  const WireJSON* toolUseResult = record["toolUseResult"];
  // The agentId member is what marks the structured result as a subagent's; results of other tools
  // leave here with their content unchanged.
  if (toolUseID == nullptr || toolUseResult == nullptr ||
      stringMember(*toolUseResult, "agentId") == nullptr) {
    return;
  }
  const WireJSON* content = (*toolUseResult)["content"];
  if (content == nullptr || content->arrayValue() == nullptr) return;
  ToolResultContent report = resultContent(content);
  // A blank report must not replace the content that parseContent stored, or the result would show
  // nothing.
  if (trimmedText(report.text()).empty()) return;
  // Works only after parseContent has filled the list, because it edits the existing ToolResult in
  // place and adds none. The first entry with the same use id gets the report.
  for (TranscriptEntry& entry : out) {
    auto* toolResult = entry.as<TranscriptEntry::ToolResult>();
    if (toolResult != nullptr && toolResult->toolUseID == *toolUseID) {
      toolResult->content = std::move(report);
      return;
    }
  }
}

// Scans for notification elements from left to right and appends one entry for each that has a
// known status and a task id. The text around them is ignored, so callers may pass whole messages.
void appendTaskNotices(std::string_view text, Entries& out) {
  constexpr std::string_view kOpen = "<task-notification>";
  constexpr std::string_view kClose = "</task-notification>";
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, position);
    if (open == std::string_view::npos) return;
    const std::size_t bodyAt = open + kOpen.size();
    const std::size_t close = text.find(kClose, bodyAt);
    // Cutting out the body first keeps the tag lookups below from picking up a status or id of the
    // next notification. An unclosed notification extends to the end of the text.
    const std::string_view body =
        close == std::string_view::npos ? text.substr(bodyAt) : text.substr(bodyAt, close - bodyAt);
    // Must move before the continue statements below, or a skipped notification would be found
    // again forever. After an unclosed one, the position is the text's size, so the next search
    // fails and the loop ends.
    position = close == std::string_view::npos ? text.size() : close + kClose.size();

    const std::string_view status = trimmedText(tagged("status", body).value_or(""));
    TaskNotice::Outcome outcome;
    if (status == "completed") {
      outcome = TaskNotice::Outcome::Completed;
    } else if (status == "failed") {
      outcome = TaskNotice::Outcome::Failed;
    } else if (status == "killed") {
      outcome = TaskNotice::Outcome::Killed;
    } else {
      // A missing or different status, such as one for a task that is still running, yields no
      // entry, so an emitted notice always tells of an end.
      continue;
    }
    const std::string_view task = trimmedText(tagged("task-id", body).value_or(""));
    if (task.empty()) continue;
    const std::string_view toolUse = trimmedText(tagged("tool-use-id", body).value_or(""));
    // The strings are copied out of the text here, so entries stay valid after it is gone. A
    // missing or blank tool use id becomes nullopt and not an empty string.
    out.push_back(TranscriptEntry::TaskNotification{
        .notice = TaskNotice{
            .taskID = std::string(task),
            .toolUseID = toolUse.empty() ? std::nullopt : std::optional<std::string>(toolUse),
            .outcome = outcome}});
  }
}

// Whether queued text was typed by a person: plain text, or text that begins
// with one of the tags the input box itself writes.
bool isHumanQueued(std::string_view text) {
  const std::string_view rest = base::text::trimming(text, base::text::isWhitespace);
  if (!rest.starts_with('<')) return true;
  // Starts behind the opening bracket and collects the tag name. For a bash-input tag the scan
  // stops at the closing bracket with end at 11, and substr(1, 10) gives "bash-input", which is in
  // the table; a task-notification tag gives a name that is not, so the text counts as not typed.
  std::size_t end = 1;
  while (end < rest.size()) {
    // Whole characters are decoded so that a non-ASCII letter counts as part of the name; the name
    // is then longer than the table entry and does not match by its beginning.
    const base::text::Scalar scalar = base::text::decodeScalar(rest, end);
    const char32_t c = scalar.value;
    if (!(base::text::isLetter(c) || base::text::isNumber(c) || c == U'_' || c == U'-')) break;
    end += scalar.length;
  }
  return typeIsOneOf(rest.substr(1, end - 1), kHumanTags);
}

// What a queued input shows: "! command" for a shell command, "/name args" for
// a slash command, the text for typed text; nothing for anything else or for
// blank text.
std::optional<std::string> queuedText(std::string_view text) {
  // Reuses the recognition of userString. The id is empty because the entry is thrown away once
  // its display text has been taken.
  const TranscriptEntry entry = userString(text, std::string());
  std::string shown;
  if (const auto* shell = entry.as<TranscriptEntry::ShellCommand>()) {
    shown = "! " + shell->command;
  } else if (const auto* command = entry.as<TranscriptEntry::Command>()) {
    shown = command->name;
    if (!command->args.empty()) {
      // The name is used as it stands in its tag: "/model" with the arguments "x" shows as "/model
      // x", and without arguments there is no trailing space.
      if (!shown.empty()) shown += ' ';
      shown += command->args;
    }
  } else if (const auto* user = entry.as<TranscriptEntry::UserText>()) {
    shown = user->text;
  } else {
    return std::nullopt;
  }
  if (trimmedText(shown).empty()) return std::nullopt;
  return shown;
}

std::optional<QueueOperation> queueOperation(const WireJSON& record) {
  const std::string* content = stringMember(record, "content");
  const std::string* operation = stringMember(record, "operation");
  if (operation == nullptr) return std::nullopt;
  if (*operation == "enqueue") {
    // Without content there is nothing to judge, so the input counts as human and its text stays
    // unknown.
    if (content == nullptr) return QueueOperation::Enqueue{.text = std::nullopt, .human = true};
    // The two members are worked out independently: a queued task notification is no known
    // command, so it has its raw text as text while human is false.
    return QueueOperation::Enqueue{.text = queuedText(*content), .human = isHumanQueued(*content)};
  }
  if (*operation == "dequeue") return QueueOperation::Dequeue{};
  if (*operation == "remove") {
    return QueueOperation::Remove{.text = content ? queuedText(*content) : std::nullopt};
  }
  if (*operation == "popAll") return QueueOperation::PopAll{};
  // An unknown operation gives nothing, and parseRecord then adds no Queue entry.
  return std::nullopt;
}

// The attachment when it is a queued command.
const WireJSON* queuedCommandAttachment(const WireJSON& record) {
  const WireJSON* attachment = record["attachment"];
  const std::string* type = stringMember(attachment, "type");
  return (type && *type == "queued_command") ? attachment : nullptr;
}

// The user entry of a queued prompt that the agent took up.
void queuedCommand(const WireJSON& record, const std::string& uuid, Entries& out) {
  const WireJSON* attachment = queuedCommandAttachment(record);
  if (attachment == nullptr) return;
  const std::string* mode = stringMember(*attachment, "commandMode");
  // A missing mode counts as a prompt and, below, a missing origin as human. queuedTaskNotices
  // demands its mode explicitly, so one attachment never yields entries from both functions.
  if (mode && *mode != "prompt") return;
  const std::string* kind = originKind(*attachment);
  if (kind && *kind != "human") return;

  std::string prompt;
  if (const WireJSON* value = (*attachment)["prompt"]) {
    if (const std::string* text = value->stringValue()) {
      prompt = *text;
    } else if (const WireJSON::Array* blocks = value->arrayValue()) {
      // Only text blocks make up the prompt; a prompt of images alone ends up empty and is dropped
      // by the next test.
      prompt = textBlocks(*blocks);
    }
  }
  if (trimmedText(prompt).empty() || !isHumanQueued(prompt)) return;

  // The id is built from the record alone, so reading the same record again gives the same id. The
  // prompt itself is the last resort, and then two equal prompts share an id.
  std::string id;
  if (!uuid.empty()) {
    id = uuid;
  } else if (const std::string* source = stringMember(*attachment, "source_uuid")) {
    id = "queued:" + *source;
  } else if (const std::string* delivery = stringMember(*attachment, "delivery_id")) {
    id = "queued:" + *delivery;
  } else {
    id = "queued:" + prompt;
  }
  // Passing through userString makes a queued slash command a Command entry, just as if it had
  // come in a user record.
  out.push_back(userString(prompt, std::move(id)));
}

void queuedTaskNotices(const WireJSON& record, Entries& out) {
  const WireJSON* attachment = queuedCommandAttachment(record);
  if (attachment == nullptr) return;
  const std::string* mode = stringMember(*attachment, "commandMode");
  if (mode == nullptr || *mode != "task-notification") return;
  // The temporary string lives until the call returns, which is long enough because
  // appendTaskNotices copies what it keeps.
  appendTaskNotices(blocksPlainText((*attachment)["prompt"]), out);
}

void parseSystem(const WireJSON& record, const std::string& uuid, Entries& out) {
  const std::string* subtype = stringMember(record, "subtype");
  if (subtype == nullptr) return;
  if (*subtype == "compact_boundary") {
    out.push_back(TranscriptEntry::CompactBoundary{.id = uuid});
  } else if (*subtype == "turn_duration") {
    const WireJSON* duration = record["durationMs"];
    const std::optional<double> milliseconds = duration ? duration->numberValue() : std::nullopt;
    // A missing, non-numeric or negative duration gives no entry. The unit changes from
    // milliseconds to seconds: 1500 becomes 1.5.
    if (milliseconds && *milliseconds >= 0) {
      out.push_back(TranscriptEntry::TurnDuration{.id = uuid, .seconds = *milliseconds / 1000});
    }
  } else if (*subtype == "local_command") {
    const std::string* contentMember = stringMember(record, "content");
    const std::string_view content = contentMember ? std::string_view(*contentMember) : "";
    // Claude Code also records the invocation of a local command (such as
    // /model) as a local_command record of its own; it reads as the command,
    // not as output made of raw tags.
    if (content.starts_with("<command-")) {
      if (auto name = tagged("command-name", content)) {
        out.push_back(TranscriptEntry::Command{
            .id = uuid,
            .name = std::string(*name),
            .args = std::string(tagged("command-args", content).value_or(""))});
        return;
      }
    }
    // Content without the output tags is shown whole; only terminal escapes are removed.
    const std::string_view text = tagged("local-command-stdout", content).value_or(content);
    out.push_back(TranscriptEntry::CommandOutput{.id = uuid, .text = stripANSI(text)});
  }
}

bool isBlank(std::string_view line) { return base::text::trimmingWhitespace(line).empty(); }

// The second attempt of parseLine, on a copy whose invalid UTF-8 was replaced. Noise and blank
// lines are tested again because the repaired text is a new input; what still fails to parse
// leaves a single Malformed entry.
Entries parseText(std::string_view text) {
  if (isNoise(text) || isBlank(text)) return {};
  auto parsed = WireJSON::parse(text, recordFields(), base::WireJSON::LoneSurrogates::Replace);
  if (parsed.isError()) return {TranscriptEntry::Malformed{}};
  return parseRecord(parsed.value());
}

// Noise is not filtered here, so the session id and directory are also taken from records that
// parseLine would skip. A line that does not parse leaves the summary as it was.
void summarizeLine(std::string_view line, TranscriptSummary& summary) {
  if (isBlank(line)) return;
  auto parsed = WireJSON::parse(line, recordFields(), base::WireJSON::LoneSurrogates::Replace);
  if (parsed.isError()) return;
  const WireJSON& record = parsed.value();

  // The first non-empty session id and directory win, whereas the titles below are overwritten by
  // later ones.
  if (!summary.sessionID) {
    const std::string* session = stringMember(record, "sessionId");
    if (session && !session->empty()) summary.sessionID = *session;
  }
  if (!summary.cwd) {
    const std::string* cwd = stringMember(record, "cwd");
    if (cwd && !cwd->empty()) summary.cwd = *cwd;
  }

  const std::string* type = stringMember(record, "type");
  if (type == nullptr) return;
  if (*type == "custom-title") {
    const std::string* title = stringMember(record, "customTitle");
    if (title && !title->empty()) summary.customTitle = *title;
  } else if (*type == "ai-title") {
    const std::string* title = stringMember(record, "aiTitle");
    if (title && !title->empty()) summary.aiTitle = *title;
  } else if (*type == "user") {
    // Meta and sidechain records have already contributed their session id and directory above;
    // they must not supply the first prompt or change midTurn.
    if (isTrue(record, "isMeta") || isTrue(record, "isSidechain")) return;
    const std::string* kind = originKind(record);
    if (kind && *kind != "human") return;
    // Records that parseRecord hides, such as compact summaries, give an empty list here and so
    // change nothing below.
    const Entries entries = parseRecord(record);
    if (!summary.firstPrompt) {
      for (const TranscriptEntry& entry : entries) {
        const auto* user = entry.as<TranscriptEntry::UserText>();
        // Slash commands and shell commands are other entry kinds, so the first prompt is the
        // first non-blank typed text.
        if (user && !trimmedText(user->text).empty()) {
          summary.firstPrompt = user->text;
          break;
        }
      }
    }
    const auto has = [&entries](auto isCase) {
      return std::any_of(entries.begin(), entries.end(), isCase);
    };
    // Tested before text and tool results, so a record that holds both an interruption and other
    // text still ends the turn.
    if (has([](const TranscriptEntry& e) { return e.is<TranscriptEntry::Interrupted>(); })) {
      summary.midTurn = false;
    } else if (has([](const TranscriptEntry& e) {
                 return e.is<TranscriptEntry::UserText>() || e.is<TranscriptEntry::ToolResult>();
               })) {
      // Typed text or a tool result opens the turn until a later record closes it. Commands and
      // their output match neither test and leave midTurn as it was.
      summary.midTurn = true;
    }
  } else if (*type == "assistant") {
    if (isTrue(record, "isSidechain")) return;
    if (isTrue(record, "isApiErrorMessage")) {
      summary.midTurn = false;
      return;
    }
    // With a stop reason, the turn stays open unless the reason is listed in finishedStopReasons.
    // Each assistant record sets the value anew, so the last one counts.
    const std::string* stopReason = stringMember(record["message"], "stop_reason");
    // No stop reason yet: the reply is still streaming.
    summary.midTurn = stopReason ? !typeIsOneOf(*stopReason, finishedStopReasons) : true;
  } else if (*type == "system") {
    const std::string* subtype = stringMember(record, "subtype");
    if (subtype && typeIsOneOf(*subtype, turnEndSubtypes)) summary.midTurn = false;
  }
}

}  // namespace

// The members that parsing keeps. A helper that reads a further member needs it listed here too,
// at the right level, or its lookup finds nothing.
const WireJSON::Fields& recordFields() {
  using Fields = WireJSON::Fields;
  // Built on the first call and then shared; initialization of a function's static is thread-safe,
  // and the returned reference stays valid for callers to use in later parses.
  static const Fields fields = [] {
    const Fields origin({{"kind", std::nullopt}});
    return Fields({
        {"type", std::nullopt},
        {"uuid", std::nullopt},
        {"isMeta", std::nullopt},
        {"isCompactSummary", std::nullopt},
        {"isVisibleInTranscriptOnly", std::nullopt},
        {"origin", origin},
        {"message", Fields({{"content", std::nullopt}, {"stop_reason", std::nullopt}})},
        {"isApiErrorMessage", std::nullopt},
        {"operation", std::nullopt},
        {"content", std::nullopt},
        // Attachments of other kinds (tool listings, skill listings) are bulky;
        // only the members of a queued command are read.
        {"attachment", Fields({{"type", std::nullopt},
                               {"commandMode", std::nullopt},
                               {"origin", origin},
                               {"prompt", std::nullopt},
                               {"source_uuid", std::nullopt},
                               {"delivery_id", std::nullopt}})},
        {"subtype", std::nullopt},
        {"durationMs", std::nullopt},
        // Of a structured result: an edit's patch, a created task, and the
        // report of a subagent that ran to its end.
        {"toolUseResult",
         Fields({{"structuredPatch", std::nullopt},
                 {"task", std::nullopt},
                 {"agentId", std::nullopt},
                 {"content", Fields({{"type", std::nullopt}, {"text", std::nullopt}})}})},
        {"sessionId", std::nullopt},
        {"cwd", std::nullopt},
        {"customTitle", std::nullopt},
        {"aiTitle", std::nullopt},
        {"isSidechain", std::nullopt},
        {"timestamp", std::nullopt},
    });
  }();
  return fields;
}

bool isNoise(std::string_view line) {
  if (!line.starts_with(kNoiseHead)) return false;
  // The line is at least as long as the head, so substr cannot throw. The closing quote has to lie
  // within the window, so a type of up to 39 bytes can be recognized; a longer one makes the line
  // go through the full parse.
  const std::string_view window = line.substr(kNoiseHead.size(), kNoiseTypeWindow);
  const std::size_t quote = window.find('"');
  if (quote == std::string_view::npos) return false;
  // The types are ASCII, so comparing the raw bytes equals comparing their
  // repaired UTF-8.
  return typeIsOneOf(window.substr(0, quote), noiseTypes);
}

// Tries the raw bytes first and examines their encoding only after a failure, so a good line costs
// one parse. Blank lines fail to parse as well and are told apart from broken ones only then.
std::vector<TranscriptEntry> parseLine(std::string_view line) {
  if (isNoise(line)) return {};
  auto parsed = WireJSON::parse(line, recordFields(), base::WireJSON::LoneSurrogates::Replace);
  if (parsed.isOk()) return parseRecord(parsed.value());
  if (base::text::isValidUtf8(line)) {
    // Repairing would change nothing: the same parse would fail again.
    if (isBlank(line)) return {};
    return {TranscriptEntry::Malformed{}};
  }
  // The repaired copy is a temporary that lives until parseText has returned.
  return parseText(base::text::decodeUtf8Lossy(line));
}

std::vector<TranscriptEntry> parseRecord(const WireJSON& record) {
  Entries out;
  const std::string* uuidMember = stringMember(record, "uuid");
  // A record without a uuid is still parsed; its entries then have an empty id, or ids such as
  // "#0" for content blocks.
  const std::string uuid = uuidMember ? *uuidMember : std::string();
  const std::string* type = stringMember(record, "type");
  if (type == nullptr) return out;

  if (*type == "user") {
    if (isTrue(record, "isMeta") || isTrue(record, "isCompactSummary") ||
        isTrue(record, "isVisibleInTranscriptOnly")) {
      return out;
    }
    const WireJSON* content = messageContent(record);
    const std::string* kind = originKind(record);
    // A user record of another origin was not typed by a person, so its text is not shown; only
    // task notifications inside it are reported. A missing origin counts as human.
    if (kind && *kind != "human") {
      appendTaskNotices(blocksPlainText(content), out);
      return out;
    }
    // Content given as one string may hold command tags, so it goes to userString and not through
    // parseContent.
    if (const std::string* text = content ? content->stringValue() : nullptr) {
      out.push_back(userString(*text, uuid));
      return out;
    }
    // Must come first: subagentReport looks for the ToolResult entry that this call appends, and
    // patch and task entries then follow the result they refer to.
    parseContent(content, uuid, Role::User, out);
    subagentReport(record, out);
    filePatch(record, out);
    taskCreated(record, out);
  } else if (*type == "assistant") {
    const WireJSON* content = messageContent(record);
    if (isTrue(record, "isApiErrorMessage")) {
      out.push_back(TranscriptEntry::ApiError{.id = uuid, .text = blocksPlainText(content)});
    } else {
      parseContent(content, uuid, Role::Assistant, out);
    }
  } else if (*type == "queue-operation") {
    if (auto operation = queueOperation(record)) {
      out.push_back(TranscriptEntry::Queue{.operation = std::move(*operation)});
    }
    const std::string* operationName = stringMember(record, "operation");
    // Notifications are read from the enqueue operation alone and come in addition to its Queue
    // entry, so a later remove with the same content does not report them again.
    if (operationName && *operationName == "enqueue") {
      const std::string* content = stringMember(record, "content");
      appendTaskNotices(content ? std::string_view(*content) : "", out);
    }
  } else if (*type == "attachment") {
    queuedCommand(record, uuid, out);
    queuedTaskNotices(record, out);
  } else if (*type == "system") {
    parseSystem(record, uuid, out);
  }
  return out;
}

RecordMeta meta(const WireJSON& record) {
  RecordMeta result{.sidechain = isTrue(record, "isSidechain"), .at = std::nullopt};
  if (const std::string* timestamp = stringMember(record, "timestamp")) {
    // Without a timestamp string, the time stays unset.
    result.at = base::Date::parseIso8601(*timestamp);
  }
  return result;
}

std::vector<TranscriptEntry> taskNotices(std::string_view text) {
  Entries out;
  appendTaskNotices(text, out);
  return out;
}

// Adds to what the summary already holds, so a transcript can be passed in several pieces,
// provided they come in file order: first prompt, titles and midTurn depend on it.
void summarize(std::span<const std::string> lines, TranscriptSummary& summary) {
  for (const std::string& line : lines) summarizeLine(line, summary);
}

// Starts from an empty summary, so the lines should begin at the start of the transcript for the
// first prompt to be the session's first.
TranscriptSummary summary(std::span<const std::string> lines) {
  TranscriptSummary result;
  summarize(lines, result);
  return result;
}

}  // namespace TranscriptParser

}  // namespace varnel::core
