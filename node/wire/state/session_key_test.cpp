/*
 * Checks the key builders, normalized() and the two list queries with one UUID in upper and lower
 * case, so that only spelling and prefix vary. The queries run on states from stateWith(), which
 * sets just the two lists beyond the node's identity.
 */
#include "node/wire/state/session_key.h"

#include <gtest/gtest.h>

#include "node/wire/state/wire_state.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

constexpr const char* kUpper = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";
constexpr const char* kLower = "1f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8";
// Parsed before any test runs; the dereference needs kUpper to be a valid UUID.
const base::Uuid kId = *base::Uuid::parse(kUpper);

TEST(SessionKey, BuildsBothForms) {
  EXPECT_EQ(SessionKey::session(kId), kUpper);
  EXPECT_EQ(SessionKey::external(kId), std::string("ext:") + kUpper);
}

TEST(SessionKey, Normalized) {
  const std::string upper = kUpper;
  const std::string lower = kLower;
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> normalized;
  };
  // The no-break and ideographic spaces show that trimming is not limited to ASCII white space,
  // and the braces that only the bare UUID is accepted.
  const Case cases[] = {
      {"canonical own key", upper, upper},
      {"lower case", lower, upper},
      {"spaces and line breaks around", " \t" + lower + "\r\n", upper},
      {"no-break and ideographic spaces around", "\u00A0" + lower + "\u3000", upper},
      {"outside key", "ext:" + lower, "ext:" + upper},
      {"outside key with spaces around", "  ext:" + lower + "\n", "ext:" + upper},
      {"nothing trimmed after the prefix", "ext: " + lower, std::nullopt},
      {"prefix is case-sensitive", "EXT:" + upper, std::nullopt},
      {"prefix alone", "ext:", std::nullopt},
      {"braces", "{" + upper + "}", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n ", std::nullopt},
      {"inner space", upper.substr(0, 8) + " " + upper.substr(8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionKey::normalized(c.key), c.normalized);
  }
}

// Either list may be std::nullopt, which is an absent list and not an empty one.
WireState stateWith(std::optional<std::vector<std::string>> hidden,
                    std::optional<std::vector<std::string>> muted) {
  WireState state{.nodeID = kId, .nodeName = "PC", .os = "Linux"};
  state.hidden = std::move(hidden);
  state.muted = std::move(muted);
  return state;
}

TEST(SessionKey, HiddenAndMutedCompareNormalisedForms) {
  const std::string upper = kUpper;
  const std::string lower = kLower;
  // The same UUID is hidden as an outside key and muted as an own key, so a query that read the
  // wrong list or ignored the prefix would give a wrong answer.
  const WireState state = stateWith(std::vector<std::string>{"garbage", "ext:" + upper},
                                    std::vector<std::string>{" " + lower + "\n"});
  struct Case {
    const char* name;
    std::string key;
    bool hidden;
    bool muted;
  };
  // The text "garbage" stands in the hidden list letter for letter and is still not hidden, since
  // it does not normalise.
  const Case cases[] = {
      {"outside key, lower case with spaces", "  ext:" + lower + " ", true, false},
      {"own key of the same UUID is another key", upper, false, true},
      {"own key, lower case", lower, false, true},
      {"key that does not normalise", "garbage", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionKey::isHidden(c.key, &state), c.hidden);
    EXPECT_EQ(SessionKey::isMuted(c.key, &state), c.muted);
  }
}

TEST(SessionKey, AbsentStateOrListHoldsNothing) {
  EXPECT_FALSE(SessionKey::isMuted(kUpper, nullptr));
  EXPECT_FALSE(SessionKey::isHidden(kUpper, nullptr));
  // Unlike nullptr, a state without lists gets as far as listHolds(), which returns false at its
  // first test.
  const WireState none = stateWith(std::nullopt, std::nullopt);
  EXPECT_FALSE(SessionKey::isHidden(kUpper, &none));
  EXPECT_FALSE(SessionKey::isMuted(kUpper, &none));
}

}  // namespace
}  // namespace varnel::wire
