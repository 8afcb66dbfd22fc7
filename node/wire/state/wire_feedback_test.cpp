#include "node/wire/state/wire_feedback.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(WireFeedback, RequiredKeysOnly) {
  constexpr const char* kText =
      R"({"body":"화면이 가끔 멈춰요","kind":"bug","platform":"web","request":"f-1"})";
  const WireFeedback feedback = decodeWire<WireFeedback>(kText).value();
  EXPECT_EQ(feedback.appVersion, std::nullopt);
  EXPECT_EQ(feedback.os, std::nullopt);
  EXPECT_EQ(MUST(encodeWire(feedback)), kText);
}

TEST(WireFeedback, ReadingFailures) {
  for (const char* text : {R"({"body":"b","kind":"k","request":"r"})",
                           R"({"body":"b","kind":"k","platform":null,"request":"r"})",
                           R"({"body":1,"kind":"k","platform":"p","request":"r"})",
                           R"({"body":"b","kind":"k","platform":"p","request":"r","os":false})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeWire<WireFeedback>(text).isError());
  }
}

TEST(WireFeedback, EveryFieldCounts) {
  const WireFeedback a{.request = "1",
                       .kind = "idea",
                       .body = "",
                       .platform = "desktop",
                       .appVersion = "2.3.0",
                       .os = "Windows 11"};
  WireFeedback b = a;
  b.request = "2";
  EXPECT_NE(a, b);
  EXPECT_EQ(decodeWire<WireFeedback>(MUST(encodeWire(a))).value(), a);
}

TEST(WireFeedback, SentLogLine) {
  struct Case {
    bool accepted;
    std::optional<std::string> code;
    const char* line;
  };
  const Case cases[] = {
      {true, std::nullopt, "의견을 보냈어요: ok"},
      {false, "rate_limited", "의견을 보냈어요: rate_limited"},
      {false, std::nullopt, "의견을 보냈어요: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(WireFeedback::sentLogLine(c.accepted, c.code), c.line);
  }
}

}  // namespace
}  // namespace varnel::wire
