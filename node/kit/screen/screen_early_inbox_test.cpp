/*
 * Pushes lists of texts into a fresh inbox and compares what comes out, mainly at and beyond the
 * bound of 16. Each case is built from a few sample messages, repeated and joined so that the
 * inbox is filled exactly before the text of interest arrives.
 */
#include "node/kit/screen/screen_early_inbox.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

const std::string kStart = R"({"t":"start","fps":30})";
const std::string kMove = R"({"t":"move","x":1,"y":2})";
const std::string kKeyDown = R"({"t":"kbd","code":"KeyA","down":true})";
const std::string kKeyUp = R"({"t":"kbd","code":"KeyA","down":false})";
const std::string kButtonUp = R"({"t":"button","button":0,"down":false})";
const std::string kReleaseAll = R"({"t":"releaseAll"})";

std::vector<std::string> times(std::size_t n, const std::string& text) {
  return std::vector<std::string>(n, text);
}
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// In the third case a start, a key press and 14 moves fill the inbox. The three let-goes then push
// out the press, which is the oldest other text, and two moves, so 12 moves are left.
TEST(ScreenEarlyInbox, AFullInboxNeverLosesALetGoOrTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {"under the bound: everything in order", {kStart, kKeyDown, kMove, kKeyUp},
       {kStart, kKeyDown, kMove, kKeyUp}},
      {"full of moves: a later move is dropped", joined({{kStart}, times(15, kMove), {kMove}}),
       joined({{kStart}, times(15, kMove)})},
      {"full: each let-go takes the place of the oldest other text",
       joined({{kStart, kKeyDown}, times(14, kMove), {kKeyUp, kButtonUp, kReleaseAll}}),
       joined({{kStart}, times(12, kMove), {kKeyUp, kButtonUp, kReleaseAll}})},
      {"full of let-goes: one releaseAll stands for them",
       joined({{kStart}, times(15, kKeyUp), {kKeyUp}}), {kStart, kReleaseAll}},
      {"full of let-goes, then a start: both kept",
       joined({{kStart}, times(15, kButtonUp), {kStart}}), {kStart, kReleaseAll, kStart}},
      {"only starts: the oldest gives way to a let-go", joined({times(16, kStart), {kKeyUp}}),
       joined({times(15, kStart), {kKeyUp}})},
      {"not JSON counts as droppable", joined({{kStart}, times(15, std::string("{")), {kKeyUp}}),
       joined({{kStart}, times(14, std::string("{")), {kKeyUp}})},
  };
  // Each case gets its own inbox, so nothing carries over from one to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenEarlyInbox inbox;
    for (const auto& text : c.pushed) inbox.push(text);
    // Guards the table itself: an expected list longer than the bound would be a mistake in the
    // case.
    EXPECT_LE(c.taken.size(), ScreenEarlyInbox::kMaxMessages);
    EXPECT_EQ(inbox.take(), c.taken);
    // A second take finds nothing, so no text can be handed over twice.
    EXPECT_TRUE(inbox.take().empty());
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
