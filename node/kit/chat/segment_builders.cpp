/*
 * Turns chat items, display segments and tool calls into the records a client shows. wireSegment
 * is the widest way in: it passes a lone item to wireItem, which hands prompts to wireUser and
 * tool calls to wireTool, while a run calls wireTool once per call. Each record is built by value
 * from the arguments and no state is kept, so calls may come in any order. Tool results, tool
 * commands and command outputs are clipped on the way, but prompt, assistant, thought and error
 * texts go out at full length.
 */
#include "node/kit/chat/segment_builders.h"

#include <filesystem>
#include <set>
#include <type_traits>

#include "base/text/whitespace.h"
#include "node/core/agent/text_diff.h"
#include "node/core/chat/tool_summary.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/core/chat/remote_copy.h"
#include "node/core/chat/remote_run.h"

namespace varnel::kit {

using core::ChatItem;
using core::ChatSegment;
using core::ChatTool;
using wire::WireSegment;
using wire::WireTool;

namespace {

// Both singleTool and wireTool ask this, so an agent segment and its tool's `agent` record agree
// on which calls count.
bool isAgentTool(std::string_view name) { return name == "Agent" || name == "Task"; }

// Null for a missing key, so callers test the pointer first. They also copy the text at once
// instead of keeping the pointer.
const std::string* inputText(const base::WireJSON& input, std::string_view key) {
  const base::WireJSON* member = input[key];
  return member ? member->stringValue() : nullptr;
}

// Null becomes an absent value, while an empty string stays present and empty.
std::optional<std::string> optionalText(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::vector<wire::WireHunk> wireHunks(const std::vector<core::DiffHunk>& hunks) {
  std::vector<wire::WireHunk> out;
  out.reserve(hunks.size());
  for (const core::DiffHunk& hunk : hunks) {
    wire::WireHunk next{.newStart = hunk.newStart};
    next.lines.reserve(hunk.lines.size());
    for (const core::DiffLine& line : hunk.lines) {
      // Context is the starting value, so any kind other than Added or Removed goes out as
      // Context.
      wire::WireDiffLine::Kind kind = wire::WireDiffLine::Kind::Context;
      if (line.kind == core::DiffLine::Kind::Added) kind = wire::WireDiffLine::Kind::Added;
      if (line.kind == core::DiffLine::Kind::Removed) kind = wire::WireDiffLine::Kind::Removed;
      next.lines.push_back({.kind = kind, .text = line.text});
    }
    out.push_back(std::move(next));
  }
  return out;
}

// The attachments folder's entry `name` inside the working folder.
std::string attachmentPath(std::string_view cwd, std::string_view name) {
  // Joins the names without touching the disk, so the path can be built for a file that is not
  // there.
  return (std::filesystem::path(cwd) / core::AttachmentReference::kFolder / name).string();
}

WireSegment commandSegment(const std::string& id, std::string label,
                           const std::optional<std::string>& output) {
  WireSegment out{.id = id, .kind = WireSegment::Kind::Command, .label = std::move(label)};
  // Set only when there is an output; a command without one keeps the field's default.
  if (output) out.output = wire::clippedToolText(*output);
  return out;
}

// Edit is the fallback here and does not prove that a file changed: a shell call shown on its own
// gets it too. The same call inside a run segment would go out under the kind Tools.
WireSegment singleTool(const ChatTool& tool, SegmentFolder cwd) {
  return WireSegment{.id = tool.id,
                     .kind = isAgentTool(tool.name) ? WireSegment::Kind::Agent
                                                    : WireSegment::Kind::Edit,
                     .tools = std::vector<WireTool>{wireTool(tool, cwd)}};
}

}  // namespace

WireTool wireTool(const ChatTool& tool, SegmentFolder cwd) {
  WireTool out{.id = tool.id,
               .toolUseID = tool.toolUseID,
               .name = tool.name,
               .displayName = core::ToolSummary::displayName(tool.name),
               .title = core::ToolSummary::title(tool, cwd)};
  const bool shell = core::ToolSummary::isShellTool(tool.name);
  // Agent calls can carry a "description" as well, so the flag needs both the shell check and the
  // key.
  out.titleIsDescription = shell && tool.input["description"] != nullptr;
  if (shell)
    if (const std::string* command = inputText(tool.input, "command"))
      out.command = wire::clippedToolText(*command);
  if (tool.result) {
    const std::string& text = tool.result->text();
    // RemoteRun is asked first and RemoteCopy only when it has no answer. If neither has one, the
    // raw result text is shown.
    std::optional<std::string> display = core::RemoteRun::displayResult(tool.name, text);
    if (!display) display = core::RemoteCopy::displayResult(tool.name, text);
    // Clipping comes after the choice, so a rewritten display text is bounded just like a raw one.
    out.result = wire::clippedToolText(display ? *display : text);
    // Follows the same order as the display text, and stays unset when neither helper has an
    // answer.
    out.resultText = core::RemoteRun::resultText(tool.name, text);
    if (!out.resultText) out.resultText = core::RemoteCopy::resultText(tool.name, text);
  }
  out.isError = tool.isError;
  // Depends only on whether a result exists: a call that returned an empty text is finished, not
  // running.
  out.running = !tool.result.has_value();
  const std::vector<wire::WireHunk> hunks =
      wireHunks(core::TextDiff::forTool(tool.name, tool.input, tool.patch));
  wire::ClippedDiff clipped = wire::clippedDiff(hunks);
  // An empty diff leaves the field unset, so a client can tell "no diff" from a diff by its
  // presence.
  if (!clipped.hunks.empty()) out.diff = std::move(clipped.hunks);
  // A count of 0 is treated like no count: 12 omitted is passed on, 0 leaves the field unset.
  if (clipped.omitted && *clipped.omitted > 0) out.diffOmitted = clipped.omitted;
  // The record is set for an agent call even when both inputs are missing, so its presence alone
  // marks the call.
  if (isAgentTool(tool.name))
    out.agent = wire::WireAgentCall{.description = optionalText(inputText(tool.input, "description")),
                                    .type = optionalText(inputText(tool.input, "subagent_type"))};
  return out;
}

// Walks the prompt in order and builds two lists: the attachments, and parts that hold either text
// or an index into them. A prompt made of text, upload, text, upload gives four parts, the second
// pointing at attachment 0 and the fourth at attachment 1.
WireSegment wireUser(const std::string& id, const std::string& text, SegmentFolder cwd) {
  using Part = core::AttachmentReference::Part;
  // Same-PC files attached by their own path are not kept by this node, so only uploads in
  // the session's attachments folder become attachments.
  const std::vector<Part> parts = core::AttachmentReference::parts(text, {});
  std::vector<wire::WireAttachment> attachments;
  std::vector<wire::WireUserPart> wireParts;
  for (const Part& part : parts) {
    if (part.kind != Part::Kind::Uploaded) {
      wireParts.push_back({.text = part.text});
      continue;
    }
    // With no folder there is no path to give, so the reference stays as its mention.
    // `attachments` then remains empty, and the plain return below sends the original text and
    // drops these parts.
    if (!cwd) {
      wireParts.push_back({.text = core::AttachmentReference::mention(part.text)});
      continue;
    }
    // A trailing slash marks a folder: "src/" gives the name "src". The size check keeps a lone
    // "/" from being cut to an empty name.
    const bool folder = part.text.size() >= 2 && part.text.back() == '/';
    const std::string name = folder ? part.text.substr(0, part.text.size() - 1) : part.text;
    wire::WireAttachment attachment{
        .name = name,
        .path = attachmentPath(*cwd, name),
        .mention = core::AttachmentReference::mention(name, folder),
        .isImage = folder ? false : core::AttachmentReference::isImage(name)};
    // Set only for folders; a file leaves the field at its default.
    if (folder) attachment.isDirectory = true;
    // The index is read before the push below, so the first attachment gets 0. Swapping the two
    // steps would make each part point one too far.
    wireParts.push_back({.attachment = static_cast<std::int64_t>(attachments.size())});
    attachments.push_back(std::move(attachment));
  }
  // Without attachments the prompt goes out exactly as written; only the form with attachments has
  // its outer whitespace trimmed.
  if (attachments.empty()) return WireSegment{.id = id, .kind = WireSegment::Kind::User, .text = text};
  return WireSegment{.id = id,
                     .kind = WireSegment::Kind::User,
                     .text = std::string(base::text::trimmingWhitespaceAndNewlines(text)),
                     .attachments = std::move(attachments),
                     .parts = std::move(wireParts)};
}

// The branch is picked at compile time from the type the item holds. The last `else` takes every
// type not named above it, so a new item type would still compile and be sent as Compact until it
// gets its own branch.
WireSegment wireItem(const ChatItem& item, SegmentFolder cwd) {
  return std::visit(
      [&](const auto& value) -> WireSegment {
        using T = std::decay_t<decltype(value)>;
        using K = WireSegment::Kind;
        if constexpr (std::is_same_v<T, ChatItem::User>) {
          return wireUser(value.id, value.text, cwd);
        } else if constexpr (std::is_same_v<T, ChatItem::Assistant>) {
          return WireSegment{.id = value.id, .kind = K::Assistant, .text = value.text};
        } else if constexpr (std::is_same_v<T, ChatItem::Thought>) {
          return WireSegment{.id = value.id, .kind = K::Thought, .text = value.text};
        } else if constexpr (std::is_same_v<T, ChatTool>) {
          return singleTool(value, cwd);
        } else if constexpr (std::is_same_v<T, ChatItem::Command>) {
          std::string label = value.name;
          // The space is added only between two non-empty pieces: "/model" with "x" gives "/model
          // x", and an empty name gives just "x".
          if (!value.args.empty()) label += (label.empty() ? "" : " ") + value.args;
          return WireSegment{.id = value.id, .kind = K::Command, .label = std::move(label)};
        } else if constexpr (std::is_same_v<T, ChatItem::CommandOutput>) {
          return WireSegment{.id = value.id, .kind = K::Command,
                             .output = wire::clippedToolText(value.text)};
        } else if constexpr (std::is_same_v<T, ChatItem::ShellCommand>) {
          // Shares the kind Command with the two item types above; the "! " prefix tells it apart,
          // so "ls" is labelled "! ls".
          return WireSegment{.id = value.id, .kind = K::Command, .label = "! " + value.command};
        } else if constexpr (std::is_same_v<T, ChatItem::Interrupted>) {
          return WireSegment{.id = value.id, .kind = K::Interrupted};
        } else if constexpr (std::is_same_v<T, ChatItem::ApiError>) {
          return WireSegment{.id = value.id, .kind = K::ApiError, .text = value.text};
        } else {
          return WireSegment{.id = value.id, .kind = K::Compact};
        }
      },
      item.value);
}

WireSegment wireSegment(const ChatSegment& segment, SegmentFolder cwd) {
  if (const auto* item = segment.as<ChatSegment::Item>()) return wireItem(item->item, cwd);
  if (const auto* command = segment.as<ChatSegment::Command>())
    return commandSegment(command->id, command->label, command->output);
  // Dereferenced without a test because Item and Command have already returned. Another segment
  // type would need its own branch above this line.
  const auto& run = *segment.as<ChatSegment::Tools>();
  WireSegment out{.id = run.id, .kind = WireSegment::Kind::Tools,
                  .summary = ChatSegment::summary(run.tools)};
  std::vector<WireTool> tools;
  tools.reserve(run.tools.size());
  for (const ChatTool& tool : run.tools) tools.push_back(wireTool(tool, cwd));
  out.tools = std::move(tools);
  // The size check also guards front(), which needs a non-empty run. With two or more calls no
  // handle is set, as the field holds just one.
  if (run.tools.size() == 1) out.remote = ChatSegment::remoteHandle(run.tools.front());
  return out;
}

}  // namespace varnel::kit
