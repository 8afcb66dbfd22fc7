/*
 * Checks the JSON form of the sharing records in both directions: the exact text written, the
 * values read back, and which inputs are refused. Most tests go through encodeWire and decodeWire
 * on whole texts, with the encoded helper unwrapping the result of writing. The two table tests
 * splice raw JSON fragments into a record, so that strings, numbers, booleans and null can stand
 * in the same place. Together they pin the split between unknown strings, which fall back, and
 * wrong kinds or missing required keys, which fail.
 */
#include "node/wire/vocabulary/wire_share.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// The upper-case form is the one the encoder writes, so it can be compared with the output
// directly. The lower-case form is the same identifier and is used only as input, to show that
// reading ignores the case.
constexpr const char* kSession = "5A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr const char* kSessionLower = "5a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";

// Uses EXPECT because an ASSERT macro can stand only in a function returning void. After a failed
// encoding the test is marked as failed and goes on with an empty string.
template <class T>
std::string encoded(const T& value) {
  auto text = encodeWire(value);
  EXPECT_TRUE(text.isOk());
  return text.isOk() ? text.value() : std::string();
}

// Dereferences the parse result unchecked, so kSession has to remain a valid UUID text.
base::Uuid session() { return *base::Uuid::parse(kSession); }

// Leaves `viewing` unset, which the tests below rely on to see the key left out.
WireShare guest() {
  return {.account = "acct-1",
          .name = "Kim",
          .email = "kim@example.com",
          .role = WireShareRole::Write,
          .state = WireShareState::Active};
}

TEST(WireShare, WritesSortedKeysWithoutViewingWhenAbsent) {
  // The expected text has its keys in alphabetical order, although the field table and the struct
  // put "name" before "email".
  EXPECT_EQ(encoded(guest()),
            R"({"account":"acct-1","email":"kim@example.com","name":"Kim","role":"write",)"
            R"("state":"active"})");
  EXPECT_EQ(decodeWire<WireShare>(encoded(guest())).value(), guest());
}

TEST(WireShare, ViewingFalseReadIsKept) {
  auto read = decodeWire<WireShare>(
      R"({"account":"a","name":"n","email":"e","role":"read","state":"active","viewing":false})");
  ASSERT_TRUE(read.isOk());
  // Comparing the optional with false also proves that it holds a value, since an empty optional
  // is not equal to false.
  EXPECT_EQ(read.value().viewing, false);
  // Absent and false are different states: a false that was read is written again and not dropped
  // as if it were the default.
  EXPECT_NE(encoded(read.value()).find(R"("viewing":false)"), std::string::npos);
}

// Both enumerations are lenient for strings, strict about the JSON kind.
TEST(WireShare, EnumerationsFallBackOnUnknownStringsOnly) {
  // `role` and `state` hold raw JSON text with its own quotes, so "5" or "null" becomes a bare
  // JSON value. The wanted values mean nothing when `ok` is false.
  struct Case {
    const char* role;
    const char* state;
    bool ok;
    WireShareRole wantRole;
    WireShareState wantState;
  };
  // The rows with `ok` false have one bad member each, so a failure points at that member. "Write"
  // and "ACTIVE" show that case matters, and the empty string counts as just another unknown
  // string.
  const Case cases[] = {
      {R"("write")", R"("active")", true, WireShareRole::Write, WireShareState::Active},
      {R"("read")", R"("paused")", true, WireShareRole::Read, WireShareState::Paused},
      {R"("admin")", R"("stopped")", true, WireShareRole::Read, WireShareState::Paused},
      {R"("Write")", R"("ACTIVE")", true, WireShareRole::Read, WireShareState::Paused},
      {R"("")", R"("")", true, WireShareRole::Read, WireShareState::Paused},
      {"5", R"("active")", false, {}, {}},
      {R"("write")", "true", false, {}, {}},
      {"null", R"("active")", false, {}, {}},  // required
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " / " + c.state);
    const std::string text = std::string(R"({"account":"a","name":"n","email":"e","role":)") +
                             c.role + R"(,"state":)" + c.state + "}";
    auto read = decodeWire<WireShare>(text);
    // Stops the test on a mismatch, because the value read below exists only after a successful
    // decoding.
    ASSERT_EQ(read.isOk(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(read.value().role, c.wantRole);
    EXPECT_EQ(read.value().state, c.wantState);
  }
}

// Pins the strict path beside the lenient one: for "admin", enumFromRaw gives nothing while
// wireDecode gives Read. Code that has to notice an unknown text needs the strict conversion.
TEST(WireShareRole, StrictConversionAcceptsOnlyTheTwoStrings) {
  EXPECT_EQ(base::enumFromRaw<WireShareRole>("write"), WireShareRole::Write);
  EXPECT_EQ(base::enumFromRaw<WireShareRole>("read"), WireShareRole::Read);
  EXPECT_EQ(base::enumFromRaw<WireShareRole>("admin"), std::nullopt);
  EXPECT_EQ(base::enumFromRaw<WireShareState>("stopped"), std::nullopt);
  EXPECT_EQ(base::rawValue(WireShareState::Paused), "paused");
}

// Other records read the role through the same lenient rule (a session record's `role`).
TEST(WireShareRole, OptionalRoleReadsLenientlyToo) {
  // Decodes a bare value rather than a record, so this shows that the rule belongs to the
  // enumeration's own wireDecode. The unknown "owner" gives a filled optional holding Read, not an
  // empty one.
  auto role = base::decodeValue<std::optional<WireShareRole>>(WireJSON::string("owner"),
                                                              WireCoding::kOptions);
  ASSERT_TRUE(role.isOk());
  EXPECT_EQ(role.value(), WireShareRole::Read);
}

TEST(WireGuest, RoundTripsAndNeedsEveryKey) {
  const WireGuest g{.account = "acct-2", .name = "Lee", .owner = "Park"};
  EXPECT_EQ(encoded(g), R"({"account":"acct-2","name":"Lee","owner":"Park"})");
  EXPECT_EQ(decodeWire<WireGuest>(encoded(g)).value(), g);
  // Lacks "owner", which alone is enough to refuse the record.
  EXPECT_TRUE(decodeWire<WireGuest>(R"({"account":"a","name":"n"})").isError());
}

TEST(WireShareGate, OptionalKeysLeftOutWhenAbsent) {
  // `machine` and `requestedBy` stay unset, and their keys are then missing from the text rather
  // than written as null.
  const WireShareGate gate{.tool = "varnel_run", .summary = "빌드 실행"};
  EXPECT_EQ(encoded(gate), R"({"summary":"빌드 실행","tool":"varnel_run"})");
  const WireShareGate full{
      .tool = "varnel_copy", .machine = "Desk", .summary = "복사", .requestedBy = "Kim"};
  EXPECT_EQ(decodeWire<WireShareGate>(encoded(full)).value(), full);
  EXPECT_TRUE(decodeWire<WireShareGate>(R"({"tool":"t"})").isError());
}

TEST(WireShareResult, SuccessHasNoReasonKey) {
  const WireShareResult result{.session = session(), .email = "kim@example.com", .ok = true};
  // `ok` is true and `reason` unset, so three keys remain, and the session comes out in upper
  // case.
  EXPECT_EQ(encoded(result),
            std::string(R"({"email":"kim@example.com","ok":true,"session":")") + kSession + "\"}");
}

TEST(WireShareResult, ReadsRefusalsAndNeedsTheFirstThreeKeys) {
  auto refused = decodeWire<WireShareResult>(std::string(R"({"session":")") + kSessionLower +
                                             R"(","email":"x","ok":false,"reason":"self"})");
  ASSERT_TRUE(refused.isOk());
  // Equality holds although the text had the lower-case form, because the parsed identifiers are
  // compared and not their spelling.
  EXPECT_EQ(refused.value().session, session());
  EXPECT_EQ(refused.value().reason, std::string(WireShareResult::Reason::self_));

  // The first three texts each lack one required key. The last has all of them but a session that
  // does not parse, which fails the whole record in the same way.
  const char* missing[] = {
      R"({"email":"x","ok":false})",
      R"({"session":"5A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","ok":false})",
      R"({"session":"5A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","email":"x"})",
      R"({"session":"not-a-uuid","email":"x","ok":true})",
  };
  for (const char* text : missing) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeWire<WireShareResult>(text).isError());
  }
}

// These texts are compared as literals because they go over the wire: renaming a constant is
// harmless, changing its text is not. `self_` differs from its text "self" by the underscore.
TEST(WireShareResult, ReasonStrings) {
  using R = WireShareResult::Reason;
  EXPECT_EQ(R::noAccount, "noAccount");
  EXPECT_EQ(R::pending, "pending");
  EXPECT_EQ(R::self_, "self");
  EXPECT_EQ(R::suspended, "suspended");
  EXPECT_EQ(R::limit, "limit");
  EXPECT_EQ(R::unavailable, "unavailable");
}

// Covers the one enumeration member whose key is optional. Null therefore reads like an absent key
// and gives Removed, whereas a null role in WireShare fails; the number 1 still fails as a wrong
// kind.
TEST(WireShareEnded, ReasonOtherThanPausedReadsAsRemoved) {
  struct Case {
    const char* reason;  // JSON text of the member, or nullptr for no member
    bool ok;
    WireShareEnded::Reason want;
  };
  const Case cases[] = {
      {R"("paused")", true, WireShareEnded::Reason::Paused},
      {R"("removed")", true, WireShareEnded::Reason::Removed},
      {R"("expired")", true, WireShareEnded::Reason::Removed},
      {R"("Paused")", true, WireShareEnded::Reason::Removed},
      {nullptr, true, WireShareEnded::Reason::Removed},
      {"null", true, WireShareEnded::Reason::Removed},
      {"1", false, {}},
  };
  for (const Case& c : cases) {
    // The null pointer needs its own text here, since it cannot be turned into a string.
    SCOPED_TRACE(c.reason ? c.reason : "(absent)");
    // The object is left open so that the reason can be added or omitted before the closing brace.
    std::string text = std::string(R"({"session":")") + kSession + "\"";
    if (c.reason) text += std::string(R"(,"reason":)") + c.reason;
    text += "}";
    auto read = decodeWire<WireShareEnded>(text);
    ASSERT_EQ(read.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value().reason, c.want);
    }
  }
}

TEST(WireShareEnded, AlwaysWritesTheReason) {
  // Sets no reason, yet the text contains "removed", the member's initial value. Reading the key
  // as optional does not make it optional in the output.
  EXPECT_EQ(encoded(WireShareEnded{.session = session()}),
            std::string(R"({"reason":"removed","session":")") + kSession + "\"}");
  EXPECT_TRUE(decodeWire<WireShareEnded>(R"({"reason":"paused"})").isError());
}

TEST(WireReceivedShare, RoundTripsAndNeedsOnline) {
  // Uses Paused and not the initial Active, so a state lost on the way would show up as a
  // difference in the round trip.
  const WireReceivedShare share{.id = "share-9",
                                .owner = "Park",
                                .node = "node-1",
                                .machine = "Desk",
                                .session = session(),
                                .title = "빌드 고치기",
                                .role = WireShareRole::Read,
                                .state = WireShareState::Paused,
                                .online = false};
  const std::string text = encoded(share);
  // A required key is written even when its value is false; the removal below also depends on
  // finding it.
  EXPECT_NE(text.find(R"("online":false)"), std::string::npos);
  EXPECT_EQ(decodeWire<WireReceivedShare>(text).value(), share);

  // Takes a complete record as a JSON tree and removes one member, so the missing "online" is the
  // sole reason left for the failure.
  WireJSON withoutOnline = wireEncode(share, WireCoding::kOptions);
  withoutOnline.mutableObject()->erase(
      std::find_if(withoutOnline.mutableObject()->begin(), withoutOnline.mutableObject()->end(),
                   [](const base::WireJSONMember& m) { return m.key == "online"; }));
  auto read = base::decodeValue<WireReceivedShare>(withoutOnline, WireCoding::kOptions);
  ASSERT_TRUE(read.isError());
  // The error's path names the key at fault, which shows that decoding failed over "online" and
  // not over another member.
  EXPECT_EQ(read.error().path, "online");
}

}  // namespace
}  // namespace varnel::wire
