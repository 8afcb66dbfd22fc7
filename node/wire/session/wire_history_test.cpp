/*
 * Checks the JSON form of history hits, batches and windows, mostly by encoding a sample, decoding
 * it again and comparing the two. Two sample hits, one from a transcript and one from a memo,
 * differ in the optional members they set and serve several tests. Where the text itself matters
 * it is compared exactly, with the keys in alphabetical order. Other cases alter or leave out a
 * key to show which input is refused.
 */
#include "node/wire/session/wire_history.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Role = WireHistoryHit::Role;

constexpr const char* kConversation = "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901";
constexpr const char* kSession = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";

// Dereferences the parse result unchecked, so it is meant for the well-formed constants above.
base::Uuid uuid(const char* text) { return *base::Uuid::parse(text); }

// The match counts UTF-16 units: the leading "…" is unit 0, so {1, 2} covers the two syllables
// "빌드". In UTF-8 bytes the same word would start at 3 and be 6 long.
WireHistoryHit transcriptHit() {
  return {.conversation = uuid(kConversation),
          .session = uuid(kSession),
          .segment = "msg_01",
          .role = Role::User,
          .snippet = "…빌드가 깨졌어요…",
          .match = {1, 2},
          .at = base::Date::fromMilliseconds(1700000000500),
          .offset = 20480,
          .title = "빌드 고치기",
          .folder = "C:/work/app",
          .lastActivity = base::Date::fromMilliseconds(1700000100000)};
}

// Leaves session, at and offset unset, so their keys must be missing from the JSON. The empty
// folder is a required member and is still written as "".
WireHistoryHit memoHit() {
  return {.conversation = uuid(kConversation),
          .segment = "msg_02",
          .role = Role::Memo,
          .snippet = "메모",
          .match = {0, 2},
          .piece = "0f9a4c2e-1b3d-4e5f-8a7b-6c5d4e3f2a1b",
          .title = "t",
          .folder = "",
          .lastActivity = base::Date::fromMilliseconds(1500)};
}

TEST(WireHistoryHit, TranscriptAndMemoHitsCarryDifferentKeys) {
  const std::string transcript = MUST(encodeWire(transcriptHit()));
  EXPECT_NE(transcript.find(R"("offset":20480)"), std::string::npos);
  // Looks for the bare word, so no value in the transcript sample may contain "piece" either.
  EXPECT_EQ(transcript.find("piece"), std::string::npos);
  EXPECT_NE(transcript.find(R"("at":1700000000500)"), std::string::npos);
  EXPECT_EQ(decodeWire<WireHistoryHit>(transcript).value(), transcriptHit());

  const std::string memo = MUST(encodeWire(memoHit()));
  EXPECT_EQ(memo, std::string(R"({"conversation":")") + kConversation +
                      R"(","folder":"","lastActivity":1500,"match":[0,2],)"
                      R"("piece":"0f9a4c2e-1b3d-4e5f-8a7b-6c5d4e3f2a1b","role":"memo",)"
                      R"("segment":"msg_02","snippet":"메모","title":"t"})");
  EXPECT_EQ(decodeWire<WireHistoryHit>(memo).value(), memoHit());
}

TEST(WireHistoryHit, RoleReadsLeniently) {
  struct Case {
    // Raw JSON, quotes included, so that a case can also hold a number.
    const char* role;
    bool ok;
    Role expected;
  };
  // Names are compared with case: "User" is not a known role and falls back to Assistant, as ""
  // does. The expected role of the failing case is not looked at.
  const Case cases[] = {
      {R"("user")", true, Role::User},
      {R"("memo")", true, Role::Memo},
      {R"("assistant")", true, Role::Assistant},
      {R"("system")", true, Role::Assistant},
      {R"("")", true, Role::Assistant},
      {R"("User")", true, Role::Assistant},
      {"1", false, Role::Assistant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // Starts from a valid object and replaces only the role, so a failure can only be due to that
    // value.
    WireJSON object = wireEncode(memoHit(), WireCoding::kOptions);
    object.set("role", MUST(WireJSON::parse(c.role)));
    auto decoded = base::decodeValue<WireHistoryHit>(object, WireCoding::kOptions);
    // Must stop the test on a mismatch, because value() is read next.
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().role, c.expected);
    }
  }
  // The fallback belongs to the record's field, not to the enum's own lookup.
  EXPECT_EQ(base::enumFromRaw<Role>("system"), std::nullopt);
}

TEST(WireHistoryHit, EveryFieldCounts) {
  WireHistoryHit later = transcriptHit();
  later.lastActivity = later.lastActivity.adding(1);
  EXPECT_NE(later, transcriptHit());
  WireHistoryHit noSession = transcriptHit();
  noSession.session.reset();
  // The quotes keep the search to the key itself.
  EXPECT_EQ(MUST(encodeWire(noSession)).find(R"("session")"), std::string::npos);
}

TEST(WireHistoryHits, Coding) {
  const WireHistoryHits batch{
      .request = "h1", .hits = {transcriptHit(), memoHit()}, .done = true, .truncated = false};
  EXPECT_EQ(decodeWire<WireHistoryHits>(MUST(encodeWire(batch))).value(), batch);
  // Only the request is set, which shows that false flags and an empty list are written out and
  // not skipped. The reader relies on that, since it requires these keys.
  EXPECT_EQ(MUST(encodeWire(WireHistoryHits{.request = "h1"})),
            R"({"done":false,"hits":[],"request":"h1","truncated":false})");
  EXPECT_TRUE(decodeWire<WireHistoryHits>(R"({"request":"h1","hits":[],"done":true})").isError());
}

TEST(WireHistoryWindow, ErrorWindow) {
  const WireHistoryWindow window = WireHistoryWindow::notFound("w1", uuid(kConversation));
  // The defaults of a window appear in full, while the unset session and target leave no key.
  EXPECT_EQ(MUST(encodeWire(window)),
            std::string(R"({"after":false,"before":false,"conversation":")") + kConversation +
                R"(","end":0,"error":{"code":"history.notFound"},"folder":"","request":"w1",)"
                R"("running":false,"segments":[],"start":0,"title":""})");
  EXPECT_EQ(decodeWire<WireHistoryWindow>(MUST(encodeWire(window))).value(), window);
}

TEST(WireHistoryWindow, FullWindowRoundTrips) {
  const WireHistoryWindow window{
      .request = "w2",
      .conversation = uuid(kConversation),
      .session = uuid(kSession),
      .title = "빌드 고치기",
      .folder = "C:/work/app",
      .segments = {{.id = "msg_01", .kind = WireSegment::Kind::User, .text = "고쳐 줘"},
                   {.id = "msg_02", .kind = WireSegment::Kind::Assistant, .text = "고쳤어요"}},
      .target = "msg_02",
      .start = 1024,
      .end = 8192,
      .before = true,
      .after = false,
      .running = true};
  EXPECT_EQ(decodeWire<WireHistoryWindow>(MUST(encodeWire(window))).value(), window);
  WireJSON object = wireEncode(window, WireCoding::kOptions);
  // Takes out a single required key from an otherwise complete object, so the failure below is due
  // to the missing request.
  std::erase_if(*object.mutableObject(),
                [](const base::WireJSONMember& m) { return m.key == "request"; });
  EXPECT_TRUE(base::decodeValue<WireHistoryWindow>(object, WireCoding::kOptions).isError());
}

}  // namespace
}  // namespace varnel::wire
