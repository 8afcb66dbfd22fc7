/*
 * Checks that item keys parse strictly, print in lower case and hash by kind and identifier order,
 * and that the group state survives JSON unchanged. The key tests build their input with join from
 * two fixed identifiers and compare against typed items. The state tests go through encodeWire and
 * decodeWire, covering exact text, a full round trip and rejected input. The last test pins the
 * limits and the user-facing sentences.
 */
#include "node/wire/session/wire_session_groups.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Item = WireSessionGroups::Item;

// Upper-case and lower-case spellings of the same two identifiers. Reading must treat the
// spellings as equal, and key() must produce the lower-case one.
constexpr std::string_view kNodeUpper = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr std::string_view kNodeLower = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
constexpr std::string_view kOtherUpper = "1B2C3D4E-5F60-4172-8394-B5C6D7E8F9A0";
constexpr std::string_view kOtherLower = "1b2c3d4e-5f60-4172-8394-b5c6d7e8f9a0";

// The text must be a valid identifier, because the parse result is dereferenced without a check.
base::Uuid id(std::string_view text) { return *base::Uuid::parse(text); }

// The first argument brings its own colon, as in "s:", so just the second separator is added here.
std::string join(std::string_view a, std::string_view b, std::string_view c) {
  return std::string(a) + std::string(b) + ":" + std::string(c);
}

TEST(SessionGroupItem, ReadsKeys) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<Item> want;
  };
  // The expected items are built from the upper-case constants even where the key is lower case,
  // which shows that the case of hex digits does not matter. The rejected keys mostly differ from
  // a good one in a single point; the trailing colon counts as a third separator, though nothing
  // follows it.
  const Case cases[] = {
      {"session, upper-case ids", join("s:", kNodeUpper, kOtherUpper),
       Item{Item::Session{id(kNodeUpper), id(kOtherUpper)}}},
      {"workspace", join("ws:", kNodeLower, kOtherLower),
       Item{Item::Workspace{id(kNodeUpper), id(kOtherUpper)}}},
      {"external: node first", join("ext:", kNodeLower, kOtherLower),
       Item{Item::External{id(kNodeUpper), id(kOtherUpper)}}},
      {"prefix is case-sensitive", join("WS:", kNodeLower, kOtherLower), std::nullopt},
      {"unknown prefix", join("x:", kNodeLower, kOtherLower), std::nullopt},
      {"fourth part", join("s:", kNodeLower, kOtherLower) + ":more", std::nullopt},
      {"trailing colon", join("s:", kNodeLower, kOtherLower) + ":", std::nullopt},
      {"empty first identifier", "s::" + std::string(kOtherLower), std::nullopt},
      {"two parts", "s:" + std::string(kNodeLower), std::nullopt},
      {"identifier with braces", join("s:", "{" + std::string(kNodeLower) + "}", kOtherLower),
       std::nullopt},
      {"identifier without hyphens", join("s:", "0a1b2c3d4e5f40718293a4b5c6d7e8f9", kOtherLower),
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Item::fromKey(c.key), c.want);
  }
}

TEST(SessionGroupItem, KeysAreLowerCaseAndReadBack) {
  const Item session{Item::Session{id(kNodeUpper), id(kOtherUpper)}};
  EXPECT_EQ(session.key(), join("s:", kNodeLower, kOtherLower));
  // Prefix "s" and two colons make 3 characters, and two identifiers of 36 make 72, together 75.
  // The longer prefixes "ws" and "ext" add one and two more.
  EXPECT_EQ(session.key().size(), 75u);
  const Item workspace{Item::Workspace{id(kNodeUpper), id(kOtherUpper)}};
  EXPECT_EQ(workspace.key().size(), 76u);
  const Item external{Item::External{id(kNodeUpper), id(kOtherUpper)}};
  EXPECT_EQ(external.key(), join("ext:", kNodeLower, kOtherLower));
  EXPECT_EQ(external.key().size(), 77u);
  for (const Item& item : {session, workspace, external}) {
    SCOPED_TRACE(item.key());
    // Reading back must restore the same alternative as well as the same identifiers, since item
    // equality compares both.
    EXPECT_EQ(Item::fromKey(item.key()), item);
    EXPECT_EQ(item.node(), id(kNodeUpper));
  }
}

// Four items go in and three remain. The second is the first read from its key, so it is a
// duplicate; the third differs in kind alone, and the fourth has the two identifiers swapped.
TEST(SessionGroupItem, HashesByCaseAndBothIdentifiers) {
  std::unordered_set<Item> items{
      Item{Item::Session{id(kNodeUpper), id(kOtherUpper)}},
      *Item::fromKey(join("s:", kNodeUpper, kOtherUpper)),
      Item{Item::Workspace{id(kNodeUpper), id(kOtherUpper)}},
      Item{Item::Session{id(kOtherUpper), id(kNodeUpper)}},
  };
  EXPECT_EQ(items.size(), 3u);
}

TEST(WireSessionGroupsState, UnavailableWithMessageOnly) {
  const WireSessionGroupsState state{.status = WireSessionGroupsState::Status::Unavailable,
                                     .message = "잠시 후 다시 해 주세요"};
  // The unset groups leaves no key behind, not even a null. The keys come out in alphabetical
  // order, although the field table lists status first.
  auto text = encodeWire(state);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value(), R"({"message":"잠시 후 다시 해 주세요","status":"unavailable"})");
}

TEST(WireSessionGroupsState, RoundTripsAListPassedThroughUnchecked) {
  // More groups and a longer name than the limits allow: the node relays them as they are.
  WireSessionGroups list{.version = 42};
  // Runs 51 times for a limit of 50, and each name has 41 characters for a limit of 40. A limit
  // check added to the coding would make this test fail.
  for (int i = 0; i < WireSessionGroups::maxGroups + 1; ++i) {
    list.groups.push_back({.id = "g" + std::to_string(i),
                           .name = std::string(WireSessionGroups::maxNameLength + 1, 'n'),
                           .items = {"not-a-key", join("s:", kNodeLower, kOtherLower)}});
  }
  const WireSessionGroupsState state{.status = WireSessionGroupsState::Status::Ready,
                                     .groups = list};
  auto text = encodeWire(state);
  ASSERT_TRUE(text.isOk());
  // Equality covers the item "not-a-key" too, so the coding must keep item strings that fromKey
  // would refuse.
  EXPECT_EQ(decodeWire<WireSessionGroupsState>(text.value()).value(), state);
}

TEST(WireSessionGroupsState, StrictReading) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The first two cases show the least that is accepted: a status alone, and a list with a version
  // and no groups. The last one shows that a list does not stand in for a missing status.
  const Case cases[] = {
      {R"({"status":"signedOut"})", true},
      {R"({"status":"ready","groups":{"version":1,"groups":[]}})", true},
      {R"({"status":"broken"})", false},
      {R"({"status":"ready","groups":{"groups":[]}})", false},  // no version
      {R"({"status":"ready","groups":{"version":1,"groups":[{"id":"g","name":"n"}]}})",
       false},  // no items
      {R"({"status":"ready","groups":{"version":1.5,"groups":[]}})", false},
      {R"({"groups":{"version":1,"groups":[]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeWire<WireSessionGroupsState>(c.json).isOk(), c.ok);
  }
}

TEST(WireSessionGroups, LimitsAndTexts) {
  EXPECT_EQ(WireSessionGroups::maxGroups, 50);
  EXPECT_EQ(WireSessionGroups::maxNameLength, 40);
  EXPECT_EQ(WireSessionGroups::maxItemsPerGroup, 500);
  EXPECT_EQ(WireSessionGroups::maxItems, 2000);
  EXPECT_EQ(session_group_texts::kSignInNeeded,
            "Varnel Code 계정으로 로그인하면 그룹을 쓸 수 있어요.");
  EXPECT_EQ(session_group_texts::kChangedElsewhere,
            "다른 기기에서 먼저 그룹을 바꿨어요. 다시 해 주세요.");
  EXPECT_EQ(session_group_texts::kListRefused,
            "그룹 정보가 맞지 않아요. 그룹 이름과 개수를 확인해 주세요.");
}

}  // namespace
}  // namespace varnel::wire
