/*
 * Runs commands through RemoteRuns against a scripted web socket peer, then checks both the text
 * each call returns and the message types the peer received. The fixture wires the runs to its own
 * executor, machine lookup, caller check and call table, so a test can look inside that table.
 * Tests that reach the peer set `script` first, since it decides what the peer answers. While work
 * may be in flight, `runs`, `calls` and the collected results are touched through base::blocking
 * on the executor, and the peer's records are read under `lock`.
 */
#include "node/kit/run/remote_runs.h"

#include <gtest/gtest.h>

#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "node/core/chat/remote_run.h"
#include "node/kit/peercall/peer_node_testing.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using M = wire::ServerMessage;
using Result = core::RemoteRun::Result;

// A run call against a scripted node of another PC behind a loopback stand-in of the
// local window: the test's script answers each message the calling side sends.
class RemoteRunsTest : public testing::PeerNodeTest {
 protected:
  // The base fixture goes first because make() takes its executor and clock. Zero keepIdle gives
  // each run a link of its own, so by default a test sees "auth" again for each run that opens
  // one.
  void SetUp() override {
    PeerNodeTest::SetUp();
    runs = make(0ms);
  }
  // Runs whose ended links stay open `keepIdle` for the next run (zero: closed).
  std::unique_ptr<RemoteRuns> make(std::chrono::milliseconds keepIdle) {
    // The callbacks capture the fixture, so the runs must be gone before it is. The 3s callSlice
    // bounds how long a call waits for its command: a command still going by then is reported as
    // Running, and the result's advice names the same 3 seconds.
    return std::make_unique<RemoteRuns>(RemoteRuns::Services{
        .peer = {.executor = executor,
                 .clock = clock,
                 .log = {},
                 .waits = waits,
                 .callSlice = 3s,
                 .openReply = 3s,
                 .waitCheck = 50ms,
                 .callerRefusal = [this](const base::Uuid& id) -> std::optional<std::string> {
                   // Just the fixture's own `caller` passes; any random id gets this sentence back
                   // as the call's error text.
                   if (id != caller) return "This session is not running in Varnel Code.";
                   return std::nullopt;
                 },
                 .machine = [](std::string_view machine, std::string_view) -> RemoteRuns::Lookup {
                   // The looked-up name "B-net" differs from the "B" the peer gives in its hello,
                   // so an expected text shows which of the two was used: "B-net" while no hello
                   // has come, "B" afterwards.
                   if (machine == "B") return wire::WireNet::Machine{.id = "m1", .name = "B-net"};
                   return std::string("No PC named \"") + std::string(machine) + "\".";
                 },
                 .open = [this](std::string machine, double timeout) -> base::Task<PeerSession::Opened> {
                   return openPeer(std::move(machine), timeout);
                 },
                 .nodeName = [] { return std::string("A"); },
                 .hosted = [this](const base::Uuid& id) { return id == caller; },
                 .keepIdle = keepIdle},
        .calls = calls});
  }
  // Links are closed and the runs destroyed on the executor they work on, before the base fixture
  // takes its parts down. The null check is needed because one test drops the runs itself.
  void TearDown() override {
    base::blocking(executor, [&] {
      if (runs) runs->closeLinks();
      runs.reset();
    });
    PeerNodeTest::TearDown();
  }

  // Gives none for a plain sentence such as a refusal, so it also tells a run's result from an
  // error text.
  static std::optional<Result> parsed(const RemoteRuns::CallResult& result) { return Result::parse(result.text); }

  // A node that says hello (with or without remoteRun), answers the settings and runs
  // each command as `run` says.
  static Script peerNode(bool remoteRun, bool shells,
                         std::function<void(http::ServerWebSocket&, const wire::WireRunStart&)> run) {
    return PeerNodeTest::peerNode(
        wire::WireFeature::remoteRun, remoteRun, shells,
        [run](http::ServerWebSocket& socket, const wire::ClientMessage& message) {
          using C = wire::ClientMessage;
          if (const auto* start = message.as<C::StartRun>()) {
            // An empty `run` sends nothing back: the command then counts as running until a stop
            // arrives, which is what the tests with an endless command use.
            if (run) run(socket, start->start);
          } else if (const auto* stop = message.as<C::StopRun>()) {
            // The exit repeats the run id of the stop request, so on a link or table with several
            // runs the right one ends.
            socket.sendText(json(M::RunExit{{.run = stop->run, .end = wire::WireRunExit::End::Stopped}}));
          }
        });
  }

  // Handed to the runs but owned here and declared before them, so it is destroyed after them.
  // Tests read it to learn which calls are still remembered.
  RemoteRuns::Calls calls;
  base::Waiters<base::Uuid> waits;
  base::Uuid caller = base::Uuid::random();
  // Held by pointer so that a test can swap in runs with another keepIdle, or drop them while a
  // call is suspended.
  std::unique_ptr<RemoteRuns> runs;
};

TEST_F(RemoteRunsTest, ArgumentChecksComeFirst) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string text;
  };
  // 8001 characters is one past the limit. " C " is sent with spaces and quoted back without them,
  // so the name is trimmed before the lookup.
  for (const Case& c : std::vector<Case>{
           {"no machine", R"({"command":"ls"})", "machine and command are required."},
           {"command of another type", R"({"machine":"B","command":7})", "machine and command are required."},
           {"too long", R"({"machine":"B","command":")" + std::string(8001, 'x') + "\"}",
            "The command is longer than 8000 characters. Put it in a script file on that PC and run the script."},
           {"unknown machine", R"({"machine":" C ","command":"ls"})", "No PC named \"C\"."},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(runs->varnelRun(args(c.arguments), caller, {})), (RemoteRuns::CallResult{c.text, true}));
  }
  // These arguments are good, so the refusal can come from nothing but the caller check.
  EXPECT_EQ(call(runs->varnelRun(args(R"({"machine":"B","command":"ls"})"), base::Uuid::random(), {})),
            (RemoteRuns::CallResult{"This session is not running in Varnel Code.", true}));
  // A call refused at this stage leaves no entry behind, and so takes none of the session's slots.
  EXPECT_TRUE(calls.empty());
}

TEST_F(RemoteRunsTest, TimeoutArgument) {
  struct Case {
    std::string_view json;
    std::int64_t seconds;
  };
  // Numbers are cut to whole seconds and held within 1 to 3600: 0.5 rises to 1, 7200 falls to
  // 3600, 90.9 becomes 90. A value that is not a number, even the string "60", gives the default
  // of 600.
  for (const Case& c : std::vector<Case>{{"0.5", 1}, {"7200", 3600}, {"90.9", 90}, {"\"60\"", 600}, {"null", 600}}) {
    SCOPED_TRACE(std::string(c.json));
    const auto value = args(c.json);
    EXPECT_EQ(RemoteRuns::timeoutOf(&value), c.seconds);
  }
  // A null pointer stands for an argument that was not given and takes the same default as a JSON
  // null.
  EXPECT_EQ(RemoteRuns::timeoutOf(nullptr), 600);
}

// What the other node answers decides the result, and what the calling side sent it.
TEST_F(RemoteRunsTest, OutcomesOfTheOtherNodesAnswers) {
  using End = wire::WireRunExit::End;
  // Builds the peer's reaction to a start: output if there is any, then the exit. Both values are
  // captured by copy, as the reaction runs long after this lambda has returned.
  auto ends = [](wire::WireRunExit exit, std::string output) {
    return [=](http::ServerWebSocket& socket, const wire::WireRunStart& start) {
      if (!output.empty()) socket.sendText(json(M::RunOutput{start.run, output, 3}));
      // The run id is known only once the start arrives, and the captured record is const here, so
      // a copy is filled in.
      auto record = exit;
      record.run = start.run;
      socket.sendText(json(M::RunExit{record}));
    };
  };
  struct Case {
    const char* name;
    Script script;
    bool isError;
    std::optional<std::string> text;  // the whole text, for a plain sentence
    std::optional<Result::State> state;
    std::optional<std::int64_t> exitCode;
    // The message types the peer must have received, in order. They show how far the call got
    // before its outcome was settled.
    std::vector<std::string> sent;
  };
  // The full path of a call that starts its command. A case that ends earlier expects a leading
  // part of it: the older node is given up after "auth", the one with shells off after the
  // settings.
  const std::vector<std::string> all{"auth", "node.settings.get", "run.start"};
  // A non-zero exit code is an error yet still a readable result in state Done, unlike the
  // refusals, which are plain sentences. The node that refuses also sends the output "x" first,
  // and the expected sentence shows that it is left out.
  for (const Case& c : std::vector<Case>{
           {"exit 0", peerNode(true, true, ends({.end = End::Exited, .code = 0}, "hi\n")), false, std::nullopt,
            Result::State::Done, 0, all},
           {"exit 2", peerNode(true, true, ends({.end = End::Exited, .code = 2}, "")), true, std::nullopt,
            Result::State::Done, 2, all},
           {"refused there", peerNode(true, true, ends({.end = End::Refused, .error = "no such folder"}, "x")), true,
            "B did not run the command: no such folder", std::nullopt, std::nullopt, all},
           {"older node", peerNode(false, true, {}), true,
            "B runs an older Varnel Code that cannot run commands from other PCs: Varnel Code on that PC must be "
            "updated first. Until then, use varnel_open_session to do the work there.",
            std::nullopt, std::nullopt, {"auth"}},
           {"shells off", peerNode(true, false, {}), true,
            "B does not allow shells from other devices (its \"Open terminals\" setting is off), so it cannot run "
            "commands. Ask the user to turn it on in that PC's settings.",
            std::nullopt, std::nullopt, {"auth", "node.settings.get"}},
           {"no hello", [](http::ServerWebSocket&, const wire::ClientMessage&) {}, true,
            "Could not reach B-net: it did not answer in time", std::nullopt, std::nullopt, {"auth"}},
       }) {
    SCOPED_TRACE(c.name);
    {
      // The peer uses the script and the list while it serves a link, so both change under the
      // lock. Clearing the list lets each case compare just its own messages.
      std::lock_guard guard(lock);
      script = c.script;
      sent.clear();
    }
    // The command is padded with spaces, and the result is expected to carry "echo hi" without
    // them.
    const auto result = call(runs->varnelRun(args(R"({"machine":"B","command":" echo hi "})"), caller, {}));
    EXPECT_EQ(result.isError, c.isError);
    if (c.text) {
      EXPECT_EQ(result.text, *c.text);
    }
    if (c.state) {
      auto read = parsed(result);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->state, *c.state);
      EXPECT_EQ(read->exitCode, c.exitCode);
      EXPECT_EQ(read->machine, "B");  // the hello's name
      EXPECT_EQ(read->command, "echo hi");
      // `next` tells the caller how to go on or why a run was cut short; a command that exited by
      // itself has neither to say.
      EXPECT_FALSE(read->next);
    }
    // The peer notes messages on its own side, so the list is polled until it matches instead of
    // being compared once.
    EXPECT_TRUE(test_support::eventually([&] { return sentTypes() == c.sent; })) << ::testing::PrintToString(sentTypes());
  }
  // Refused before the command went out: those calls are forgotten at once.
  const std::size_t kept = base::blocking(executor, [&] { return calls.size(); });
  // Six cases share one table. The two exits and the refusal by the peer got as far as "run.start"
  // and stay; the older node, shells off and the missing hello do not.
  EXPECT_EQ(kept, 3u);
}

// A run that outlasts the call slice, its output taken by each wait, then a stop.
TEST_F(RemoteRunsTest, RunningThenWaitedThenStopped) {
  // Output without an exit: the first call can return only when its 3s slice is used up, and must
  // then report Running with what has come so far.
  script = peerNode(true, true, [](http::ServerWebSocket& socket, const wire::WireRunStart& start) {
    socket.sendText(json(M::RunOutput{start.run, "first\n", std::nullopt}));
  });
  const auto started = call(runs->varnelRun(args(R"({"machine":"B","command":"sleep 600","timeout":30})"), caller, {}));
  auto running = parsed(started);
  ASSERT_TRUE(running);
  EXPECT_FALSE(started.isError);
  EXPECT_EQ(running->state, Result::State::Running);
  EXPECT_EQ(running->output, "first\n");
  ASSERT_TRUE(running->run);
  // The value of `next` is read without a check of its own; a Running result is expected to carry
  // this advice.
  EXPECT_TRUE(running->next->starts_with("Still running on B; this is not an error. Each call returns within about 3 seconds"));
  const std::string handle = *running->run;
  // Nothing new: the wait returns after its own limit with no output.
  auto waited = parsed(call(runs->varnelRunWait(args(R"({"run":")" + handle + R"(","timeoutSeconds":0})"), caller, {})));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->state, Result::State::Running);
  EXPECT_EQ(waited->output, "");
  // Another session's handle and a malformed one are unknown.
  EXPECT_EQ(call(runs->varnelRunWait(args(R"({"run":")" + handle + "\"}"), base::Uuid::random(), {})).text,
            "Unknown run " + handle + ". Use the run handle returned by varnel_run.");
  // A handle that is not a string is quoted as empty, hence the gap before the full stop in the
  // expected text.
  EXPECT_EQ(call(runs->varnelRunStop(args(R"({"run":7})"), caller)).text,
            "Unknown run . Use the run handle returned by varnel_run.");
  // The peer answers the stop with an exit of its own, and that ends the run. A stop that was
  // asked for is not an error.
  const auto stopped = call(runs->varnelRunStop(args(R"({"run":")" + handle + "\"}"), caller));
  auto end = parsed(stopped);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, Result::State::Stopped);
  EXPECT_FALSE(stopped.isError);
  // Asked again, the same end without the output already given.
  EXPECT_EQ(parsed(call(runs->varnelRunStop(args(R"({"run":")" + handle + "\"}"), caller)))->state,
            Result::State::Stopped);
}

// A hang-up stops the command there; the next wait tells why.
TEST_F(RemoteRunsTest, AHangUpStopsTheCommand) {
  script = peerNode(true, true, {});
  // Written by the test thread and read on the executor by the call's hang-up check, so it is
  // atomic. `first` is written on the executor and is therefore polled through base::blocking.
  std::atomic<bool> gone{false};
  std::optional<RemoteRuns::CallResult> first;
  auto done = base::spawn(executor, "run", [&]() -> base::Task<void> {
    auto running = runs->varnelRun(args(R"({"machine":"B","command":"sleep 600"})"), caller, [&] { return gone.load(); });
    first = co_await running;
  });
  // Three messages mean that "run.start" has arrived. Hanging up sooner could catch the call
  // before there is a command to stop.
  ASSERT_TRUE(test_support::eventually([&] { return sentTypes().size() == 3; }));
  gone = true;
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(executor, [&] { return first.has_value(); }); }));
  EXPECT_EQ(*first, (RemoteRuns::CallResult{"Cancelled; the command was stopped on B.", true}));
  EXPECT_TRUE(test_support::eventually([&] { return sentTypes().back() == "run.stop"; }));
  // The cancelled answer is a plain sentence with no handle in it, so the handle comes from the
  // table, which holds just this run.
  const std::string handle = base::blocking(executor, [&] { return calls.begin()->second->handle(); });
  // The cancelled run stays in the table, so a later wait with its handle still gets the state and
  // the reason.
  auto later = parsed(call(runs->varnelRunWait(args(R"({"run":")" + handle + "\"}"), caller, {})));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state, Result::State::Stopped);
  EXPECT_EQ(later->next, "Cancelled: the command was stopped on B.");
}

// A run whose link is refused or lost while it runs is over with its end time, so the
// tick drops it like any ended run; running ones stay.
TEST_F(RemoteRunsTest, ALostRunGetsItsEndTimeAndTheTickDropsIt) {
  struct Case {
    const char* name;
    // How the peer ends the link once the command has started: by a refusal with a reason, by one
    // with an empty reason, or by closing without a word. `next` then quotes the given reason or
    // puts a fixed phrase in its place.
    std::function<void(http::ServerWebSocket&)> lose;
    std::string next;
  };
  for (const Case& c : std::vector<Case>{
           {"unauthorized", [](http::ServerWebSocket& s) { s.sendText(json(M::Unauthorized{"안 돼요"})); },
            "Lost the connection to B (안 돼요), so the command was stopped there."},
           {"unreachable", [](http::ServerWebSocket& s) { s.sendText(json(M::Unreachable{""})); },
            "Lost the connection to B (the connection was refused), so the command was stopped there."},
           {"closed", [](http::ServerWebSocket& s) { s.close(); },
            "Lost the connection to B (the connection closed), so the command was stopped there."},
       }) {
    SCOPED_TRACE(c.name);
    // Emptied so that calls.begin() further down is this case's run and the counts start from
    // zero.
    base::blocking(executor, [&] { calls.clear(); });
    {
      std::lock_guard guard(lock);
      script = peerNode(true, true, [lose = c.lose](http::ServerWebSocket& socket, const wire::WireRunStart&) {
        lose(socket);
      });
    }
    auto result = parsed(call(runs->varnelRun(args(R"({"machine":"B","command":"make"})"), caller, {})));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, Result::State::Stopped);
    EXPECT_EQ(result->next, c.next);
    const auto endedAt = base::blocking(executor, [&] { return calls.begin()->second->endedAt; });
    ASSERT_TRUE(endedAt);
    // The tick takes the time as an argument, so ten minutes pass without waiting. At 599 seconds
    // after the end the run is still there; at exactly 600 it is dropped.
    base::blocking(executor, [&] { runs->tick(base::Date::fromSecondsSince1970(endedAt->secondsSince1970() + 599)); });
    EXPECT_EQ(base::blocking(executor, [&] { return calls.size(); }), 1u);
    base::blocking(executor, [&] { runs->tick(base::Date::fromSecondsSince1970(endedAt->secondsSince1970() + 600)); });
    EXPECT_EQ(base::blocking(executor, [&] { return calls.size(); }), 0u);
  }
}

// Six calls that overlap, each suspended while its link opens and its node answers: the
// five slots go to five of them, the sixth is refused however their suspensions interleave.
TEST_F(RemoteRunsTest, TheLimitHoldsForOverlappingCalls) {
  script = peerNode(true, true, {});  // commands run for ever
  // Filled in the order in which the calls finish, which is not fixed, so the checks count entries
  // instead of indexing them.
  std::vector<RemoteRuns::CallResult> results;
  base::blocking(executor, [&] {
    for (int i = 0; i < 6; ++i)
      base::spawn(executor, "overlap", [&]() -> base::Task<void> {
        auto running = runs->varnelRun(args(R"({"machine":"B","command":"sleep 600"})"), caller, {});
        results.push_back(co_await running);
      });
  });
  // The five that got a slot return once their 3s slice is over, still Running, so all six answers
  // arrive although no command ends.
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(executor, [&] { return results.size() == 6; }); }));
  const std::string limit =
      "At most 5 commands can run at once from this session. Wait for one or stop it with varnel_run_stop.";
  const auto refused = std::count_if(results.begin(), results.end(), [&](const auto& r) { return r.text == limit; });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [](const auto& r) { return parsed(r) && parsed(r)->state == Result::State::Running; }),
            5);
  // An ended call frees its slot.
  const auto first = std::find_if(results.begin(), results.end(), [](const auto& r) { return parsed(r).has_value(); });
  ASSERT_NE(first, results.end());
  // Any of the five will do; the first readable result skips the refused call, whose text has no
  // handle.
  EXPECT_EQ(parsed(call(runs->varnelRunStop(args(R"({"run":")" + *parsed(*first)->run + "\"}"), caller)))->state,
            Result::State::Stopped);
  // Four runs are left after the stop, so this one fits as the fifth.
  auto again = parsed(call(runs->varnelRun(args(R"({"machine":"B","command":"sleep 600"})"), caller, {})));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, Result::State::Running);
  // A calling session that ends takes all its calls along, each stopped there.
  base::blocking(executor, [&] { runs->callerEnded(caller); });
  EXPECT_TRUE(base::blocking(executor, [&] { return calls.empty(); }));
  EXPECT_TRUE(test_support::eventually([&] {
    const auto types = sentTypes();
    // One stop came from the explicit call above and five from the session's end: the four
    // remaining first runs and the one started later.
    return std::count(types.begin(), types.end(), "run.stop") == 6;
  }));
}

// The runs go (the node stops) while a call waits for its command: the call answers
// without touching them.
TEST_F(RemoteRunsTest, ACallThatOutlivesTheRunsAnswersAlone) {
  script = peerNode(true, true, {});
  std::optional<RemoteRuns::CallResult> result;
  base::blocking(executor, [&] {
    base::spawn(executor, "run", [&]() -> base::Task<void> {
      auto running = runs->varnelRun(args(R"({"machine":"B","command":"sleep 600"})"), caller, {});
      result = co_await running;
    });
  });
  // Once "run.start" has been received the call is suspended on its command, the point at which
  // the runs have to vanish.
  ASSERT_TRUE(test_support::eventually([&] { return sentTypes().size() == 3; }));
  // Both steps happen in one turn on the executor, links first, so the waiting call next wakes
  // with the runs already destroyed.
  base::blocking(executor, [&] {
    runs->closeLinks();
    runs.reset();
  });
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(executor, [&] { return result.has_value(); }); }));
  // The call still has to produce an answer, and kGone is the fixed text for it.
  EXPECT_EQ(*result, (RemoteRuns::CallResult{std::string(RemoteRuns::kGone), true}));
}

// With links kept, a run's link serves the next runs on that PC: one socket, no hello or
// settings asked again, while what the other node sent on it meanwhile still counts.
TEST_F(RemoteRunsTest, AKeptLinkServesTheNextRuns) {
  // The fixture's runs keep no links, so they are closed and replaced. 60s is far longer than the
  // test should take, so links are closed here for other reasons than age.
  base::blocking(executor, [&] {
    runs->closeLinks();
    runs = make(60s);
  });
  using End = wire::WireRunExit::End;
  // Each command prints and exits 0; `before` goes out on the link first.
  const auto answering = [](std::optional<wire::ServerMessage> before) {
    return peerNode(true, true, [before](http::ServerWebSocket& socket, const wire::WireRunStart& start) {
      // Sent ahead of the output and exit, so the calling side gets it while this run is still on
      // the link.
      if (before) socket.sendText(json(*before));
      socket.sendText(json(M::RunOutput{start.run, "ran\n", std::nullopt}));
      socket.sendText(json(M::RunExit{{.run = start.run, .end = End::Exited, .code = 0}}));
    });
  };
  // The peer looks the script up for each message, so a change also reaches a link that is already
  // open. The shells-off step below depends on this.
  const auto use = [&](Script next) {
    std::lock_guard guard(lock);
    script = std::move(next);
  };
  const auto run = [&] { return call(runs->varnelRun(args(R"({"machine":"B","command":"true"})"), caller, {})); };
  const auto sockets = [&] {
    std::lock_guard guard(lock);
    // Counts the sockets opened so far, closed ones included, so a rise means that a new link was
    // made.
    return peers.size();
  };
  const std::vector<std::string> fresh{"auth", "node.settings.get", "run.start"};
  // The machine name comes from the hello, so a run on a kept link passes only if that name was
  // remembered with the link.
  const auto done = [](const RemoteRuns::CallResult& result) {
    auto read = parsed(result);
    return !result.isError && read && read->state == Result::State::Done && read->exitCode == 0 &&
           read->output == "ran\n" && read->machine == "B";
  };

  use(answering(std::nullopt));
  EXPECT_TRUE(done(run()));
  EXPECT_TRUE(done(run()));
  EXPECT_TRUE(done(run()));
  // One hello and one settings request, then three starts in a row: the second and third run went
  // over the first run's link.
  auto expected = fresh;
  expected.insert(expected.end(), {"run.start", "run.start"});
  EXPECT_EQ(sentTypes(), expected);
  EXPECT_EQ(sockets(), 1u);

  // The other node turned shells off meanwhile and said so on the link: the next run is
  // refused here and sends nothing; that link is not kept.
  wire::WireNodeSettings off;
  off.allowShells = false;
  use(answering(M::NodeSettings{off}));
  // The run during which the setting changes still finishes normally; the refusal hits the one
  // after it.
  EXPECT_TRUE(done(run()));
  expected.push_back("run.start");
  EXPECT_EQ(call(runs->varnelRun(args(R"({"machine":"B","command":"true"})"), caller, {})).text,
            "B does not allow shells from other devices (its \"Open terminals\" setting is off), so it cannot run "
            "commands. Ask the user to turn it on in that PC's settings.");
  EXPECT_EQ(sentTypes(), expected);
  use(answering(std::nullopt));
  EXPECT_TRUE(done(run()));
  // The whole opening sequence shows up again, since the refused run's link was given up and this
  // run had to open a second one.
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(sentTypes(), expected);
  EXPECT_EQ(sockets(), 2u);

  // Runs at the same time each take a link of their own; once they end, two stay and the
  // third is closed.
  std::mutex startedLock;
  std::vector<std::pair<http::ServerWebSocket*, std::string>> started;  // guarded by startedLock
  // The peer only notes each start and leaves the exit to the test, which keeps all three runs
  // going at the same time.
  use(peerNode(true, true, [&](http::ServerWebSocket& socket, const wire::WireRunStart& start) {
    std::lock_guard guard(startedLock);
    started.emplace_back(&socket, start.run);
  }));
  std::vector<RemoteRuns::CallResult> results;
  base::blocking(executor, [&] {
    for (int i = 0; i < 3; ++i)
      base::spawn(executor, "together", [&]() -> base::Task<void> {
        auto running = runs->varnelRun(args(R"({"machine":"B","command":"true"})"), caller, {});
        results.push_back(co_await running);
      });
  });
  // No exit may go out before all three have started: a run that ended early could pass its link
  // on to another, and fewer sockets would be opened.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(startedLock);
    return started.size() == 3;
  }));
  {
    std::lock_guard guard(startedLock);
    for (const auto& [socket, handle] : started)
      socket->sendText(json(M::RunExit{{.run = handle, .end = End::Exited, .code = 0}}));
  }
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(executor, [&] { return results.size() == 3; }); }));
  EXPECT_EQ(sockets(), 4u);  // the one kept before and two new ones
  EXPECT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(lock);
    // Of the four sockets, the first was closed after the shells-off refusal and one more when the
    // three runs ended, which leaves two.
    return std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p->isClosed(); }) == 2;
  }));
  use(answering(std::nullopt));
  EXPECT_TRUE(done(run()));
  EXPECT_TRUE(done(run()));
  // Two more runs, one after the other, find a kept link each time, so the count stays at four.
  EXPECT_EQ(sockets(), 4u);
}

// A kept link past its time is closed by the tick; the next run opens another.
TEST_F(RemoteRunsTest, TheTickClosesAKeptLinkPastItsTime) {
  base::blocking(executor, [&] {
    runs->closeLinks();
    // One millisecond is over almost as soon as the run ends, so the test need not wait for the
    // link to age.
    runs = make(1ms);
  });
  script = peerNode(true, true, [](http::ServerWebSocket& socket, const wire::WireRunStart& start) {
    socket.sendText(json(M::RunExit{{.run = start.run, .end = wire::WireRunExit::End::Exited, .code = 0}}));
  });
  const auto run = [&] { return call(runs->varnelRun(args(R"({"machine":"B","command":"true"})"), caller, {})); };
  EXPECT_FALSE(run().isError);
  ASSERT_TRUE(test_support::eventually([&] {
    // The date passed in is the epoch, so the link's age cannot be taken from it. The tick is
    // repeated until the time has passed and the peer has seen the close.
    base::blocking(executor, [&] { runs->tick(base::Date::fromSecondsSince1970(0)); });
    std::lock_guard guard(lock);
    return peers.size() == 1 && peers[0]->isClosed();
  }));
  EXPECT_FALSE(run().isError);
  std::lock_guard guard(lock);
  // The closed socket stays in the list, so two entries mean that the second run opened a link of
  // its own.
  EXPECT_EQ(peers.size(), 2u);
}

TEST_F(RemoteRunsTest, AnUnreachablePCIsForgotten) {
  // Makes opening the link fail with this reason. No hello arrives, so the answer names the PC as
  // the lookup did, "B-net".
  unreachable = "길이 없어요";
  EXPECT_EQ(call(runs->varnelRun(args(R"({"machine":"B","command":"ls"})"), caller, {})),
            (RemoteRuns::CallResult{"Could not reach B-net: 길이 없어요", true}));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace varnel::kit
