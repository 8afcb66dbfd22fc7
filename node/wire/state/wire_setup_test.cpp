/*
 * Checks the raw texts of the setup enumerations, the JSON form of the readiness, onboarding and
 * access records, and the choice of pending onboarding steps. Enumerations are tested both as
 * whole ordered lists and as single decoded texts, where near misses must fail. Records are
 * compared with exact JSON and then decoded again, and table-driven cases cover the readiness
 * fallback and pendingFor. The tests keep no shared state.
 */
#include "node/wire/state/wire_setup.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using ReadinessState = WireScreenReadiness::State;
using Step = WireOnboarding::Step;
using Texts = std::vector<std::string>;

// Collects the raw texts of an enumeration in the order allCases gives, as owned strings, so one
// comparison catches a renamed, missing, added or reordered case.
template <class E>
Texts rawTexts() {
  Texts texts;
  for (E value : allCases<E>()) texts.emplace_back(base::rawValue(value));
  return texts;
}

TEST(WireSetup, RawValuesInDeclarationOrder) {
  EXPECT_EQ(rawTexts<WireSetupAction>(),
            (Texts{"install", "login", "loginConsole", "logout", "recheck"}));
  EXPECT_EQ(rawTexts<WireInputSourceAction>(), (Texts{"next"}));
  EXPECT_EQ(rawTexts<WireScreenPermission>(), (Texts{"screenRecording", "accessibility"}));
  EXPECT_EQ(rawTexts<Step>(),
            (Texts{"account", "claude", "access", "remote", "awake", "advanced"}));
  EXPECT_EQ(rawTexts<ReadinessState>(),
            (Texts{"ready", "needsPermission", "helperMissing", "locked"}));
}

TEST(WireSetup, EnumerationsMatchExactly) {
  // Reduces a decode to whether it succeeded, which is enough here because the rows differ in
  // acceptance and not in the value read.
  const auto decodes = [](const char* text) {
    return base::decodeJson<WireSetupAction>(text, WireCoding::kOptions).isOk();
  };
  EXPECT_TRUE(decodes(R"("loginConsole")"));
  EXPECT_FALSE(decodes(R"("Login")"));
  // Surrounding space is not trimmed before matching.
  EXPECT_FALSE(decodes(R"("login ")"));
  // A number is not taken as a position, although Login has the underlying value 1.
  EXPECT_FALSE(decodes("1"));
  EXPECT_EQ(base::enumFromRaw<WireScreenPermission>("ScreenRecording"), std::nullopt);
  EXPECT_EQ(base::enumFromRaw<WireInputSourceAction>("next"), WireInputSourceAction::Next);
  EXPECT_FALSE(
      base::decodeJson<WireInputSourceAction>(R"("previous")", WireCoding::kOptions).isOk());
  // A step decoded as the enumeration is strict, unlike the names in WireOnboarding::pending,
  // which are plain texts and keep unknown entries.
  EXPECT_FALSE(base::decodeJson<Step>(R"("welcome")", WireCoding::kOptions).isOk());
}

TEST(WireScreenReadiness, UnknownStateReadsAsHelperMissing) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    ReadinessState state;
  };
  // "Ready" in the wrong case is just another unknown text and gives HelperMissing, not Ready. A
  // number or a missing key is an error, and the state given in those two rows is not compared.
  const Case cases[] = {
      {"known", R"({"state":"locked"})", true, ReadinessState::Locked},
      {"unknown text", R"({"state":"sleeping"})", true, ReadinessState::HelperMissing},
      {"other case", R"({"state":"Ready"})", true, ReadinessState::HelperMissing},
      {"not a string", R"({"state":2})", false, ReadinessState::HelperMissing},
      {"missing", R"({})", false, ReadinessState::HelperMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireScreenReadiness>(c.text);
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      // Comparing the whole record also proves that the optional fields stay unset when their keys
      // are absent.
      EXPECT_EQ(decoded.value(), (WireScreenReadiness{.state = c.state}));
    }
  }
}

TEST(WireScreenReadiness, RoundTripsAndServes) {
  const WireScreenReadiness readiness{.state = ReadinessState::NeedsPermission,
                                      .screenRecording = false,
                                      .accessibility = true,
                                      .app = "Varnel",
                                      .locked = false};
  // An optional that holds false is written as false; leaving the key out is reserved for a value
  // that is not known.
  EXPECT_EQ(MUST(encodeWire(readiness)),
            R"({"accessibility":true,"app":"Varnel","locked":false,"screenRecording":false,)"
            R"("state":"needsPermission"})");
  EXPECT_EQ(decodeWire<WireScreenReadiness>(MUST(encodeWire(readiness))).value(), readiness);

  // A locked screen still counts as servable. The permission fields are left unset here because
  // the state alone decides.
  const std::pair<ReadinessState, bool> serves[] = {{ReadinessState::Ready, true},
                                                    {ReadinessState::Locked, true},
                                                    {ReadinessState::NeedsPermission, false},
                                                    {ReadinessState::HelperMissing, false}};
  for (const auto& [state, canServe] : serves) {
    SCOPED_TRACE(base::rawValue(state));
    EXPECT_EQ(WireScreenReadiness{.state = state}.canServe(), canServe);
  }
}

TEST(WireOnboarding, Coding) {
  EXPECT_EQ(MUST(encodeWire(WireOnboarding{.version = 1})), R"({"pending":[],"version":1})");
  // An absent "pending" is an error and is not read as an empty list, which is why the empty list
  // above is written out.
  EXPECT_TRUE(decodeWire<WireOnboarding>(R"({"version":1})").isError());
  // Names this build does not know are kept.
  const auto decoded = decodeWire<WireOnboarding>(R"({"version":2,"pending":["later","claude"]})");
  // The order received is kept too: "later" stays first, and nothing is sorted into step order. A
  // version other than 1 is accepted.
  EXPECT_EQ(decoded.value(), (WireOnboarding{.version = 2, .pending = {"later", "claude"}}));
}

TEST(WireOnboarding, PendingFor) {
  struct Case {
    const char* name;
    WireOnboarding::Progress progress;
    Texts pending;
  };
  // In the row with completed = {"account", "claude", "awake"}, claude and awake drop out, account
  // stays because nobody is signed in, and access is absent because it is not offered. That leaves
  // account, remote and advanced. The row that ends with an empty list gives its completed names
  // out of step order on purpose, since their order must not matter.
  const Case cases[] = {
      {"fresh node without access step", {}, {"account", "claude", "remote", "awake", "advanced"}},
      {"access offered",
       {.offersAccess = true},
       {"account", "claude", "access", "remote", "awake", "advanced"}},
      {"account signed in", {.accountSignedIn = true}, {"claude", "remote", "awake", "advanced"}},
      {"completing account does not count without a sign-in",
       {.completed = {"account", "claude", "awake"}},
       {"account", "remote", "advanced"}},
      {"completed access is dropped only where offered",
       {.offersAccess = true,
        .accountSignedIn = true,
        .completed = {"access", "remote", "advanced", "claude", "awake"}},
       {}},
      {"unknown and differently cased names are ignored",
       {.accountSignedIn = true, .completed = {"Claude", "later"}},
       {"claude", "remote", "awake", "advanced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WireOnboarding onboarding = WireOnboarding::pendingFor(c.progress);
    // The version does not depend on progress, so it is checked for the empty list as well.
    EXPECT_EQ(onboarding.version, 1);
    EXPECT_EQ(onboarding.pending, c.pending);
  }
}

TEST(WireAccess, AppOnlyWhenSet) {
  EXPECT_EQ(MUST(encodeWire(WireAccess{})), R"({"fullDisk":false})");
  const WireAccess access{.fullDisk = true, .app = "Varnel Node"};
  EXPECT_EQ(decodeWire<WireAccess>(MUST(encodeWire(access))).value(), access);
  // The grant itself is required, so naming a program without "fullDisk" does not default to
  // false.
  EXPECT_TRUE(decodeWire<WireAccess>(R"({"app":"x"})").isError());
}

}  // namespace
}  // namespace varnel::wire
