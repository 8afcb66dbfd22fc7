/*
 * Checks how a ShareBook is read from text, normalised, queried and written back, with hand-made
 * input and exact expected values. Decoding is lenient about single entries but strict about the
 * outer shape: a bad entry is dropped alone, while a wrongly typed "sessions" or "owner" empties
 * the book. Normalising then brings ids to one form, upper-case session keys and lower-case
 * accounts, which the lookups build on. The tests share only the constants at the top and
 * fileWith, so they do not depend on their order.
 */
#include "node/kit/shares/share_book.h"

#include <gtest/gtest.h>

#include "base/json/wire_json.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireShareRole;
using wire::WireShareState;

const base::Uuid kSession = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-000000000001");
const char* const kGuest = "c0ffee00-1111-2222-3333-444455556666";
const char* const kOther = "d00d0000-1111-2222-3333-444455556666";

// entries is pasted in as raw JSON, so it must be one or more array elements joined by commas,
// such as {"account": "x"}, {"account": "kept"}.
std::string fileWith(std::string entries) {
  return R"({"sessions": {"9A8B7C6D-0000-4000-8000-000000000001": [)" + entries + "]}}";
}

TEST(ShareBookDecode, ShapesThatEmptyTheWholeBook) {
  // Each of these must lose everything, not just the wrong part. In the last one the session list
  // holds a readable entry, and still the array given as owner discards it with the rest.
  const char* const cases[] = {
      "",
      "not json",
      "[]",
      R"({"sessions": []})",
      R"({"sessions": {"9A8B7C6D-0000-4000-8000-000000000001": {}}})",
      R"({"sessions": {"9A8B7C6D-0000-4000-8000-000000000001": null}})",
      R"({"sessions": {}, "owner": 5})",
      R"({"sessions": {"A": [{"account": "c0ffee00-1111-2222-3333-444455556666"}]}, "owner": []})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ShareBook::decode(text), ShareBook{});
  }
  // A null "sessions" or "owner" is absent, not wrong.
  EXPECT_EQ(ShareBook::decode(R"({"sessions": null, "owner": "김"})"), (ShareBook{.owner = "김"}));
  EXPECT_EQ(ShareBook::decode(R"({"owner": null})"), ShareBook{});
}

TEST(ShareBookDecode, EachEntryReadsByItself) {
  struct Case {
    const char* what;
    std::string entry;
    std::optional<ShareEntry> read;  // none: the element is dropped
  };
  // Also the base of the offset case below: 10:30:00.5 at +01:00 is 09:30:00.5 in UTC, which is
  // march plus 0.5 seconds.
  const base::Date march = *base::Date::parseIso8601("2025-03-01T09:30:00Z");
  // A missing state decodes as Paused, so such an entry grants no role, while a ShareEntry built
  // in code without a state is active, as the lookups test relies on. The account "x" is kept
  // although it is no UUID: decoding does not test for that, normalized() does.
  const Case cases[] = {
      {"every member",
       R"({"account": "x", "name": "Kim", "email": "k@e.com", "role": "write", "state": "active", "addedAt": "2025-03-01T09:30:00Z"})",
       ShareEntry{"x", "Kim", "k@e.com", WireShareRole::Write, WireShareState::Active, march}},
      {"only the account: read, paused, earliest",
       R"({"account": "x"})",
       ShareEntry{"x", "", "", WireShareRole::Read, WireShareState::Paused, ShareBook::earliest()}},
      {"null members are absent",
       R"({"account": "x", "name": null, "role": null, "state": null, "addedAt": null})",
       ShareEntry{"x", "", "", WireShareRole::Read, WireShareState::Paused, ShareBook::earliest()}},
      {"a fraction and an offset", R"({"account": "x", "state": "active", "addedAt": "2025-03-01T10:30:00.5+01:00"})",
       ShareEntry{"x", "", "", WireShareRole::Read, WireShareState::Active, march.adding(0.5)}},
      {"not an object", R"("x")", std::nullopt},
      {"no account", R"({"name": "Kim"})", std::nullopt},
      {"account not text", R"({"account": 5})", std::nullopt},
      {"an unknown role", R"({"account": "x", "role": "admin"})", std::nullopt},
      {"a role that is not text", R"({"account": "x", "role": true})", std::nullopt},
      {"an unknown state", R"({"account": "x", "state": "gone"})", std::nullopt},
      {"addedAt not a date", R"({"account": "x", "addedAt": "yesterday"})", std::nullopt},
      {"addedAt a number", R"({"account": "x", "addedAt": 1700000000})", std::nullopt},
      {"a name that is not text", R"({"account": "x", "name": 3})", std::nullopt},
  };
  const std::string good = R"({"account": "kept", "state": "active"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ShareBook book = ShareBook::decode(fileWith(c.entry + ", " + good));
    // Must stop the test on failure, because begin() of an empty map would be dereferenced next.
    ASSERT_EQ(book.sessions.size(), 1u);
    const auto& list = book.sessions.begin()->second;
    // The element beside it survives either way.
    ASSERT_EQ(list.size(), c.read ? 2u : 1u);
    EXPECT_EQ(list.back().account, "kept");
    if (c.read) {
      EXPECT_EQ(list.front(), *c.read);
    }
  }
}

TEST(ShareBookNormalize, MergesCasesDropsBadIdsAndKeepsTheFirstOfAnAccount) {
  const std::string lowerKey = "9a8b7c6d-0000-4000-8000-000000000001";
  const std::string upperKey = kSession.text();
  ShareBook book;
  book.owner = "주인";
  // The kGuest duplicate here has role Read and the one under the upper-case key has Write, so the
  // role left at the end shows which of the two won.
  book.sessions[lowerKey] = {
      ShareEntry{.account = "C0FFEE00-1111-2222-3333-444455556666", .role = WireShareRole::Read},
      ShareEntry{.account = kOther, .role = WireShareRole::Write}};
  book.sessions[upperKey] = {ShareEntry{.account = kGuest, .name = "first", .role = WireShareRole::Write},
                             ShareEntry{.account = "someone@example.com"},
                             ShareEntry{.account = ""}};
  book.sessions["not-a-uuid"] = {ShareEntry{.account = kGuest}};
  // The key is a valid session, but its one entry has a bad account; a session left with no
  // entries loses its key too.
  book.sessions["0F000000-0000-4000-8000-000000000002"] = {ShareEntry{.account = "bad"}};

  const ShareBook normal = book.normalized();
  EXPECT_EQ(normal.owner, "주인");
  ASSERT_EQ(normal.sessions.size(), 1u);
  const auto& list = normal.sessions.at(upperKey);
  // The upper-case key sorts first, so its entries lead; the later duplicate of the same
  // account (upper case in the lower-case key's list) is dropped.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].account, kGuest);
  EXPECT_EQ(list[0].name, "first");
  EXPECT_EQ(list[0].role, WireShareRole::Write);
  EXPECT_EQ(list[1].account, kOther);
  // ShareDesk normalises a loaded book again in its constructor, so a second pass has to change
  // nothing.
  EXPECT_EQ(normal.normalized(), normal);
}

TEST(ShareBookLookups, ActiveEntriesGrantPausedOnesOnlyCountAsWriters) {
  const base::Uuid second = *base::Uuid::parse("0F000000-0000-4000-8000-000000000002");
  // Normalised before any lookup, as ShareDesk does with the books it takes. The entries that name
  // no state count as active.
  const ShareBook book =
      ShareBook{.sessions = {{kSession.text(),
                              {ShareEntry{.account = kGuest, .role = WireShareRole::Write,
                                          .state = WireShareState::Paused},
                               ShareEntry{.account = kOther, .role = WireShareRole::Read}}},
                             {second.text(), {ShareEntry{.account = kGuest, .role = WireShareRole::Read}}}}}
          .normalized();

  EXPECT_EQ(book.role(kGuest, kSession), std::nullopt);  // paused
  EXPECT_EQ(book.role(kGuest, second), WireShareRole::Read);
  EXPECT_EQ(book.role("C0FFEE00-1111-2222-3333-444455556666", second), WireShareRole::Read);
  EXPECT_EQ(book.role(kOther, kSession), WireShareRole::Read);
  EXPECT_EQ(book.role(kOther, second), std::nullopt);
  EXPECT_EQ(book.sharedSessions(kGuest), std::vector<base::Uuid>{second});
  EXPECT_EQ(book.sharedSessions("D00D0000-1111-2222-3333-444455556666"), std::vector<base::Uuid>{kSession});
  // Text that is no UUID finds nothing instead of failing.
  EXPECT_TRUE(book.sharedSessions("nobody").empty());
  EXPECT_TRUE(book.hasWriter(kSession));  // the paused writer still counts
  EXPECT_FALSE(book.hasWriter(second));
  EXPECT_EQ(book.entries(second).size(), 1u);
  EXPECT_TRUE(book.entries(base::Uuid::random()).empty());
}

TEST(ShareBookFile, WritesSortedPrettyAndReadsBackTheSame) {
  EXPECT_EQ(base::WireJSON::parse(ShareBook{}.encode()).value(),
            base::WireJSON::parse(R"({"sessions": {}})").value());
  // An empty owner is left out of the file, and decoding reads its absence as empty again, so the
  // round trip holds.
  EXPECT_EQ(ShareBook{}.encode().find("owner"), std::string::npos);

  const ShareBook book{
      .sessions = {{kSession.text(),
                    {ShareEntry{kGuest, "Kim", "kim@example.com", WireShareRole::Write, WireShareState::Active,
                                *base::Date::parseIso8601("2025-03-01T09:30:00Z")},
                     ShareEntry{kOther, "", "", WireShareRole::Read, WireShareState::Paused,
                                ShareBook::earliest()}}}},
      .owner = "주인"};
  const std::string text = book.encode();
  EXPECT_EQ(ShareBook::decode(text), book);
  EXPECT_NE(text.find("\"addedAt\": \"2025-03-01T09:30:00Z\""), std::string::npos) << text;
  // Keys in order, one member a line.
  std::size_t at = 0;
  for (const char* key : {"\"account\"", "\"addedAt\"", "\"email\"", "\"name\"", "\"role\"", "\"state\""}) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // find gives npos, the largest value, for a missing key, so a lost "owner" would fail here as
  // well.
  EXPECT_LT(text.find("\"owner\""), text.find("\"sessions\""));
  EXPECT_NE(text.find("\n    "), std::string::npos) << text;
}

TEST(ShareBookKeys, AccountsInTheBooksForm) {
  EXPECT_EQ(ShareBook::accountKey("C0FFEE00-1111-2222-3333-444455556666"), kGuest);
  EXPECT_EQ(ShareBook::accountKey(kGuest), kGuest);
  EXPECT_EQ(ShareBook::accountKey("kim@example.com"), std::nullopt);
  // Nothing is trimmed: one leading space makes the text no account.
  EXPECT_EQ(ShareBook::accountKey(" c0ffee00-1111-2222-3333-444455556666"), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
