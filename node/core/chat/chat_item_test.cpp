/*
 * Checks that each case of ChatItem gives its own id, and that equality sees the case and a tool's
 * result and patch, not just the id.
 */
#include "node/core/chat/chat_item.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

// The two identifiers differ on purpose, so that mixing them up cannot pass.
ChatTool readTool() {
  return ChatTool{.id = "a1#0",
                  .toolUseID = "toolu_1",
                  .name = "Read",
                  .input = base::WireJSON::object({{"file_path", base::WireJSON::string("x")}})};
}

TEST(ChatItem, IDOfEveryCase) {
  // Each case converts to ChatItem through its constructor template. A new case needs its own row,
  // as the table is written by hand.
  const std::pair<ChatItem, std::string> cases[] = {
      {ChatItem::User{.id = "u", .text = "t"}, "u"},
      {ChatItem::Assistant{.id = "a", .text = "t"}, "a"},
      {ChatItem::Thought{.id = "th", .text = "t"}, "th"},
      {readTool(), "a1#0"},  // the item id, never the tool use id
      {ChatItem::Command{.id = "c", .name = "/model", .args = "x"}, "c"},
      {ChatItem::CommandOutput{.id = "o", .text = "t"}, "o"},
      {ChatItem::ShellCommand{.id = "s", .command = "ls"}, "s"},
      {ChatItem::Interrupted{.id = "i"}, "i"},
      {ChatItem::ApiError{.id = "e", .text = "t"}, "e"},
      {ChatItem::CompactBoundary{.id = "b"}, "b"},
  };
  for (const auto& [item, id] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(item.id(), id);
  }
}

TEST(ChatItem, ToolEqualityCoversResultAndPatch) {
  const ChatTool plain = readTool();
  ChatTool patched = plain;
  patched.patch = {
      DiffHunk{.newStart = 1, .lines = {{.kind = DiffLine::Kind::Added, .text = "x"}}}};
  // Both sides have the same id and input, so only the patch can make them differ.
  EXPECT_NE(ChatItem(plain), ChatItem(patched));

  // Both calls below are marked as errors, so the only difference is a result that is present but
  // empty against no result at all.
  ChatTool failedWithResult = plain;
  failedWithResult.isError = true;
  failedWithResult.result = ToolResultContent::Text{.text = ""};
  ChatTool failedWithout = plain;
  failedWithout.isError = true;
  EXPECT_NE(failedWithResult, failedWithout);
  // Two separately built tools compare equal, so equality goes by value.
  EXPECT_EQ(ChatItem(plain), ChatItem(readTool()));
  // Same id, different case.
  EXPECT_NE(ChatItem(ChatItem::User{.id = "x", .text = "t"}),
            ChatItem(ChatItem::Assistant{.id = "x", .text = "t"}));
}

}  // namespace
}  // namespace varnel::core
