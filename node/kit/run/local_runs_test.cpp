#include "node/kit/run/local_runs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/testing/eventually.h"
#include "base/testing/process_probe.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using End = wire::WireRunExit::End;
using wire::ServerMessage;

const ClientOrigin kPeer{.peer = MeshPeer{"peer-b", "Desk"}};

// 8000 characters, all but six of them three bytes long: a comment after "true".
const std::string kLongCommand = [] {
  std::string text = "true #";
  for (int i = 0; i < 7994; ++i) text += "가";
  return text;
}();

// A desk over real processes: a home folder, clients on recording sockets.
struct RunsGround {
  explicit RunsGround(platform::ContainmentMode mode = platform::ContainmentMode::Automatic) {
    executor.useBlockingPool(pool);
    std::filesystem::create_directories(home.path() / "sub");
    std::ofstream(home.path() / "file.txt") << "x";
    runs = LocalRuns::create({.executor = executor,
                              .log = {},
                              .clients = clients,
                              .shellsAllowed = [this] { return shells.load(); },
                              .environment = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                              {"VARNEL_TOKEN", "secret"}},
                              .spawner = platform::ProcessSpawner::create().releaseValue(),
                              .containment = platform::ProcessContainment::create({.mode = mode}),
                              .flushInterval = 50ms,
                              .grace = 300ms});
  }
  ~RunsGround() {
    base::blocking(executor, [&] {
      for (const auto& [id, client] : clients.all())
        if (auto* state = clients.state(id)) state->close();
      runs.reset();
    });
  }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected connect(ClientOrigin origin = kPeer) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    base::blocking(executor, [&] { clients.connect(client); });
    return {socket, client};
  }
  void start(const Connected& c, wire::WireRunStart start) {
    if (start.callerMachineName.empty()) start.callerMachineName = "Desk";
    base::blocking(executor, runs->startRun(std::move(start), c.client));
  }
  std::size_t filed(const Connected& c) {
    return base::blocking(executor, [&] {
      auto* state = clients.state(c.client->id());
      return state ? state->runs.size() : 0;
    });
  }

  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"runs-test", clock};
  ClientHub clients;
  test_support::TempFolder home{"varnel-runs"};
  std::atomic<bool> shells{true};
  std::shared_ptr<LocalRuns> runs;
};

std::vector<wire::WireRunExit> exits(const testing::RecordingSocket& socket) {
  std::vector<wire::WireRunExit> out;
  for (const auto& message : testing::messagesOf(socket, "run.exit"))
    out.push_back(message.as<ServerMessage::RunExit>()->exit);
  return out;
}

// The run's end record, waited for.
std::optional<wire::WireRunExit> exitOf(const testing::RecordingSocket& socket, const std::string& run) {
  std::optional<wire::WireRunExit> found;
  test_support::eventually([&] {
    for (const auto& exit : exits(socket))
      if (exit.run == run) found = exit;
    return found.has_value();
  });
  return found;
}

std::string outputOf(const testing::RecordingSocket& socket, const std::string& run) {
  std::string text;
  for (const auto& message : testing::messagesOf(socket, "run.output"))
    if (const auto* output = message.as<ServerMessage::RunOutput>(); output->run == run) text += output->text;
  return text;
}

TEST(LocalRuns, RefusalsAreEndRecordsWithTheirReason) {
  struct Case {
    const char* name;
    ClientOrigin origin;
    bool shells;
    wire::WireRunStart start;
    std::string reason;
  };
  const std::string home = "the home";
  for (const Case& c : std::vector<Case>{
           // A paired device of this PC, with shells on: not another PC's node.
           {"no mesh mark", {.onThisPC = true}, true, {.run = "R", .command = "true"},
            std::string(LocalRuns::kNotFromAPeer)},
           {"shells off", kPeer, false, {.run = "R", .command = "true"},
            "shells from other devices are turned off on this PC (its \"Open terminals\" setting)"},
           {"empty command", kPeer, true, {.run = "R", .command = " \n\t"},
            "the command is empty or too long"},
           {"8001 characters", kPeer, true, {.run = "R", .command = std::string(8001, 'x')},
            "the command is empty or too long"},
           {"a file as folder", kPeer, true, {.run = "R", .command = "true", .cwd = " ~/file.txt"},
            "there is no folder  ~/file.txt on this PC"},
           {"missing folder", kPeer, true, {.run = "R", .command = "true", .cwd = "/no/such/folder"},
            "there is no folder /no/such/folder on this PC"},
       }) {
    SCOPED_TRACE(c.name);
    RunsGround g;
    g.shells = c.shells;
    auto client = g.connect(c.origin);
    g.start(client, c.start);
    const auto exit = exitOf(*client.socket, "R");
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (wire::WireRunExit{.run = "R", .end = End::Refused, .code = std::nullopt, .error = c.reason}));
    EXPECT_EQ(client.socket->types(), std::vector<std::string>{"run.exit"});
    EXPECT_EQ(g.filed(client), 0u);
  }
}

TEST(LocalRuns, OutputComesInSlicesThenOneEndWithTheExitCode) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> cwd;
    std::string output;  // "{home}" is the home folder
    std::optional<std::int64_t> code;
  };
  for (const Case& c : std::vector<Case>{
           {"exit code", "echo one; sleep 0.2; echo two >&2; exit 3", std::nullopt, "one\ntwo\n", 3},
           {"home by default", "pwd", std::nullopt, "{home}\n", 0},
           {"under home", "pwd", "~\\sub", "{home}/sub\n", 0},
           {"token not passed", "echo \"[$VARNEL_TOKEN]\"", "~", "[]\n", 0},
           // Exactly the limit, counted in characters (three bytes each).
           {"8000 characters", kLongCommand, std::nullopt, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    RunsGround g;
    auto client = g.connect();
    g.start(client, {.run = "R1", .command = c.command, .cwd = c.cwd, .timeout = 60});
    const auto exit = exitOf(*client.socket, "R1");
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (wire::WireRunExit{.run = "R1", .end = End::Exited, .code = c.code, .error = std::nullopt}));
    std::string expected = c.output;
    if (auto at = expected.find("{home}"); at != std::string::npos)
      expected.replace(at, 6, std::filesystem::canonical(g.home.path()).string());
    EXPECT_EQ(outputOf(*client.socket, "R1"), expected);
    // The end record was the last message, and the run left the client's runs after it.
    EXPECT_EQ(client.socket->types().back(), "run.exit");
    EXPECT_TRUE(test_support::eventually([&] { return g.filed(client) == 0; }));
  }
}

// Every way a run is ended early reaches a process that left its process group.
TEST(LocalRuns, EveryStopEndsTheCommandAndWhatLeftItsGroup) {
  enum class Stop { Message, ClientLeft, ShellsOff, Timeout };
  struct Case {
    const char* name;
    platform::ContainmentMode mode;
    Stop stop;
    End end;
  };
  for (const Case& c : std::vector<Case>{
           {"run.stop, marks", platform::ContainmentMode::MarkedOrphansOnly, Stop::Message, End::Stopped},
           {"run.stop", platform::ContainmentMode::Automatic, Stop::Message, End::Stopped},
           {"client left", platform::ContainmentMode::Automatic, Stop::ClientLeft, End::Stopped},
           {"shells off", platform::ContainmentMode::Automatic, Stop::ShellsOff, End::Stopped},
           {"time limit", platform::ContainmentMode::MarkedOrphansOnly, Stop::Timeout, End::TimedOut},
       }) {
    SCOPED_TRACE(c.name);
    RunsGround g(c.mode);
    auto client = g.connect();
    g.start(client, {.run = "R", .command = "setsid sleep 600 & echo $!; sleep 600",
                     .timeout = c.stop == Stop::Timeout ? 1 : 600});
    int grandchild = 0;
    ASSERT_TRUE(test_support::eventually([&] {
      const std::string text = outputOf(*client.socket, "R");
      if (text.find('\n') == std::string::npos) return false;
      grandchild = std::stoi(text);
      return true;
    }));
    const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      if (!test_support::processEnded(grandchild)) ::kill(grandchild, SIGKILL);
    });
    switch (c.stop) {
      case Stop::Message: base::blocking(g.executor, [&] { g.runs->stopRun("R", *client.client); }); break;
      case Stop::ClientLeft:
        base::blocking(g.executor, [&] { g.clients.state(client.client->id())->close(); });
        break;
      case Stop::ShellsOff: base::blocking(g.executor, [&] { g.runs->stopAllLocalRuns(); }); break;
      case Stop::Timeout: break;
    }
    const auto exit = exitOf(*client.socket, "R");
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (wire::WireRunExit{.run = "R", .end = c.end, .code = std::nullopt, .error = std::nullopt}));
    EXPECT_TRUE(test_support::eventually([&] { return test_support::processEnded(grandchild); }));
  }
}

TEST(LocalRuns, AHandleIsStartedOnceAndStoppedOnlyByItsClient) {
  RunsGround g;
  auto first = g.connect();
  auto other = g.connect();
  // Both starts are handled before either process runs: the second is ignored.
  base::blocking(g.executor, [&] {
    for (const char* name : {"one", "two"})
      base::spawn(g.executor, name, [&]() -> base::Task<void> {
        auto starting = g.runs->startRun(
            {.run = "R", .command = "echo once; sleep 600", .callerMachineName = "Desk"}, first.client);
        co_await starting;
      });
  });
  ASSERT_TRUE(test_support::eventually([&] { return outputOf(*first.socket, "R") == "once\n"; }));
  // The other client's stop of the same handle reaches nothing.
  base::blocking(g.executor, [&] { g.runs->stopRun("R", *other.client); });
  base::blocking(g.executor, [&] { g.runs->stopRun("unknown", *first.client); });
  EXPECT_EQ(g.filed(first), 1u);
  EXPECT_TRUE(exits(*first.socket).empty());
  base::blocking(g.executor, [&] { g.runs->stopRun("R", *first.client); });
  const auto exit = exitOf(*first.socket, "R");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->end, End::Stopped);
  EXPECT_EQ(outputOf(*first.socket, "R"), "once\n");
  EXPECT_TRUE(other.socket->frames().empty());
}

TEST(LocalRuns, WorkingFolders) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> given;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "/home/ann/"},  // absent: home unchanged
           {" \n", "/home/ann/"},
           {"~", "/home/ann"},
           {"~/src/../app/", "/home/ann/app"},
           {"~\\app", "/home/ann/app"},
           {" /srv/./x ", "/srv/x"},
           {"rel/dir", cwd + "/rel/dir"},
       }) {
    SCOPED_TRACE(c.given.value_or("(absent)"));
    EXPECT_EQ(LocalRuns::workingFolder(c.given, "/home/ann/"), c.folder);
  }
}

}  // namespace
}  // namespace varnel::kit
