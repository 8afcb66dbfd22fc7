// The books desk alone (settings, onboarding, usage and the command list) over a real
// sessions hub, a real clients' registry and its own temporary data folder, on a manual
// clock; frames are collected instead of written to a socket. The hello's catalogue is
// dispatch/client_links_test.cpp's; the cases of what the node wires around the desk (the
// rows that read its settings, mutes that follow a closed session, the control check) are
// node/kit/node/node_rows_test.cpp's.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <ranges>
#include <sstream>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/test_books.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/client_message.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/state/session_key.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;
namespace fs = std::filesystem;

ServerMessage lastOf(const testing::RecordingSocket& socket, std::string_view type) {
  const auto frames = socket.frames();
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    ServerMessage message = ServerMessage::decode(*frame).value();
    if (message.type() == type) return message;
  }
  ADD_FAILURE() << "no " << type;
  return ServerMessage::decode(frames.back()).value();
}

// Counts the publishes that carry the owner state.
struct StatePublishes : Publisher {
  void publish(const PublishMarks& marks) override {
    std::lock_guard lock(mutex);
    if (marks.state) ++states;
  }
  int count() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::mutex mutex;
  int states = 0;
};

struct BooksDeskFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  const fs::path home = folder.path() / "home";
  // No agent is found there until a case puts one: nothing is launched.
  const fs::path claude = folder.path() / "no-claude";
  testing::TestHub sessions{clock, folder.path(), {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}};
  base::SerialExecutor& executor = sessions.executor;
  std::shared_ptr<StatePublishes> publishes = std::make_shared<StatePublishes>();
  ClientHub clients;
  testing::TestBooks books{sessions, clients, clock};
  std::shared_ptr<BooksDesk> desk;

  BooksDeskFixture() {
    fs::create_directories(home);
    sessions.schedule->setPublisher(publishes);
    sessions.make([this](SessionHub::Services& services) {
      services.claudePath = claude.string();
      // What the node hands the books from a setup check.
      auto events = std::make_shared<testing::ScriptedHubEvents>();
      events->checked = [this](SetupAccount account) {
        if (desk) desk->setupChecked(account);
      };
      services.events = std::move(events);
    });
    desk = books.make();
  }
  ~BooksDeskFixture() { sessions.end([&] { desk.reset(); }); }

  // A new desk on the same folder: what the settings file holds.
  NodeSettings reopened() {
    base::blocking(executor, [&] { desk = books.make(); });
    return desk->settings();
  }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  // An owner client in the clients' registry, signed in with a device of its own.
  Connected owner(ClientOrigin origin = {.onThisPC = true}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    client->setDevice(Pairing::Device{.id = base::Uuid::random(),
                                      .name = "테스트 " + std::to_string(++devices),
                                      .tokenHash = std::string(64, '0'),
                                      .pairedAt = base::Date::fromSecondsSince1970(1'800'000'000)});
    base::blocking(executor, [&] { clients.connect(client); });
    return {socket, client};
  }
  int devices = 0;

  template <class F>
  auto onDesk(F work) {
    return base::blocking(executor, [&] { return work(*desk); });
  }
  std::string file(const char* name) const {
    std::ifstream in(folder.path() / "data" / name);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
};

// Settings changes are saved, taken and kept by the next desk on the folder (the next start
// of the node), which launches with them. A change awaited alone acts at once and reaches
// every owner; changes asked at once are each written on a copy of the settings: one
// written beside another would drop the other's field, and one taken out of order would
// undo a later one.
TEST(BooksDesk, SettingsChangesAreSavedTakenAndOutliveTheNode) {
  struct Asked {
    std::optional<wire::WireNodeSettingsChange> settings;
    std::optional<std::vector<std::string>> onboarding;  // the steps done
  };
  const auto settings = [](std::optional<bool> allowShells, std::optional<std::string> mode,
                           std::optional<std::string> effort) {
    wire::WireNodeSettingsChange change;
    change.allowShells = allowShells;
    change.permissionMode = std::move(mode);
    change.effort = std::move(effort);
    return Asked{.settings = change};
  };
  struct Case {
    const char* name;
    std::vector<Asked> asked;  // each by an owner of its own; more than one at once
    bool allowShells;
    std::string permissionMode;
    std::string effort;
    std::optional<OnboardingRecord> onboarding;  // checked when given
  };
  const std::vector<Case> cases = {
      {"ASettingsChangeIsSavedThenTakenThenPublishedAndOutlivesTheNode",
       {settings(false, "plan", "high")}, false, "plan", "high", std::nullopt},
      {"ChangesAskedAtOnceApplyInOrderAndNoneIsLost",
       {settings(false, std::nullopt, "high"), settings(std::nullopt, "plan", "low"),
        Asked{.onboarding = std::vector<std::string>{"claude"}}},
       false, "plan", "low", OnboardingRecord{.done = {"claude"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BooksDeskFixture f;
    std::vector<BooksDeskFixture::Connected> owners;
    // An owner for each change, and one more that asks nothing.
    for (std::size_t i = 0; i <= c.asked.size(); ++i) owners.push_back(f.owner());
    const auto matches = [&](BooksDesk& desk) {
      const auto now = desk.wireSettings();
      return now.allowShells == c.allowShells && now.permissionMode == c.permissionMode &&
             now.effort == c.effort &&
             (!c.onboarding || desk.settings().onboarding == *c.onboarding);
    };
    BooksDesk* desk = f.desk.get();
    if (c.asked.size() == 1) {
      const Asked& asked = c.asked[0];
      ASSERT_TRUE(asked.settings);
      base::blocking(f.executor, f.desk->changeSettings(*asked.settings, owners[0].client));
      for (const auto& owner : owners) {
        const auto sent =
            lastOf(*owner.socket, "nodeSettings").as<ServerMessage::NodeSettings>()->settings;
        EXPECT_EQ(sent.allowShells, c.allowShells);
        EXPECT_EQ(sent.permissionMode, c.permissionMode);
      }
      EXPECT_NE(f.file("settings.json").find("\"permissionMode\""), std::string::npos);
      // The change acts at once.
      EXPECT_EQ(f.onDesk([](BooksDesk& desk) { return desk.shellsAllowed(); }), c.allowShells);
      EXPECT_TRUE(f.onDesk(matches));
    } else {
      for (std::size_t i = 0; i < c.asked.size(); ++i) {
        const Asked& asked = c.asked[i];
        const auto client = owners[i].client;
        if (asked.settings) {
          base::spawn(f.executor, "settings", [desk, change = *asked.settings, client] {
            return desk->changeSettings(change, client);
          });
        } else {
          base::spawn(f.executor, "onboarding", [desk, done = asked.onboarding, client] {
            return desk->changeOnboarding(done, client);
          });
        }
      }
      ASSERT_TRUE(test_support::eventually([&] { return f.onDesk(matches); }));
    }
    // And so on disk: a new desk on the folder reads them all.
    const NodeSettings again = f.reopened();
    EXPECT_EQ(again.allowShells, c.allowShells);
    if (c.onboarding) {
      EXPECT_EQ(again.onboarding, *c.onboarding);
    }
    EXPECT_EQ(f.desk->wireSettings().permissionMode, c.permissionMode);
    EXPECT_EQ(f.desk->wireSettings().effort, c.effort);
  }
}

TEST(BooksDesk, RefusedAndUnchangedChangesAnswerOnlyTheAskingClient) {
  BooksDeskFixture f;
  auto asking = f.owner();
  auto other = f.owner();
  struct Case {
    const char* name;
    wire::WireNodeSettingsChange change;
    ClientOrigin origin;
    std::string answer;  // the error text, or "" for the unchanged settings record
  };
  wire::WireNodeSettingsChange badEffort;
  badEffort.effort = "nope";
  wire::WireNodeSettingsChange shellsFromElsewhere;
  shellsFromElsewhere.allowShells = false;
  wire::WireNodeSettingsChange same;
  same.allowShells = true;
  const std::vector<Case> cases = {
      {"unknown effort", badEffort, {.onThisPC = true}, "모르는 노력 수준이에요: nope"},
      {"shells from another PC", shellsFromElsewhere,
       {.peer = MeshPeer{"p1", "노트북"}},
       std::string(wire::WireNodeSettingsChange::kOnlyOnThisPC)},
      {"unchanged", same, {.onThisPC = true}, ""},
  };
  // The other owner's frames from here on: none of the answers is its.
  const std::size_t otherFrames = other.socket->frames().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.origin.peer ? f.owner(c.origin) : asking;
    base::blocking(f.executor, f.desk->changeSettings(c.change, client.client));
    if (c.answer.empty()) {
      EXPECT_TRUE(lastOf(*client.socket, "nodeSettings")
                      .as<ServerMessage::NodeSettings>()
                      ->settings.allowShells);
    } else {
      ASSERT_FALSE(client.socket->types().empty());
      EXPECT_EQ(client.socket->types().back(), "error");
      EXPECT_EQ(lastOf(*client.socket, "error").as<ServerMessage::Error>()->message, c.answer);
    }
  }
  EXPECT_EQ(other.socket->frames().size(), otherFrames);
  EXPECT_TRUE(f.file("settings.json").empty());
  EXPECT_TRUE(f.onDesk([](BooksDesk& desk) { return desk.shellsAllowed(); }));
}

TEST(BooksDesk, OnboardingStepsReachTheOwnerState) {
  BooksDeskFixture f;
  auto c = f.owner();
  const auto pending = [&] {
    return f.onDesk([](BooksDesk& desk) {
      wire::WireState state;
      desk.addBooks(state);
      return state.onboarding.value().pending;
    });
  };
  EXPECT_EQ(pending(), (std::vector<std::string>{"account", "claude", "remote", "awake", "advanced"}));
  base::blocking(f.executor,
                 f.desk->changeOnboarding(std::vector<std::string>{"remote", "claude", "nothing"}, c.client));
  EXPECT_EQ(pending(), (std::vector<std::string>{"account", "awake", "advanced"}));
  EXPECT_NE(f.file("settings.json").find("\"onboarding\""), std::string::npos);
  // The owners are shown it with the next publish of the state.
  ASSERT_TRUE(test_support::eventually([&] {
    f.clock.advance(PublishSchedule::kDelay);
    return f.publishes->count() >= 1;
  }));
  base::blocking(f.executor, f.desk->changeOnboarding(std::nullopt, c.client));
  EXPECT_EQ(pending().size(), 5u);
  // Only at that PC.
  auto remote = f.owner({.peer = MeshPeer{"p1", "노트북"}});
  base::blocking(f.executor, f.desk->changeOnboarding(std::vector<std::string>{"claude"}, remote.client));
  EXPECT_EQ(lastOf(*remote.socket, "error").as<ServerMessage::Error>()->message,
            Onboarding::kOnlyOnThatPC);
  EXPECT_EQ(pending().size(), 5u);
}

// A setup check gives the owners the settings again (the agent program it found is among
// them), and a check that finds another signed-in account drops the usage seen under the
// old one; the same account again keeps it.
TEST(BooksDesk, ASetupCheckResendsTheSettingsAndDropsUsageOfAnotherAccount) {
  BooksDeskFixture f;
  auto c = f.owner();
  const auto settingsSent = [&] {
    std::vector<wire::WireNodeSettings> sent;
    for (const std::string& frame : c.socket->frames())
      if (auto message = ServerMessage::decode(frame); message.isOk())
        if (const auto* settings = message.value().as<ServerMessage::NodeSettings>())
          sent.push_back(settings->settings);
    return sent;
  };
  const std::size_t before = settingsSent().size();
  // The agent appears where the hub looks for it, signed in.
  std::ofstream(f.claude) << "#!/bin/sh\n[ \"$1\" = auth ] && cat \"$HOME/auth.json\"\nexit 0\n";
  fs::permissions(f.claude, fs::perms::owner_all);
  const auto signIn = [&](const char* auth) { std::ofstream(f.home / "auth.json") << auth; };
  signIn(R"({"loggedIn": true, "email": "ann@example.com"})");
  const auto check = [&] { base::blocking(f.executor, f.sessions.hub->checkSetup()); };
  check();
  const std::vector<wire::WireNodeSettings> sent = settingsSent();
  ASSERT_GT(sent.size(), before) << "the settings were not sent again";
  EXPECT_EQ(sent.back().resolvedClaudePath, std::optional<std::string>(f.claude.string()));

  const auto usage = [&] {
    return f.onDesk([](BooksDesk& desk) { return desk.keeping().usage.usage.has_value(); });
  };
  const auto seeUsage = [&] {
    f.onDesk([](BooksDesk& desk) {
      desk.keeping().usage.usage = core::UsageReport{{core::UsageReport::Entry{
          .scope = {.kind = core::UsageReport::Scope::Kind::Session}, .usedPercent = 40}}};
      return 0;
    });
  };
  struct Case {
    const char* name;
    const char* auth;
    bool kept;
  };
  const std::vector<Case> cases{
      {"the same account", R"({"loggedIn": true, "email": "ann@example.com"})", true},
      {"another account", R"({"loggedIn": true, "email": "bob@example.com"})", false},
      {"signed out", R"({"loggedIn": false})", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    seeUsage();
    signIn(k.auth);
    check();
    EXPECT_EQ(usage(), k.kept);
  }
}

TEST(BooksDesk, AUsageCheckWithoutTheAgentFailsAtOnce) {
  BooksDeskFixture f;
  auto c = f.owner();
  f.onDesk([&](BooksDesk& desk) {
    desk.checkUsage("r1", c.client);
    return 0;
  });
  const auto answer = *lastOf(*c.socket, "usageRefresh").as<ServerMessage::UsageRefresh>();
  EXPECT_EQ(answer.request, "r1");
  EXPECT_EQ(answer.phase, wire::WireUsageRefreshPhase::Failed);
}

TEST(BooksDesk, TheCommandListComesFromTheWorkspacesLastProbe) {
  BooksDeskFixture f;
  auto c = f.owner();
  const base::Uuid workspace = base::Uuid::random();
  const auto commands = [&] {
    f.onDesk([&](BooksDesk& desk) {
      desk.sendCommands(workspace, *c.client);
      return 0;
    });
    return *lastOf(*c.socket, "commands").as<ServerMessage::Commands>();
  };
  // No probe yet (and no agent to run one): an empty list at once.
  auto answer = commands();
  EXPECT_EQ(answer.workspace, workspace);
  EXPECT_TRUE(answer.suggestions.empty());
  core::ClaudeProbe probe;
  probe.slashCommands = {"review", "my-plugin-command"};
  f.onDesk([&](BooksDesk& desk) {
    desk.keeping().usage.commands[workspace] = probe;
    return 0;
  });
  answer = commands();
  std::vector<std::string> names;
  for (const auto& suggestion : answer.suggestions) names.push_back(suggestion.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "my-plugin-command"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "review"), names.end());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
