/*
 * Checks the window rules, the URL parser and the start flags with literal addresses and
 * arguments, with no window or node running. Most tests walk a table of cases: each row is parsed
 * by the url helper, passed to the rule together with kPages where the rule needs the node's port,
 * and compared with the expected decision. SCOPED_TRACE names the failing row, since the
 * assertions in a loop share one line. The tests share only the constant kPages, so they can run
 * in any order.
 */
#include "desktop/nav/window_rules.h"

#include <gtest/gtest.h>

#include "desktop/nav/start_flags.h"
#include "desktop/nav/url.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

// The port that makes an http loopback address the node's own in these tests. The rows with 7781,
// 5173 or 9999 stand for other programs, so changing this value means changing the rows too.
const AppPages kPages{.nodePort = 7780};

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with an empty Url. Addresses that are meant to be refused therefore go to parseUrl directly.
Url url(std::string_view text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

TEST(Url, SplitsTheParts) {
  // Scheme and host come back in lower case, while path, query and fragment are split at "/", "?"
  // and "#" without those marks in the query and fragment.
  Url u = url("HTTP://LocalHost:7780/a/b?x=1&y=2#pair=123456");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "localhost");
  EXPECT_EQ(u.port, 7780);
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.query, "x=1&y=2");
  EXPECT_EQ(u.fragment, "pair=123456");
  EXPECT_EQ(u.withoutFragment(), "http://localhost:7780/a/b?x=1&y=2");
  // An IPv6 host keeps its brackets, so it can't equal a plain loopback name.
  EXPECT_EQ(url("http://[::1]:7780/").host, "[::1]");
  EXPECT_EQ(url("https://example.com/").effectivePort(), 443);
  EXPECT_EQ(url("about:blank").path, "blank");
  // 70000 does not fit a 16-bit port and "12a" is not a number. Both make the whole address
  // invalid instead of leaving it without a port.
  for (const char* bad : {"", "no scheme", ":x", "http://h:70000/", "http://h:12a/"})
    EXPECT_FALSE(parseUrl(bad).has_value()) << bad;
}

TEST(Url, QueryPairsAreFormDecoded) {
  // Six pieces between the "&" signs give five pairs, because the empty piece in "&&" is dropped.
  auto pairs = queryPairs("on=1&n=%5B%22a%20b%22%5D&x=a+b&flag&&bad=%zz");
  // ASSERT instead of EXPECT, since the lines below index into the vector and must not run when it
  // is shorter.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"on", "1"}));
  EXPECT_EQ(pairs[1].second, "[\"a b\"]");
  EXPECT_EQ(pairs[2].second, "a b");
  // A key without "=" is kept with an empty value.
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
  // A broken percent escape stays as it was written instead of failing the whole query.
  EXPECT_EQ(pairs[4].second, "%zz");
}

// Each false row differs from an own address in one part where it can: host, port, or scheme. The
// blob rows show that the origin inside the blob decides, port included.
TEST(IsAppUrl, OwnPagesAreTheWaitingPageAndTheNodesOrigin) {
  struct Case {
    const char* address;
    bool own;
  } cases[] = {
      {"varnel-desktop://app/index.html", true},
      {"varnel-desktop://other/index.html", false},
      {"about:blank", true},
      {"http://127.0.0.1:7780/", true},
      {"http://localhost:7780/#agent=a", true},
      {"HTTP://127.0.0.1:7780/x?y#z", true},
      // Another program on the loopback is a foreign page, whatever its port.
      {"http://127.0.0.1:7781/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:7780/", false},
      {"http://[::1]:7780/", false},
      {"http://127.0.0.2:7780/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"mailto:a@b.c", false},
      {"https://example.com/", false},
      {"blob:http://127.0.0.1:7780/5b1c", true},
      {"blob:https://evil.example/5b1c", false},
      {"blob:http://127.0.0.1:7781/5b1c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isAppUrl(url(c.address), kPages), c.own);
  }
  // Before the node's port is known only the waiting page and about: are own.
  EXPECT_FALSE(isAppUrl(url("http://127.0.0.1:7780/"), AppPages{}));
  // The waiting page does not depend on the port, so it must load before the node is found.
  EXPECT_TRUE(isAppUrl(url("varnel-desktop://app/index.html"), AppPages{}));
}

// The label's order is machine, session, agent, whatever the order in the address. The rows also
// pin down that an empty or absent value gives no label, that the later of two equal keys wins,
// that keys are case-sensitive and that unknown keys are ignored.
TEST(AgentWindowLabel, TakesTheThreeKeysRaw) {
  struct Case {
    const char* address;
    std::optional<std::string> label;
  } cases[] = {
      {"http://127.0.0.1:7780/#agent=a1&agentSession=s1&agentMachine=m1", "agent-m1-s1-a1"},
      {"http://127.0.0.1:7780/#agent=a.b&agentSession=s/1&agentMachine=m%20x",
       "agent-m_20x-s_1-a_b"},
      {"http://127.0.0.1:7780/#agent=&agentSession=s&agentMachine=m", std::nullopt},
      {"http://127.0.0.1:7780/#agent=a&agentSession=s", std::nullopt},
      {"http://127.0.0.1:7780/", std::nullopt},
      {"http://127.0.0.1:7780/#agent=a&agent=b&agentSession=s&agentMachine=m", "agent-m-s-b"},
      {"http://127.0.0.1:7780/#Agent=a&agent=x&agentSession=s&agentMachine=m&other=1",
       "agent-m-s-x"},
      // A character of several bytes gives one "_".
      {"http://127.0.0.1:7780/#agent=가나&agentSession=s&agentMachine=m", "agent-m-s-__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(agentWindowLabel(url(c.address)), c.label);
  }
}

// The rows also guard the order of the checks in mainNavigation: the reserved hosts come with a
// gesture in several rows and must still be cancelled, not sent to the browser.
TEST(MainNavigation, DecidesEveryKindOfAddress) {
  const std::optional<Url> node = url("http://127.0.0.1:7780/");
  const std::optional<Url> waiting = url("varnel-desktop://app/index.html");
  const std::optional<Url> foreign = url("http://127.0.0.1:9999/");
  struct Case {
    const char* target;
    // An empty source stands for the window's first load, which may open the waiting page but may
    // not use a reserved host.
    std::optional<Url> source;
    bool gesture;
    Navigation action;
    // The last two members have defaults, so a row that sets mainFrame to false must spell out
    // confirmed as well.
    bool confirmed = false;
    bool mainFrame = true;
  } cases[] = {
      {"http://127.0.0.1:7780/#pair=123456", waiting, false, Navigation::Allow},
      {"varnel-desktop://app/index.html", std::nullopt, false, Navigation::Allow},
      {"varnel-desktop://app/index.html", waiting, false, Navigation::Allow},
      // The node's web app cannot take the window back to the waiting page.
      {"varnel-desktop://app/index.html", node, true, Navigation::Cancel},
      {"https://varnel-update.invalid/install", node, false, Navigation::UpdateRequest, false},
      {"http://varnel-update.invalid/confirmed", node, false, Navigation::UpdateRequest, true},
      {"https://varnel-notify.invalid/show?n=[]", node, false, Navigation::NoticeRequest},
      {"https://varnel-app.invalid/autostart?on=1", node, false, Navigation::AutostartRequest},
      {"https://varnel-app.invalid/autostart/", node, false, Navigation::Cancel},
      // The reserved hosts are honoured only from the node's own origin.
      {"https://varnel-update.invalid/confirmed", waiting, true, Navigation::Cancel},
      {"https://varnel-notify.invalid/show", foreign, true, Navigation::Cancel},
      {"https://varnel-app.invalid/autostart?on=1", std::nullopt, true, Navigation::Cancel},
      // ... and from its main frame only: a frame of the node's page, a sandboxed one
      // included, navigates with the window's top address as its source.
      {"https://varnel-notify.invalid/show?n=[]", node, true, Navigation::Cancel, false, false},
      {"https://varnel-app.invalid/autostart?on=1", node, true, Navigation::Cancel, false, false},
      {"https://varnel-update.invalid/confirmed", node, true, Navigation::Cancel, false, false},
      // A frame's other navigations pass the same guard as the window's.
      {"http://127.0.0.1:7780/frame", node, false, Navigation::Allow, false, false},
      {"https://example.com/", node, true, Navigation::OpenInBrowser, false, false},
      {"file:///etc/", node, true, Navigation::Cancel},
      // Foreign addresses go to the browser only when the user clicked.
      {"https://example.com/", node, true, Navigation::OpenInBrowser},
      {"https://example.com/", node, false, Navigation::Cancel},
      {"http://127.0.0.1:9999/", node, true, Navigation::OpenInBrowser},
      {"http://localhost:5173/", node, false, Navigation::Cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // NavigationRequest holds the target by reference, so the parsed address is kept in a local
    // that outlives the call.
    Url target = url(c.target);
    auto decided = mainNavigation({target, c.source, c.gesture, c.mainFrame}, kPages);
    EXPECT_EQ(decided.action, c.action);
    // Checked for each row, so an action other than a confirmed update must leave the flag false.
    EXPECT_EQ(decided.confirmed, c.confirmed);
  }
}

// The same notice address that the main window answers with NoticeRequest is just a clicked
// foreign link here. The file: case has a gesture too and is still cancelled.
TEST(AgentNavigation, ReservedHostsAreForeignThere) {
  const std::optional<Url> node = url("http://127.0.0.1:7780/");
  Url notice = url("https://varnel-notify.invalid/show");
  EXPECT_EQ(agentNavigation({notice, node, true}, kPages).action, Navigation::OpenInBrowser);
  Url file = url("file:///tmp/x");
  EXPECT_EQ(agentNavigation({file, node, true}, kPages).action, Navigation::Cancel);
  Url own = url("http://127.0.0.1:7780/#agent=a");
  EXPECT_EQ(agentNavigation({own, node, false}, kPages).action, Navigation::Allow);
}

TEST(NewWindowRequest, AgentWindowsPopupsAndTheBrowser) {
  struct Case {
    const char* target;
    bool gesture;
    NewWindow action;
    // An empty string means that the decision carries no label, as for a popup or a refusal.
    const char* label;
  } cases[] = {
      {"http://127.0.0.1:7780/#agent=a1&agentSession=s1&agentMachine=m1", false,
       NewWindow::AgentWindow, "agent-m1-s1-a1"},
      {"http://127.0.0.1:7780/#agent=&agentSession=s&agentMachine=m", false, NewWindow::Popup, ""},
      {"http://127.0.0.1:7780/", false, NewWindow::Popup, ""},
      {"https://example.com/", true, NewWindow::DenyAndBrowser, ""},
      {"https://example.com/", false, NewWindow::Deny, ""},
      {"http://127.0.0.1:9999/#agent=a&agentSession=s&agentMachine=m", true,
       NewWindow::DenyAndBrowser, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Url target = url(c.target);
    // newWindowRequest does not read the source, so none is given. The row on port 9999 has a
    // complete agent fragment and still goes to the browser, because ownership is checked before
    // the label.
    auto decided = newWindowRequest({target, std::nullopt, c.gesture}, kPages);
    EXPECT_EQ(decided.action, c.action);
    EXPECT_EQ(decided.label, c.label);
  }
  // An own page on purpose: from an agent window only the gesture decides.
  Url own = url("http://127.0.0.1:7780/");
  EXPECT_EQ(agentNewWindowRequest({own, std::nullopt, true}).action, NewWindow::DenyAndBrowser);
  EXPECT_EQ(agentNewWindowRequest({own, std::nullopt, false}).action, NewWindow::Deny);
}

// Each refused call fails one condition: not the top document, another scheme, the right scheme
// with another host, or an address that does not parse.
TEST(PageCommands, OnlyTheWaitingPageAsTopDocument) {
  EXPECT_TRUE(acceptsPageCommand("varnel-desktop://app/index.html", true));
  EXPECT_FALSE(acceptsPageCommand("varnel-desktop://app/index.html", false));
  EXPECT_FALSE(acceptsPageCommand("http://127.0.0.1:7780/", true));
  EXPECT_FALSE(acceptsPageCommand("varnel-desktop://elsewhere/index.html", true));
  EXPECT_FALSE(acceptsPageCommand("", true));
}

TEST(LoadNeedsReload, OnlyWhenTheAddressesDifferInTheFragmentAlone) {
  EXPECT_TRUE(
      loadNeedsReload("http://127.0.0.1:7780/#pair=111111", "http://127.0.0.1:7780/#pair=222222"));
  EXPECT_TRUE(loadNeedsReload("http://127.0.0.1:7780/", "http://127.0.0.1:7780/#pair=222222"));
  // Another port is another document, so the load itself fetches the page and no reload is needed.
  EXPECT_FALSE(loadNeedsReload("http://127.0.0.1:7780/#pair=1", "http://127.0.0.1:7781/#pair=2"));
  EXPECT_FALSE(loadNeedsReload("varnel-desktop://app/index.html", "http://127.0.0.1:7780/#pair=2"));
}

// A flag counts at any position, the first included. Another case, a single dash, an added value
// or a longer word leaves both flags unset.
TEST(StartFlags, OnlyWholeArgumentsCount) {
  EXPECT_EQ(readStartFlags({"varnel-desktop"}), (StartFlags{}));
  EXPECT_EQ(readStartFlags({"varnel-desktop", "x", "--quit"}), (StartFlags{.quit = true}));
  EXPECT_EQ(readStartFlags({"--background", "a"}), (StartFlags{.background = true}));
  EXPECT_EQ(readStartFlags({"varnel-desktop", "--Quit", "-quit", "--quit=1", "--background2"}),
            (StartFlags{}));
}

// The node answers on 7781 in each row, so a page on 7780 is on the old port and one on 7781 is
// left alone.
TEST(WindowRules, ReconnectPairsAgainOnlyANodePageOfAnotherPort) {
  struct Case {
    bool failed;
    std::string uri;
    Reconnect expected;
  };
  for (const Case& c : std::vector<Case>{
           {true, "varnel-desktop://app/index.html", Reconnect::Retry},
           {true, "http://127.0.0.1:7780/", Reconnect::Retry},
           {false, "http://127.0.0.1:7780/#pair=123456", Reconnect::Reload},
           {false, "http://127.0.0.1/", Reconnect::Reload},
           {false, "http://127.0.0.1:7781/x", Reconnect::Nothing},
           {false, "http://localhost:7780/", Reconnect::Nothing},
           {false, "varnel-desktop://app/index.html", Reconnect::Nothing},
           {false, "", Reconnect::Nothing},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(reconnectOf(c.failed, c.uri, 7781), c.expected);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
