#include "node/wire/net/wire_net.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Account = WireNet::Account;

WireNet joined() {
  return {
      .phase = WireNet::Phase::Joined,
      .message = "연결됐어요",
      .name = "laptop",
      .id = "nodekey:self",
      .control = WireNet::Control{.url = "https://203.0.113.5:8443",
                                  .running = true,
                                  .scope = WireNet::Scope::Internet,
                                  .localURL = "http://192.168.1.10:8443",
                                  .mapped = true,
                                  .loopback = false,
                                  .previousURL = "https://198.51.100.7:8443"},
      .controlLink = WireNet::ControlLink{.online = false,
                                          .offlineFor = 42,
                                          .resumedAt = "2026-12-28T10:00:00Z",
                                          .slept = 600},
      .machines = {{.id = "nodekey:a",
                    .name = "Office-PC",
                    .hostname = "office-pc",
                    .os = "windows",
                    .online = false,
                    .direct = false,
                    .relay = "tok",
                    .wake = WireNetWake{.lan = {{.mac = "aa:bb:cc:dd:ee:01",
                                                 .ip = "192.168.1.20",
                                                 .prefix = 24,
                                                 .wired = true}},
                                        .seen = "2026-03-01T09:00:00Z"},
                    .wakeVia = std::vector<std::string>{}},
                   {.id = "nodekey:b", .name = "NAS", .os = "", .online = true, .direct = true}},
      .web = WireNet::Web{.key = "relaykey",
                          .enabled = true,
                          .status = WireNet::Web::Status::Online,
                          .message = "ok"},
      .account = Account{.email = "me@example.com", .remembered = true, .remote = false}};
}

TEST(WireNet, OffWritesOnlyMachinesAndPhase) {
  EXPECT_EQ(MUST(encodeWire(WireNet::off())), R"({"machines":[],"phase":"off"})");
  EXPECT_EQ(decodeWire<WireNet>(R"({"machines":[],"phase":"off"})").value(), WireNet::off());
}

TEST(WireNet, ControlBeforeReadyHasNoReportedFields) {
  WireNet view = WireNet::off();
  view.phase = WireNet::Phase::Starting;
  view.control = WireNet::Control{.url = "https://ctl.example:8443", .running = false};
  EXPECT_EQ(MUST(encodeWire(view)),
            R"({"control":{"running":false,"scope":"local","url":"https://ctl.example:8443"},)"
            R"("machines":[],"phase":"starting"})");
}

TEST(WireNet, ControlLinkWritesOnlyWhatItHolds) {
  WireNet view = WireNet::off();
  view.phase = WireNet::Phase::Joined;
  view.controlLink = WireNet::ControlLink{.online = true};
  EXPECT_EQ(MUST(encodeWire(view)), R"({"controlLink":{"online":true},"machines":[],"phase":"joined"})");
  view.controlLink = WireNet::ControlLink{.online = false, .offlineFor = 7};
  EXPECT_EQ(MUST(encodeWire(view)),
            R"({"controlLink":{"offlineFor":7,"online":false},"machines":[],"phase":"joined"})");
  EXPECT_EQ(decodeWire<WireNet>(MUST(encodeWire(view))).value(), view);
  EXPECT_TRUE(decodeWire<WireNet>(R"({"controlLink":{"offlineFor":7},"machines":[],"phase":"joined"})")
                  .isError());
}

TEST(WireNet, FullViewRoundTrips) {
  const WireNet view = joined();
  const std::string text = MUST(encodeWire(view));
  EXPECT_NE(text.find(R"("wakeVia":[])"), std::string::npos);
  EXPECT_EQ(decodeWire<WireNet>(text).value(), view);
  // The admin routes use the default options; the view holds no dates, so only the
  // writer's settings differ.
  EXPECT_EQ(base::decodeValue<WireNet>(wireEncode(view, {}), {}).value(), view);
}

TEST(WireNet, ReadingFailures) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"unknown phase", R"({"machines":[],"phase":"joining"})", false},
      {"machine without os",
       R"({"machines":[{"id":"a","name":"A","online":true,"direct":false}],"phase":"joined"})",
       false},
      {"web without enabled", R"({"machines":[],"phase":"off","web":{"key":"k"}})", false},
      {"unknown web status",
       R"({"machines":[],"phase":"off","web":{"enabled":true,"status":"up"}})", false},
      {"unknown scope",
       R"({"machines":[],"phase":"off","control":{"url":"u","running":true,"scope":"lan"}})",
       false},
      {"no machines", R"({"phase":"off"})", false},
      {"unknown keys", R"({"machines":[],"phase":"off","extra":{"a":1},"name":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireNet>(c.text).isOk(), c.ok);
  }
}

TEST(WireNet, MachineName) {
  WireNet view = WireNet::off();
  EXPECT_EQ(view.machineName("a"), std::nullopt);
  view.machines = {{.id = "a", .name = "First"},
                   {.id = "b", .name = "Other"},
                   {.id = "a", .name = "Second"},
                   {.id = "caf\u00E9", .name = "Cafe"}};
  EXPECT_EQ(view.machineName("a"), "First");
  EXPECT_EQ(view.machineName("b"), "Other");
  EXPECT_EQ(view.machineName("A"), std::nullopt);
  EXPECT_EQ(view.machineName("cafe\u0301"), "Cafe");  // canonically equivalent
  EXPECT_EQ(view.machineName("c"), std::nullopt);
}

TEST(WireNetAccount, IsEmail) {
  struct Case {
    const char* name;
    std::string text;
    bool email;
  };
  const Case cases[] = {
      {"short", "a@b", true},
      {"lone at", "@", true},
      {"several at and no dot", "a@@b@", true},
      {"non-ASCII letters", "사용자@예시.한국", true},
      {"empty", "", false},
      {"no at", "user.example.com", false},
      {"space", "a b@c", false},
      {"tab", "a@b\tc", false},
      {"line feed", "a@b\n", false},
      {"next line", "a@b\u0085", false},
      {"no-break space", "a@\u00A0b", false},
      {"zero-width joiner", "a\u200D@b", false},
      {"line separator", "a@b\u2028", false},
      {"254 characters", std::string(252, 'a') + "@b", true},
      {"255 characters", std::string(253, 'a') + "@b", false},
      {"254 characters of two scalars each",
       [] {
         std::string s;
         for (int i = 0; i < 252; ++i) s += "e\u0301";
         return s + "@b";
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Account::isEmail(c.text), c.email);
  }
}

TEST(WireNetAccount, IsNetworkName) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"all allowed kinds", "home-net_2.lan", true},
      {"one character", "a", true},
      {"63", std::string(63, 'x'), true},
      {"64", std::string(64, 'x'), false},
      {"empty", "", false},
      {"capital", "Home", false},
      {"Korean", "우리집", false},
      {"space", "home net", false},
      {"at", "me@home", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Account::isNetworkName(c.text), c.ok);
  }
}

TEST(WireNetAccount, UserIsInNetwork) {
  struct Case {
    const char* user;
    const char* network;
    bool in;
  };
  const Case cases[] = {
      {"home", "home", true},
      {"home@laptop", "home", true},
      {"home@", "home", true},
      {"homer", "home", false},
      {"homer@laptop", "home", false},
      {"Home@laptop", "home", false},
      {"laptop@home", "home", false},
      {"", "", false},
      {"home", "", false},
      {"caf\u00E9@pc", "cafe\u0301", true},
      {"home@\u0301pc", "home", false},  // the "@" carries a mark: another character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " in " + c.network);
    EXPECT_EQ(Account::user(c.user, c.network), c.in);
  }
}

}  // namespace
}  // namespace varnel::wire
