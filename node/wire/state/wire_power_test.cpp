/*
 * Pins the JSON form of WirePower and its nested records from both sides: literal texts are
 * decoded and compared with values, and values are encoded and compared with literal texts. The
 * encoding tests go through one helper, encoded, whose output is also fed back to decodeWire for
 * the round trips. A recurring theme is how lenient reading is: a missing or unknown mode, outcome
 * or step state falls back to a fixed case, while a value of the wrong JSON kind is an error. The
 * tests share no state and can run in any order.
 */
#include "node/wire/state/wire_power.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Outcome = WirePower::SetupResult::Outcome;
using StepState = WirePower::SetupResult::Step::State;

// Encodes a value for use inside a comparison. A failed encoding is recorded without stopping the
// test, and the empty string returned then keeps value() from being called on an error.
template <class T>
std::string encoded(const T& value) {
  auto text = encodeWire(value);
  EXPECT_TRUE(text.isOk());
  return text.isOk() ? text.value() : std::string();
}

TEST(WirePower, EmptyObjectReadsTheDefaults) {
  auto read = decodeWire<WirePower>("{}");
  ASSERT_TRUE(read.isOk());
  const WirePower& power = read.value();
  EXPECT_EQ(power.keepAwake, WirePower::KeepAwake::Working);
  EXPECT_FALSE(power.awakeNow);
  EXPECT_TRUE(power.allowRemote);
  EXPECT_EQ(power.can, WirePower::Abilities::none);
  EXPECT_TRUE(power.lan.empty());
  EXPECT_TRUE(power.checks.empty());
  EXPECT_EQ(power.setup, std::nullopt);
  // Keys come out in alphabetical order. The empty lists are still written as [], while the unset
  // setup leaves no key behind.
  EXPECT_EQ(encoded(power),
            R"({"allowRemote":true,"awakeNow":false,"can":{"restart":false,"shutdown":false,)"
            R"("sleep":false},"checks":[],"keepAwake":"working","lan":[]})");
}

TEST(WirePower, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // A missing key, a null and an unknown text are tolerated for the mode, but a number in its
  // place is not. Leaving out "can" altogether is fine, yet once it is present its three abilities
  // are required, so dropping "restart" fails the whole record. The same holds for a check without
  // its id and a lan entry without "wired".
  const Case cases[] = {
      {"unknown mode is working", R"({"keepAwake":"sometimes"})", true},
      {"mode of the wrong kind", R"({"keepAwake":2})", false},
      {"null mode is absent", R"({"keepAwake":null})", true},
      {"abilities without restart", R"({"can":{"sleep":true,"shutdown":true}})", false},
      {"abilities complete", R"({"can":{"sleep":true,"restart":false,"shutdown":true}})", true},
      {"check without id", R"({"checks":[{"ok":true}]})", false},
      {"check ok of the wrong kind", R"({"checks":[{"id":"wired","ok":"yes"}]})", false},
      {"lan entry incomplete", R"({"lan":[{"mac":"m","ip":"1.2.3.4","prefix":8}]})", false},
      {"awakeNow of the wrong kind", R"({"awakeNow":1})", false},
      {"setup empty", R"({"setup":{}})", true},
      {"setup fixable of the wrong kind", R"({"setup":{"fixable":"wol-nic"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WirePower>(c.json).isOk(), c.ok);
  }
  // The table above checks success alone, so the value behind it is checked here: the unknown
  // "sometimes" becomes Working, while the known "off" does not fall into that default.
  EXPECT_EQ(decodeWire<WirePower>(R"({"keepAwake":"sometimes"})").value().keepAwake,
            WirePower::KeepAwake::Working);
  EXPECT_EQ(decodeWire<WirePower>(R"({"keepAwake":"off"})").value().keepAwake,
            WirePower::KeepAwake::Off);
}

TEST(WirePower, FullRecordRoundTrips) {
  // keepAwake, awakeNow, allowRemote and lockOnStart are set to something other than their
  // defaults. If one of their keys were lost on the way, the default would come back and the
  // equality below would fail. The three checks cover ok as true, as false with a note, and as
  // undetermined.
  const WirePower power{
      .keepAwake = WirePower::KeepAwake::Always,
      .awakeNow = true,
      .allowRemote = false,
      .can = {.sleep = true, .restart = true, .shutdown = false},
      .lan = {{.mac = "aa:bb:cc:dd:ee:ff", .ip = "192.168.0.7", .prefix = 24, .wired = true}},
      .checks = {{.id = std::string(WirePower::Check::wolNIC), .ok = true},
                 {.id = std::string(WirePower::Check::fastStartup),
                  .ok = false,
                  .note = "빠른 시작이 켜져 있어요"},
                 {.id = std::string(WirePower::Check::autoLogin)}},
      .setup =
          WirePower::Setup{.fixable = {"wol-nic", "fast-startup"},
                           .running = true,
                           .autoLogin = WirePower::AutoLogin{.on = true,
                                                             .account = "kim",
                                                             .blocked = "회사 정책으로 막혀 있어요",
                                                             .lockOnStart = false}}};
  EXPECT_EQ(decodeWire<WirePower>(encoded(power)).value(), power);
}

TEST(WirePowerCheck, UndeterminedHasNoOkKey) {
  auto read = decodeWire<WirePower::Check>(R"({"id":"wired","ok":null})");
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read.value().ok, std::nullopt);
  // The round trip does not restore the input text: null is read as no value, and no value is
  // written by leaving the key out.
  EXPECT_EQ(encoded(read.value()), R"({"id":"wired"})");
}

TEST(WirePowerCheck, Identifiers) {
  using C = WirePower::Check;
  // These texts travel as the id of a check, so changing a constant changes the wire format and
  // not just a name in the code.
  EXPECT_EQ(C::wolNIC, "wol-nic");
  EXPECT_EQ(C::fastStartup, "fast-startup");
  EXPECT_EQ(C::autoLogin, "auto-login");
  EXPECT_EQ(C::wired, "wired");
  EXPECT_EQ(C::macWOMP, "mac-womp");
  EXPECT_EQ(C::fileVault, "filevault");
}

TEST(WirePowerAutoLogin, EmptyObjectIsOffAndLocksOnStart) {
  auto read = decodeWire<WirePower::AutoLogin>("{}");
  ASSERT_TRUE(read.isOk());
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(read.value(),
            (WirePower::AutoLogin{.on = false, .account = "", .blocked = {}, .lockOnStart = true}));
  // The empty account is still written, whereas blocked, which has no value, is left out.
  EXPECT_EQ(encoded(read.value()), R"({"account":"","lockOnStart":true,"on":false})");
}

TEST(WirePowerSetupResult, UnknownOrMissingOutcomesAndStatesAreFailures) {
  struct Case {
    const char* json;
    bool ok;
    Outcome outcome;
  };
  // An absent or unrecognised outcome counts as Failed, so a reader does not take it for a
  // success. The wrong JSON kind and a step without an id are errors instead, the latter even
  // beside a valid "done". The outcome in the two failing rows is a filler that is not compared.
  const Case cases[] = {
      {"{}", true, Outcome::Failed},
      {R"({"outcome":"done"})", true, Outcome::Done},
      {R"({"outcome":"canceled"})", true, Outcome::Canceled},
      {R"({"outcome":"cancelled"})", true, Outcome::Failed},  // one l only
      {R"({"outcome":"partial","steps":[{"id":"wol-nic"}]})", true, Outcome::Partial},
      {R"({"outcome":true})", false, {}},
      {R"({"outcome":"done","steps":[{"state":"changed"}]})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = decodeWire<WirePower::SetupResult>(c.json);
    // This has to stop the test on a mismatch, because the value read below exists only after a
    // successful decode.
    ASSERT_EQ(read.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value().outcome, c.outcome);
    }
  }
  // A step state follows the same rule as the outcome: the unknown "odd" and the missing key both
  // give Failed.
  auto step = decodeWire<WirePower::SetupResult::Step>(R"({"id":"auto-login","state":"odd"})");
  EXPECT_EQ(step.value().state, StepState::Failed);
  step = decodeWire<WirePower::SetupResult::Step>(R"({"id":"auto-login"})");
  EXPECT_EQ(step.value().state, StepState::Failed);
}

TEST(WirePowerSetupResult, WritesStepsInRunOrder) {
  const WirePower::SetupResult result{
      .outcome = Outcome::Partial,
      .steps = {{.id = "wol-nic", .state = StepState::Changed},
                {.id = "fast-startup", .state = StepState::Unchanged, .note = "이미 꺼져 있어요"}},
      .message = "일부만 바꿨어요"};
  // Alphabetical order applies to the keys of an object, not to the list: "wol-nic" stays ahead of
  // "fast-startup". The first step has no note and therefore no "note" key.
  EXPECT_EQ(encoded(result),
            R"({"message":"일부만 바꿨어요","outcome":"partial","steps":[{"id":"wol-nic",)"
            R"("state":"changed"},{"id":"fast-startup","note":"이미 꺼져 있어요",)"
            R"("state":"unchanged"}]})");
  EXPECT_EQ(decodeWire<WirePower::SetupResult>(encoded(result)).value(), result);
}

// The node settings file reads a mode on its own, strictly.
TEST(WirePowerKeepAwake, StandaloneReadingIsStrict) {
  using K = WirePower::KeepAwake;
  EXPECT_EQ(decodeWire<K>(R"("always")").value(), K::Always);
  // The same text is accepted as Working inside a WirePower record. That fallback does not apply
  // when the mode is decoded by itself.
  EXPECT_TRUE(decodeWire<K>(R"("sometimes")").isError());
  EXPECT_EQ(encoded(K::Off), R"("off")");
  // Matching is case-sensitive, so the spelling of the C++ case name finds nothing.
  EXPECT_EQ(base::enumFromRaw<K>("Working"), std::nullopt);
  std::vector<std::string_view> order;
  // The argument picks the overload by its type.
  for (const auto& name : enumNames(K{})) order.push_back(name.raw);
  EXPECT_EQ(order, (std::vector<std::string_view>{"off", "working", "always"}));
  EXPECT_EQ(base::enumFromRaw<Outcome>("partial"), Outcome::Partial);
  EXPECT_EQ(base::enumFromRaw<StepState>("skipped"), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
