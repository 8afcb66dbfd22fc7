/*
 * Checks the feature lists that helloOrder and guestSubset build, by comparing them with lists
 * written out as plain text here. The expected names are literals and not the WireFeature
 * constants, so a changed constant text fails a test instead of changing both sides at once.
 * helloOrder is checked in two parts, the first 49 names against kFixed and the rest against a
 * tail for each set of conditions. guestSubset is then fed such a hello, and also a handwritten
 * list with near misses.
 */
#include "node/wire/vocabulary/wire_feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Names = std::vector<std::string>;

// Order counts as well as content, since the comparison is element by element. Adding or removing
// a fixed name also means changing the 49 used in tail and in the prefix check below;
// "sessionSharing" is the 49th entry.
const Names kFixed = {"shells",
                      "agentChat",
                      "nodeSettings",
                      "setupTerminal",
                      "presence",
                      "appToken",
                      "import",
                      "machineShells",
                      "account",
                      "power",
                      "externalSessions",
                      "idlePorts",
                      "screenVideoRelay",
                      "accountSession",
                      "terminalFont",
                      "powerSetup",
                      "externalTakeover",
                      "onboarding",
                      "sessionGroups",
                      "sessionNames",
                      "attachments",
                      "attachFolders",
                      "modelPicker",
                      "chatPrompts",
                      "focusDelta",
                      "liveReply",
                      "chatPaging",
                      "claudeUpdates",
                      "turnActivity",
                      "usageRefresh",
                      "subagentsFollowSessionMode",
                      "remoteSessions",
                      "terminalSizeVote",
                      "turnActivityBackground",
                      "thoughtSegments",
                      "taskList",
                      "remoteFiles",
                      "notices",
                      "feedback",
                      "screenReadiness",
                      "placedAttachments",
                      "promptSuggestion",
                      "remoteRun",
                      "remoteCopy",
                      "chatMemos",
                      "chatSearch",
                      "historySearch",
                      "sessionMute",
                      "sessionSharing"};

// Needs a list of at least 49 names, since the iterator would otherwise pass the end. A hello
// without extra conditions has 50 names, so its tail is the single entry "promptPolish".
Names tail(const Names& names) { return Names(names.begin() + 49, names.end()); }

TEST(WireFeature, ImportWorkspacesTravelsAsImport) {
  EXPECT_EQ(WireFeature::importWorkspaces, "import");
  const Names hello = WireFeature::helloOrder({});
  EXPECT_NE(std::find(hello.begin(), hello.end(), "import"), hello.end());
  EXPECT_EQ(std::find(hello.begin(), hello.end(), "importWorkspaces"), hello.end());
}

// Runs helloOrder over the combinations of conditions that change the tail. packagedBuild matters
// only together with screenServable, where it removes "screenSecureDesktop"; with both the screen
// and the helper, "screenInputSource" comes between "screenMonitors" and "screenSecureDesktop".
TEST(WireFeature, HelloOrderDependsOnConditions) {
  struct Case {
    const char* name;
    WireFeature::Conditions conditions;
    Names tail;
  };
  const Case cases[] = {
      {"nothing extra", {}, {"promptPolish"}},
      {"screen servable",
       {.screenServable = true},
       {"promptPolish", "screenVideo", "screenMonitors", "screenSecureDesktop"}},
      {"screen servable, packaged",
       {.screenServable = true, .packagedBuild = true},
       {"promptPolish", "screenVideo", "screenMonitors"}},
      {"input-source helper only",
       {.inputSourceHelper = true},
       {"promptPolish", "screenInputSource"}},
      {"packaged alone adds nothing", {.packagedBuild = true}, {"promptPolish"}},
      {"everything",
       {.screenServable = true, .inputSourceHelper = true},
       {"promptPolish", "screenVideo", "screenMonitors", "screenInputSource",
        "screenSecureDesktop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Names hello = WireFeature::helloOrder(c.conditions);
    // Must be an ASSERT: it leaves the test before the iterator arithmetic below could run past
    // the end of a short list.
    ASSERT_GE(hello.size(), 49u);
    EXPECT_EQ(Names(hello.begin(), hello.begin() + 49), kFixed);
    EXPECT_EQ(tail(hello), c.tail);
    // A set drops duplicates, so equal sizes mean that no name is announced twice, for example
    // once as a fixed name and again in the tail.
    EXPECT_EQ(std::set<std::string>(hello.begin(), hello.end()).size(), hello.size());
  }
}

TEST(WireFeature, NeverAnnouncedNamesStayOut) {
  // These conditions give the longest list, 49 fixed names and a tail of 5, so an unwanted name
  // has the most chances to show up.
  const Names hello = WireFeature::helloOrder({.screenServable = true, .inputSourceHelper = true});
  for (std::string_view name :
       {WireFeature::screen, WireFeature::fullDiskAccess, WireFeature::screenClipboard}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::find(hello.begin(), hello.end(), name), hello.end());
  }
}

TEST(WireFeature, GuestSubsetKeepsHelloOrder) {
  const Names hello = WireFeature::helloOrder({.screenServable = true, .inputSourceHelper = true});
  const Names guest = WireFeature::guestSubset(hello);
  // 54 names go in and 16 come out, in the order of the hello: "sessionNames" stays ahead of
  // "chatPrompts" as it does in kFixed.
  EXPECT_EQ(guest, (Names{"agentChat", "presence", "sessionNames", "chatPrompts", "focusDelta",
                          "liveReply", "chatPaging", "turnActivity", "turnActivityBackground",
                          "thoughtSegments", "taskList", "notices", "promptSuggestion",
                          "chatSearch", "sessionMute", "sessionSharing"}));
  for (const char* name : {"shells", "nodeSettings", "screenVideo", "promptPolish"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(WireFeature::toldToGuests(name));
  }
}

TEST(WireFeature, GuestSubsetComparesExactly) {
  // A client's own list may hold names in another case or unknown names.
  const Names announced = {"AgentChat", "agentChat", "somethingNew", "presence "};
  // One of the four entries survives: "AgentChat" differs in case, "somethingNew" is unknown and
  // "presence " has a trailing blank, which is not trimmed.
  EXPECT_EQ(WireFeature::guestSubset(announced), (Names{"agentChat"}));
}

}  // namespace
}  // namespace varnel::wire
