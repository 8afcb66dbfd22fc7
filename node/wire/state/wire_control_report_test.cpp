#include "node/wire/state/wire_control_report.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// One line as the network helper writes it for a PC reached from outside.
constexpr const char* kAvailable =
    R"({"verdict":"available","reasons":["외부에서 이 PC에 연결했어요."],"advice":null,)"
    R"("publicIPv4":"203.0.113.7","localIPv4s":["192.168.0.10"],"gateway":"192.168.0.1",)"
    R"("mappingVariesByDestination":false,)"
    R"("tcp":{"method":"upnp","ok":true,"externalIP":"203.0.113.7","externalPort":41234},)"
    R"("udp":{"ok":false,"error":"upnp: 거부됨; natpmp: 응답 없음"},)"
    R"("selfConnect":{"tried":true,"ok":true},"localTCPPort":41234,"steps":["STUN 확인"],)"
    R"("helperVersion":"2"})";

TEST(WireControlReport, ReadsTheHelpersLine) {
  const auto decoded = decodeWire<WireControlReport>(kAvailable);
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  const WireControlReport& report = decoded.value();
  EXPECT_EQ(report.verdict, ControlVerdict::available);
  EXPECT_EQ(report.advice, std::nullopt);
  EXPECT_EQ(report.probeURL, std::nullopt);
  EXPECT_EQ(report.tcp.externalPort, 41234);
  EXPECT_EQ(report.udp.externalPort, std::nullopt);
  EXPECT_EQ(report.udp.method, std::nullopt);
  EXPECT_EQ(report.selfConnect, (WireControlReport::SelfConnect{.tried = true, .ok = true}));
  // Written again: the null advice and the unknown key are gone, the rest survives.
  const std::string written = MUST(encodeWire(report));
  EXPECT_EQ(written.find("advice"), std::string::npos);
  EXPECT_EQ(written.find("helperVersion"), std::string::npos);
  EXPECT_EQ(decodeWire<WireControlReport>(written).value(), report);
}

TEST(WireControlReport, Reading) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // JSON text; nullptr removes the key
    bool ok;
  };
  const Case cases[] = {
      {"reasons missing", "reasons", nullptr, false},
      {"reasons null", "reasons", "null", false},
      {"reasons of numbers", "reasons", "[1]", false},
      {"verdict missing", "verdict", nullptr, false},
      {"tcp missing", "tcp", nullptr, false},
      {"selfConnect without ok", "selfConnect", R"({"tried":false})", false},
      {"mapping without ok", "udp", R"({"method":"upnp"})", false},
      {"port as a string", "localTCPPort", R"("41234")", false},
      {"port zero is present", "localTCPPort", "0", true},
      {"steps null", "steps", "null", true},
      {"mapping flag missing", "mappingVariesByDestination", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::WireJSON object = MUST(base::WireJSON::parse(kAvailable));
    auto& members = *object.mutableObject();
    std::erase_if(members, [&](const base::WireJSONMember& m) { return m.key == c.key; });
    if (c.value) object.set(c.key, MUST(base::WireJSON::parse(c.value)));
    const auto decoded = base::decodeValue<WireControlReport>(object, WireCoding::kOptions);
    EXPECT_EQ(decoded.isOk(), c.ok);
    if (decoded.isOk() && std::string_view(c.key) == "localTCPPort") {
      EXPECT_EQ(decoded.value().localTCPPort, 0);
    }
  }
}

TEST(WireControlCheck, Writing) {
  EXPECT_EQ(MUST(encodeWire(WireControlCheck{.running = true})),
            R"({"keeping":false,"running":true})");
  const WireControlCheck kept{
      .keeping = true,
      .report = WireControlReport{.verdict = std::string(ControlVerdict::needsConfirmation),
                                  .reasons = {"확인이 필요해요"},
                                  .probeURL = "http://203.0.113.7:41234/varnel-probe"},
      .error = "결과를 읽지 못했어요"};
  const std::string written = MUST(encodeWire(kept));
  EXPECT_NE(written.find(R"("probeURL":"http://203.0.113.7:41234/varnel-probe")"),
            std::string::npos);
  EXPECT_EQ(decodeWire<WireControlCheck>(written).value(), kept);
  EXPECT_TRUE(decodeWire<WireControlCheck>(R"({"running":false})").isError());
}

}  // namespace
}  // namespace varnel::wire
