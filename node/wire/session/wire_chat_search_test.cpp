/*
 * Pins down what chat search finds and what it returns. The tests first fix the text a segment
 * offers to a search, then which queries hit that text, then how an explicit list of ids takes the
 * place of the query. Matching ids come back in chat order, while ids asked for come back in the
 * order of the request. The last test fixes the JSON form of a search result.
 */
#include "node/wire/session/wire_chat_search.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Ids = std::vector<std::string>;

// The body is the one searchable part set here, so a hit on such a segment can only come from it.
WireSegment text(std::string id, std::string body) {
  return {.id = std::move(id), .kind = WireSegment::Kind::Assistant, .text = std::move(body)};
}

// The command may be absent or present but empty, and the tests use both; the result stays absent
// unless a case sets it.
WireTool tool(std::string displayName, std::string title, std::optional<std::string> command,
              std::optional<std::string> result = std::nullopt) {
  return {.displayName = std::move(displayName),
          .title = std::move(title),
          .command = std::move(command),
          .result = std::move(result)};
}

TEST(WireChatFind, SearchableJoinsPartsInOrder) {
  struct Case {
    const char* name;
    WireSegment segment;
    std::string searchable;
  };
  // A present part adds its text and a line feed, even when it is empty, in the order text, label,
  // summary, output. Tools add no line feed: the empty words of a tool are dropped, then the tools
  // are joined by one space. The second tool thus becomes "", which leaves two spaces before
  // "Read". The result "ok" does not appear.
  const Case cases[] = {
      {"nothing", {.id = "a"}, ""},
      {"text only", text("a", "hello"), "hello\n"},
      {"all parts",
       {.id = "a", .text = "t", .label = "l", .output = "o", .summary = "s"},
       "t\nl\ns\no\n"},
      {"present empty parts count", {.id = "a", .text = "", .label = ""}, "\n\n"},
      {"tools",
       {.id = "a",
        .tools = std::vector<WireTool>{tool("Bash", "npm test", "npm test -- --ci", "ok"),
                                       tool("", "", std::nullopt), tool("Read", "", "")}},
       "Bash npm test npm test -- --ci  Read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireChatFind::searchable(c.segment), c.searchable);
  }
}

TEST(WireChatFind, Matches) {
  const std::vector<WireSegment> chat = {
      text("1", "The BUILD failed"),
      text("2", "caf\u00E9 au lait"),  // composed é
      text("3", "cafe\u0301 noir"),    // decomposed é
      text("4", "plain cafe"),
      text("5", "two  spaces"),
      {.id = "6", .tools = std::vector<WireTool>{tool("Bash", "run", "make check", "SECRET")}},
      {.id = "7", .text = "end", .label = "start"},
      text("8", "ﾌﾙ width"),
  };
  struct Case {
    const char* name;
    std::string query;
    Ids ids;
  };
  // The accented letter matches in both its forms, but "cafe" skips segment 3, whose text holds
  // those four letters followed by a combining accent. A match must not part a letter from its
  // accent.
  const Case cases[] = {
      {"capitals in the text", "build", {"1"}},
      {"white space around the query", " \n build\t\n", {"1"}},
      {"only white space", " \n\t ", {}},
      {"empty", "", {}},
      {"composed finds both forms", "caf\u00E9", {"2", "3"}},
      {"decomposed finds both forms", "CAFE\u0301", {"2", "3"}},
      {"plain letter does not find the accented one", "cafe", {"4"}},
      {"one space does not match two", "two spaces", {}},
      {"words in the other order", "spaces  two", {}},
      {"tool command", "make check", {"6"}},
      {"tool title", "RUN", {"6"}},
      {"tool result is not searched", "secret", {}},
      {"across parts without a line feed", "endstart", {}},
      {"across parts with a line feed", "end\nstart", {"7"}},
      {"no width folding", "フル", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireChatFind::matches(chat, c.query), c.ids);
  }
}

TEST(WireChatFind, SearchByIdsIgnoresTheQuery) {
  const std::vector<WireSegment> chat = {text("a", "x"), text("b", "y"), text("c", "z")};
  EXPECT_EQ(WireChatFind::search(chat, "nothing matches", Ids{"a", "missing", "c"}),
            (Ids{"a", "c"}));
  // Order and repeats follow the request, not the chat.
  EXPECT_EQ(WireChatFind::search(chat, "", Ids{"c", "a", "c"}), (Ids{"c", "a", "c"}));
  // An empty list counts as no list, so the query decides again.
  EXPECT_EQ(WireChatFind::search(chat, "y", Ids{}), (Ids{"b"}));
  EXPECT_EQ(WireChatFind::search(chat, "y", std::nullopt), (Ids{"b"}));
  EXPECT_EQ(WireChatFind::search({}, "y", std::nullopt), Ids{});
}

TEST(WireChatSearchResult, Coding) {
  const WireChatSearchResult result{
      .request = "q1",
      .session = *base::Uuid::parse("8D7C6B5A-4938-4271-8615-A4B3C2D1E0F9"),
      .segments = {},
      .partial = true};
  const std::string json = MUST(encodeWire(result));
  EXPECT_EQ(json, R"({"partial":true,"request":"q1","segments":[],)"
                  R"("session":"8D7C6B5A-4938-4271-8615-A4B3C2D1E0F9"})");
  EXPECT_EQ(decodeWire<WireChatSearchResult>(json).value(), result);
  // Without "partial" the object fails to decode; it does not read as false.
  EXPECT_TRUE(
      decodeWire<WireChatSearchResult>(
          R"({"request":"q1","segments":[],"session":"8D7C6B5A-4938-4271-8615-A4B3C2D1E0F9"})")
          .isError());
}

}  // namespace
}  // namespace varnel::wire
