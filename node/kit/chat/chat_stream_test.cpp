// The chat stream and its paging: replaces with stamps, the focus, catch-up and older-page
// answers, and a randomized model of clients that replay every delta they are sent (and
// page back) and must always hold exactly what the stream says they hold.

#include "node/kit/chat/chat_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ChatDelta;
using wire::WireChatHave;
using wire::WireSegment;

WireSegment seg(std::string id, std::string text = "x") {
  return WireSegment{.id = std::move(id), .kind = WireSegment::Kind::Assistant,
                     .text = std::move(text)};
}

std::vector<WireSegment> numbered(int count, int from = 0) {
  std::vector<WireSegment> out;
  for (int i = from; i < from + count; ++i) out.push_back(seg("s" + std::to_string(i)));
  return out;
}

std::vector<std::string> idsOf(const std::vector<WireSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.id);
  return out;
}

TEST(ChatStream, ReplaceStampsOnlyWhatChangedAndKeepsMovedSegments) {
  ChatStream stream;
  auto first = stream.replace(0, {seg("a"), seg("b"), seg("c")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from, 0);
  EXPECT_EQ(first->total, 3);
  EXPECT_EQ(stream.version(), 1);
  // The same list: nothing, and the version stays.
  EXPECT_FALSE(stream.replace(1, {seg("b"), seg("c")}));
  EXPECT_EQ(stream.version(), 1);
  const auto stampOfC = stream.prints()[2].stamp;
  // A note inserted before c: c moves but keeps its stamp; the delta starts at the change.
  auto moved = stream.replace(0, {seg("a"), seg("b"), seg("note"), seg("c")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->from, 2);
  EXPECT_EQ(idsOf(moved->segments), (std::vector<std::string>{"note", "c"}));
  EXPECT_EQ(stream.prints()[3].stamp, stampOfC);
  // Changed content takes a new stamp.
  auto changed = stream.replace(3, {seg("c", "y")});
  ASSERT_TRUE(changed);
  EXPECT_NE(stream.prints()[3].stamp, stampOfC);
}

TEST(ChatStream, FocusWithoutPageSendsTheWholeListOrOnlyTheDifference) {
  ChatStream stream;
  stream.replace(0, numbered(5));
  auto fresh = stream.focus(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh.delta);
  EXPECT_EQ(fresh.delta->from, 0);
  EXPECT_EQ(fresh.delta->segments.size(), 5u);
  EXPECT_FALSE(fresh.delta->older);
  stream.replace(4, {seg("s4", "new"), seg("s5")});
  // The client says it holds what its window holds: only the change travels.
  auto again = stream.focus(fresh.window, WireChatHave{.count = 5, .last = "s4"}, std::nullopt);
  EXPECT_EQ(again.delta->from, 4);
  EXPECT_EQ(idsOf(again.delta->segments), (std::vector<std::string>{"s4", "s5"}));
  // Nothing changed since: the unchanged delta.
  auto same = stream.focus(again.window, WireChatHave{.count = 6, .last = "s5"}, std::nullopt);
  EXPECT_EQ(*same.delta, ChatDelta::unchanged(6));
  // A have that disagrees with the window: the whole list.
  auto disagree = stream.focus(again.window, WireChatHave{.count = 3, .last = "s2"}, std::nullopt);
  EXPECT_EQ(disagree.delta->from, 0);
  EXPECT_EQ(disagree.delta->segments.size(), 6u);
}

TEST(ChatStream, PagedFocusSendsTheNewestPage) {
  ChatStream stream;
  stream.replace(0, numbered(100));
  const struct {
    std::int64_t page;
    std::size_t expected;
  } cases[] = {{5, 5}, {20, 20}, {50, 50}, {1000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto answer = stream.focus(std::nullopt, std::nullopt, c.page);
    EXPECT_EQ(answer.delta->segments.size(), c.expected);
    EXPECT_EQ(answer.delta->older, static_cast<std::int64_t>(100 - c.expected));
    EXPECT_EQ(answer.window.older, static_cast<std::int64_t>(100 - c.expected));
  }
  // Large segments: at least 10, then only while the estimate stays within 196,608 bytes.
  ChatStream big;
  std::vector<WireSegment> large;
  for (int i = 0; i < 40; ++i) large.push_back(seg("b" + std::to_string(i), std::string(30000, 'z')));
  big.replace(0, large);
  EXPECT_EQ(big.focus(std::nullopt, std::nullopt, 50).delta->segments.size(), 10u);
  std::vector<WireSegment> medium;
  for (int i = 0; i < 40; ++i) medium.push_back(seg("m" + std::to_string(i), std::string(9000, 'z')));
  big.replace(0, medium);
  // 9000 + 60 + 2 or 3 bytes each: 21 fit in 196,608.
  EXPECT_EQ(big.focus(std::nullopt, std::nullopt, 50).delta->segments.size(), 21u);
}

TEST(ChatStream, CatchUpOfAPagedWindowThatIsCurrentSendsNothing) {
  ChatStream stream;
  stream.replace(0, numbered(10));
  // Stored with older 3 while 7 segments now lie before it: exactly its window, no delta.
  ChatWindow window{.prints = {stream.prints().begin() + 7, stream.prints().end()},
                    .version = std::nullopt, .older = 3};
  ChatStream::Update update{.shared = ChatDelta::unchanged(10), .previous = -1};
  auto answer = stream.catchUp(window, update, 20);
  EXPECT_FALSE(answer.delta);
  EXPECT_EQ(answer.window.older, 7);
}

TEST(ChatStream, OlderPagesFollowTheWindow) {
  ChatStream stream;
  stream.replace(0, numbered(70));
  auto focus = stream.focus(std::nullopt, std::nullopt, 20);
  ASSERT_EQ(focus.window.older, 50);
  // Not the first segment the client holds: nothing, the window as it is.
  auto wrong = stream.older(focus.window, "s60", 0, 20);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->segments.empty());
  EXPECT_TRUE(wrong->more);
  EXPECT_EQ(wrong->window, focus.window);
  // Limit 0 uses the page size; limit 1 uses 20.
  auto page = stream.older(focus.window, "s50", 0, 30);
  EXPECT_EQ(page->segments.size(), 30u);
  auto small = stream.older(focus.window, "s50", 1, 30);
  EXPECT_EQ(small->segments.size(), 20u);
  EXPECT_EQ(small->segments.front().id, "s30");
  EXPECT_TRUE(small->more);
  EXPECT_EQ(small->window.older, 30);
  EXPECT_EQ(small->window.version, stream.version());
  // An unpaged window has no older pages.
  EXPECT_FALSE(stream.older(ChatWindow{}, "s0", 0, 20));
}

TEST(ChatStream, APagedClientKeepsItsOlderSegmentsWhenTheHeadIsTrimmed) {
  ChatStream stream;
  stream.replace(0, numbered(30));
  auto focus = stream.focus(std::nullopt, std::nullopt, 20);  // s10..s29
  // The stream's head is trimmed past the client's first segment, s15 is still first.
  auto update = stream.replace(0, numbered(20, 15));  // s15..s34
  ASSERT_TRUE(update);
  auto answer = stream.catchUp(focus.window, {*update, 1}, 20);
  ASSERT_TRUE(answer.delta);
  EXPECT_EQ(answer.window.front, 5u);
  EXPECT_EQ(answer.window.prints.front().id, "s10");
  EXPECT_EQ(answer.delta->from, 20);
  EXPECT_EQ(idsOf(answer.delta->segments),
            (std::vector<std::string>{"s30", "s31", "s32", "s33", "s34"}));
}

// A window with kept older segments is glued to the stream's first segment. When the head is
// trimmed again, the quick path would resend the whole stream behind the kept segments; the
// window is anchored anew instead and only the segments it lacks travel.
TEST(ChatStream, AWindowWithKeptSegmentsGetsOnlyWhatItLacksWhenTheHeadIsTrimmedAgain) {
  ChatStream stream;
  stream.replace(0, numbered(30));
  auto focus = stream.focus(std::nullopt, std::nullopt, 20);  // s10..s29
  std::vector<WireSegment> held = focus.delta->segments;
  std::int64_t previous = stream.version();
  auto first = stream.replace(0, numbered(20, 15));  // s15..s34
  auto kept = stream.catchUp(focus.window, {*first, previous}, 20);
  held = *kept.delta->applied(held);
  ASSERT_EQ(kept.window.front, 5u);
  ASSERT_EQ(kept.window.version, stream.version());
  previous = stream.version();
  auto second = stream.replace(0, numbered(19, 18));  // s18..s36
  ASSERT_TRUE(second);
  ASSERT_EQ(second->from, 0);
  auto answer = stream.catchUp(kept.window, {*second, previous}, 20);
  ASSERT_TRUE(answer.delta);
  EXPECT_EQ(answer.delta->from, 25);
  EXPECT_EQ(idsOf(answer.delta->segments), (std::vector<std::string>{"s35", "s36"}));
  EXPECT_EQ(answer.window.front, 8u);
  auto after = answer.delta->applied(held);
  ASSERT_TRUE(after);
  EXPECT_EQ(idsOf(*after), idsOf(numbered(27, 10)));
}

// ---- the randomized model ----

struct ModelClient {
  std::optional<std::int64_t> page;
  std::vector<WireSegment> held;
  std::optional<ChatWindow> window;

  void apply(const ChatDelta& delta) {
    auto next = delta.applied(held);
    ASSERT_TRUE(next) << "a delta that does not fit: from " << delta.from << ", total "
                      << delta.total << ", held " << held.size();
    held = std::move(*next);
  }
};

// What a client holds must be its window, and every segment it holds that the stream still
// has with the same print must be the stream's segment.
void expectConsistent(const ModelClient& client, const ChatStream& stream) {
  ASSERT_TRUE(client.window);
  const ChatWindow& window = *client.window;
  ASSERT_EQ(client.held.size(), window.prints.size());
  std::map<std::pair<std::string, std::int64_t>, std::size_t> at;
  for (std::size_t k = 0; k < stream.prints().size(); ++k)
    at.emplace(std::pair{stream.prints()[k].id, stream.prints()[k].stamp}, k);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < client.held.size(); ++i) {
    ASSERT_EQ(client.held[i].id, window.prints[i].id) << i;
    ASSERT_TRUE(seen.insert(client.held[i].id).second) << "duplicate " << client.held[i].id;
    auto found = at.find(std::pair{window.prints[i].id, window.prints[i].stamp});
    if (found != at.end()) {
      ASSERT_EQ(client.held[i], stream.segments()[found->second]) << i;
    }
  }
  if (window.version) {
    ASSERT_EQ(*window.version, stream.version());
    const std::size_t older = static_cast<std::size_t>(window.older.value_or(0));
    ASSERT_EQ(std::vector<WireSegment>(client.held.begin() + static_cast<std::ptrdiff_t>(window.front),
                                       client.held.end()),
              std::vector<WireSegment>(stream.segments().begin() + older, stream.segments().end()));
  }
}

TEST(ChatStream, RandomizedClientsReplayingTheDeltasAlwaysEqualTheStream) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    ChatStream stream;
    std::vector<WireSegment> list;
    int nextID = 0;
    std::vector<ModelClient> clients{{std::nullopt}, {std::int64_t{20}}, {std::int64_t{20}},
                                     {std::int64_t{50}}};
    for (ModelClient& client : clients) {
      auto answer = stream.focus(std::nullopt, std::nullopt, client.page);
      client.apply(*answer.delta);
      client.window = answer.window;
    }
    for (int step = 0; step < 150; ++step) {
      // Change the list the way a chat changes: appends, a growing last segment, a note
      // inserted, the head trimmed, the tail rebuilt.
      std::vector<WireSegment> next = list;
      switch (pick(6)) {
        case 0:
        case 1:
          for (int n = 1 + pick(8); n > 0; --n) next.push_back(seg("s" + std::to_string(nextID++)));
          break;
        case 2:
          if (!next.empty()) next.back().text = "grown " + std::to_string(step);
          break;
        case 3:
          next.insert(next.begin() + pick(static_cast<int>(next.size()) + 1),
                      seg("n" + std::to_string(nextID++)));
          break;
        case 4:
          if (next.size() > 10) next.erase(next.begin(), next.begin() + pick(8));
          break;
        default:
          if (!next.empty()) next[static_cast<std::size_t>(pick(static_cast<int>(next.size())))].text =
              "edited " + std::to_string(step);
          break;
      }
      std::size_t same = 0;
      while (same < next.size() && same < list.size() && next[same] == list[same]) ++same;
      const std::size_t from = static_cast<std::size_t>(pick(static_cast<int>(same) + 1));
      const std::int64_t previous = stream.version();
      auto delta = stream.replace(from, std::vector<WireSegment>(next.begin() + static_cast<std::ptrdiff_t>(from), next.end()));
      list = next;
      ASSERT_EQ(stream.segments(), list);
      for (std::size_t c = 0; c < clients.size(); ++c) {
        SCOPED_TRACE(c);
        ModelClient& client = clients[c];
        if (delta) {
          auto answer = stream.catchUp(client.window, {*delta, previous}, client.page);
          if (answer.delta) client.apply(*answer.delta);
          client.window = answer.window;
          ASSERT_NO_FATAL_FAILURE(expectConsistent(client, stream));
        }
        const int action = pick(10);
        if (action == 0) {
          // Reconnects: a new connection knows no window; the client says what it holds.
          auto answer = stream.focus(std::nullopt, WireChatHave::of(client.held), client.page);
          client.held.clear();
          client.apply(*answer.delta);
          client.window = answer.window;
        } else if (action == 1) {
          // Focuses again on the same connection.
          auto answer = stream.focus(client.window, WireChatHave::of(client.held), client.page);
          client.apply(*answer.delta);
          client.window = answer.window;
        } else if (action <= 4 && client.page && !client.held.empty()) {
          auto answer = stream.older(*client.window, client.held.front().id, pick(3) * 10, *client.page);
          ASSERT_TRUE(answer);
          client.held.insert(client.held.begin(), answer->segments.begin(), answer->segments.end());
          client.window = answer->window;
        }
        ASSERT_NO_FATAL_FAILURE(expectConsistent(client, stream));
      }
    }
    // Paging back to the start gives each paged client the whole stream, in order.
    for (ModelClient& client : clients) {
      if (!client.page) {
        EXPECT_EQ(client.held, list);
        continue;
      }
      for (int guard = 0; guard < 1000 && !client.held.empty(); ++guard) {
        auto answer = stream.older(*client.window, client.held.front().id, 0, *client.page);
        ASSERT_TRUE(answer);
        client.held.insert(client.held.begin(), answer->segments.begin(), answer->segments.end());
        client.window = answer->window;
        if (!answer->more) break;
      }
      if (client.window->version && client.window->front == 0) {
        EXPECT_EQ(client.held, list);
      }
      ASSERT_NO_FATAL_FAILURE(expectConsistent(client, stream));
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
