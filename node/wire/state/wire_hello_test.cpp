#include "node/wire/state/wire_hello.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

WireHello hello() {
  return WireHello{
      .nodeID = *base::Uuid::parse("12345678-9ABC-DEF0-1234-56789ABCDEF0"),
      .name = "작업실 PC",
      .os = "Linux",
      .version = "1.30.0",
      .protocolVersion = 1,
      .home = "/home/me",
      .roots = {"/home/me", "/srv"},
      .models = {{.value = "opus", .title = "Opus", .detail = "가장 똑똑함", .command = "/model opus"}},
      .permissionModes = {{.value = "default", .title = "기본"}},
      .efforts = {{.value = "high", .title = "높음", .command = "/effort high"}},
  };
}

TEST(WireHello, ChoiceWithoutOptionalsHasTwoKeys) {
  EXPECT_EQ(MUST(encodeWire(WireChoice{.value = "default", .title = "기본"})),
            R"({"title":"기본","value":"default"})");
}

TEST(WireHello, FlagsAreWrittenOnlyWhenPresent) {
  WireHello local = hello();
  local.onThisPC = true;
  const std::string text = MUST(encodeWire(local));
  EXPECT_NE(text.find(R"("onThisPC":true)"), std::string::npos);
  EXPECT_EQ(text.find("viaPeer"), std::string::npos);
  EXPECT_EQ(text.find("features"), std::string::npos);
  EXPECT_EQ(text.find("guest"), std::string::npos);
  EXPECT_NE(text.find(R"("nodeID":"12345678-9ABC-DEF0-1234-56789ABCDEF0")"), std::string::npos);
  EXPECT_EQ(decodeWire<WireHello>(text).value(), local);
}

TEST(WireHello, RoundTripsEveryField) {
  WireHello full = hello();
  full.features = std::vector<std::string>{"shells", "thoughtSegments"};
  full.viaPeer = true;
  full.onThisPC = true;
  full.terminalFont = WireTerminalFont{.family = "D2Coding", .source = "Windows Terminal"};
  full.modelCatalog = std::vector<WireModel>{{.id = "opus", .title = "Opus", .group = "latest"}};
  full.guest = WireGuest{.account = "a1", .name = "민지", .owner = "지훈"};
  const auto decoded = decodeWire<WireHello>(MUST(encodeWire(full)));
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), full);
}

TEST(WireHello, Supports) {
  WireHello without = hello();
  EXPECT_FALSE(without.supports(WireFeature::thoughtSegments));
  WireHello empty = hello();
  empty.features = std::vector<std::string>{};
  EXPECT_FALSE(empty.supports(WireFeature::thoughtSegments));
  WireHello listed = hello();
  listed.features = std::vector<std::string>{"shells", "thoughtSegments"};
  EXPECT_TRUE(listed.supports("thoughtSegments"));
  EXPECT_FALSE(listed.supports("ThoughtSegments"));
  EXPECT_FALSE(listed.supports("thought"));
}

TEST(WireHello, RequiredAndOptionalMembers) {
  struct Case {
    const char* key;
    bool ok;
  };
  const Case cases[] = {
      {"nodeID", false},   {"name", false},         {"os", false},
      {"version", false},  {"protocolVersion", false}, {"home", false},
      {"roots", false},    {"models", false},       {"permissionModes", false},
      {"efforts", false},  {"guest", true},         {"terminalFont", true},
      {"modelCatalog", true}, {"features", true},
  };
  WireHello full = hello();
  full.features = std::vector<std::string>{};
  full.terminalFont = WireTerminalFont{};
  full.modelCatalog = std::vector<WireModel>{};
  full.guest = WireGuest{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    base::WireJSON object = wireEncode(full, WireCoding::kOptions);
    ASSERT_NE(object[c.key], nullptr);
    std::erase_if(*object.mutableObject(),
                  [&](const base::WireJSONMember& m) { return m.key == c.key; });
    EXPECT_EQ(base::decodeValue<WireHello>(object, WireCoding::kOptions).isOk(), c.ok);
  }
}

TEST(WireHello, LowerCaseNodeIdReadsEqual) {
  base::WireJSON object = wireEncode(hello(), WireCoding::kOptions);
  object.set("nodeID", base::WireJSON::string("12345678-9abc-def0-1234-56789abcdef0"));
  EXPECT_EQ(base::decodeValue<WireHello>(object, WireCoding::kOptions).value(), hello());
}

TEST(WireHello, RootOrderMatters) {
  WireHello swapped = hello();
  std::swap(swapped.roots[0], swapped.roots[1]);
  EXPECT_NE(swapped, hello());
}

}  // namespace
}  // namespace varnel::wire
