/*
 * Checks that a polish answer writes only the outcome it holds, reads strictly by type, and keeps
 * its failure codes spelled as they are.
 */
#include "node/wire/session/wire_prompt_polished.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(WirePromptPolished, WritesOnlyThePresentOutcome) {
  const WirePromptPolished success{.request = "q1", .text = "테스트를 고쳐 줘"};
  // Exact text shows that the absent `failure` leaves no key behind.
  EXPECT_EQ(encodeWire(success).value(), R"({"request":"q1","text":"테스트를 고쳐 줘"})");
  const WirePromptPolished failure{.request = "q2",
                                   .failure = std::string(WirePromptPolished::Failure::timeout)};
  EXPECT_EQ(encodeWire(failure).value(), R"({"failure":"timeout","request":"q2"})");
  EXPECT_EQ(decodeWire<WirePromptPolished>(encodeWire(success).value()).value(), success);
  EXPECT_EQ(decodeWire<WirePromptPolished>(encodeWire(failure).value()).value(), failure);
}

TEST(WirePromptPolished, Reading) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The accepted rows show that an outcome may be missing or null and that unknown keys pass. The
  // refused rows lack `request` or give a key the wrong JSON type; a wrong type fails even for an
  // optional key, where null would not.
  const Case cases[] = {
      {R"({"request":"q"})", true},
      {R"({"request":"q","text":null,"failure":null,"other":5})", true},
      {R"({"text":"t"})", false},
      {R"({"request":7})", false},
      {R"({"request":"q","text":1})", false},
      {R"({"request":"q","failure":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeWire<WirePromptPolished>(c.json).isOk(), c.ok);
  }
  EXPECT_EQ(decodeWire<WirePromptPolished>(R"({"request":"q"})").value(),
            WirePromptPolished{.request = "q"});
}

TEST(WirePromptPolished, FailureCodes) {
  using F = WirePromptPolished::Failure;
  // The codes are sent as plain strings in `failure`, so a changed spelling would alter the
  // message without any decoding error.
  EXPECT_EQ(F::failed, "failed");
  EXPECT_EQ(F::timeout, "timeout");
  EXPECT_EQ(F::rejected, "rejected");
  EXPECT_EQ(F::unavailable, "unavailable");
}

}  // namespace
}  // namespace varnel::wire
