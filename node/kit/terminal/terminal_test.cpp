#include "node/kit/terminal/terminal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/spawn.h"
#include "base/testing/loopback_client.h"
#include "base/testing/process_probe.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket_codec.h"
#include "node/kit/terminal/terminal_test_support.h"
#include "platform/process/process_containment.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Waits for `done` with a deadline, looking again every few milliseconds.
bool eventually(const std::function<bool()>& done, Steady::duration limit = 30s) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The exit as the owner saw it, with the thread it ran on.
struct ExitBox {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<platform::PtyExit> exit;
  bool onOwner = false;
  std::vector<std::string> screenAtExit;

  Terminal::Callbacks callbacks(base::Executor& owner, std::weak_ptr<Terminal>* terminal = nullptr) {
    return {.onExit = [this, &owner, terminal](platform::PtyExit status) {
      std::vector<std::string> lines;
      if (terminal)
        if (auto t = terminal->lock()) lines = t->screen().lines();
      std::lock_guard guard(lock);
      exit = status;
      onOwner = owner.isCurrent();
      screenAtExit = std::move(lines);
      changed.notify_all();
    }};
  }
  std::optional<platform::PtyExit> wait() {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 30s, [&] { return exit.has_value(); });
    return exit;
  }
};

TEST(Terminal, ScreenSeesTheOutputAndAnswersQueries) {
  TerminalRig rig;
  ExitBox box;
  std::weak_ptr<Terminal> weak;
  auto terminal = Terminal::create(rig.services(), {.columns = 40, .rows = 6},
                                   box.callbacks(rig.owner, &weak));
  weak = terminal;
  // Ask for the cursor position the way full-screen programs do, and print the answer.
  terminal->start(TerminalRig::shell(
      "stty raw -echo; printf 'hello\\033[6n'; "
      "r=$(dd bs=1 count=6 2>/dev/null | od -An -c | tr -d ' \\n'); "
      "stty sane; printf '\\r\\nanswer:%s\\r\\n' \"$r\"; exit 3"));
  ASSERT_TRUE(terminal->pid());
  const auto exit = box.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  std::lock_guard guard(box.lock);
  EXPECT_TRUE(box.onOwner);
  // The exit comes after the last output reached the screen.
  ASSERT_GE(box.screenAtExit.size(), 2u);
  EXPECT_EQ(box.screenAtExit[0], "hello");
  EXPECT_EQ(box.screenAtExit[1], "answer:033[1;6R");
  EXPECT_FALSE(terminal->running());
  EXPECT_FALSE(terminal->pid());
  EXPECT_FALSE(terminal->write("late"));
}

TEST(Terminal, AFailedStartIsLoggedAndEndsThroughTheExitCallback) {
  TerminalRig rig;
  ExitBox box;
  auto terminal = Terminal::create(rig.services(), {}, box.callbacks(rig.owner));
  platform::PtySpec spec = TerminalRig::shell("true");
  spec.program = "/nonexistent/agent";
  terminal->start(spec);
  const auto exit = box.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, ENOENT);
  const auto errors = rig.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("/nonexistent/agent 실행 실패: ")) << errors[0];
  EXPECT_FALSE(terminal->running());
}

TEST(Terminal, InputResizeAndNudgeReachTheProgram) {
  TerminalRig rig;
  auto terminal = Terminal::create(rig.services(), {.columns = 80, .rows = 24}, {});
  terminal->start(TerminalRig::shell(
      "trap 'echo winch' WINCH; stty -echo; "
      // A signal ends a `read` early: go on reading.
      "while :; do if read line; then echo \"got:$line\"; stty size; fi; done"));
  const struct {
    int columns, rows;
    platform::Pty::Size expected;
  } sizes[] = {{10, 1000, {20, 200}}, {501, 4, {500, 5}}, {100, 30, {100, 30}}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(::testing::Message() << c.columns << "x" << c.rows);
    EXPECT_EQ(terminal->resize(c.columns, c.rows), c.expected);
    EXPECT_EQ(terminal->size(), c.expected);
  }
  auto screenHas = [&](std::string_view text) {
    return eventually([&] {
      for (const auto& line : terminal->screen().history())
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  };
  EXPECT_TRUE(terminal->write("한글 ok\r"));
  EXPECT_TRUE(screenHas("got:한글 ok"));
  EXPECT_TRUE(screenHas("30 100"));
  // A nudge: one column narrower, then back: the program is told (the two signals may
  // arrive as one), and the size is the old one again.
  terminal->nudge();
  EXPECT_EQ(terminal->size(), (platform::Pty::Size{99, 30}));
  EXPECT_TRUE(screenHas("winch"));
  EXPECT_TRUE(eventually([&] { return terminal->size() == platform::Pty::Size{100, 30}; }));
  EXPECT_TRUE(terminal->write("again\r"));
  EXPECT_TRUE(screenHas("got:again"));
  std::vector<std::string> history = terminal->screen().history();
  EXPECT_NE(std::find(history.begin(), history.end(), "30 100"), history.end());
}

// Runs what the reactor holds for its next turn (the timers due first, then the posted
// jobs) and waits for it.
void reactorTurn(http::IoReactor& reactor) {
  std::promise<void> done;
  if (reactor.post([&done] { done.set_value(); })) done.get_future().wait();
}

// A nudge gives back the size the terminal is meant to have: a nudge inside another is
// part of it (it once restored the narrower width it read), and a resize inside one is
// what the terminal ends at.
TEST(Terminal, NudgesCloseTogetherEndAtTheSizeSet) {
  struct Case {
    const char* name;
    std::function<void(Terminal&)> within;  // 40 ms into the first nudge
    platform::Pty::Size expected;
  };
  const Case cases[] = {
      {"alone", [](Terminal&) {}, {100, 30}},
      {"a second nudge", [](Terminal& terminal) { terminal.nudge(); }, {100, 30}},
      {"three nudges", [](Terminal& terminal) { terminal.nudge(); terminal.nudge(); }, {100, 30}},
      {"a resize", [](Terminal& terminal) { terminal.resize(90, 25); }, {90, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto reactor = http::IoReactor::create(&clock).releaseValue();
    {
      TerminalRig rig(reactor.get());
      auto terminal = Terminal::create(rig.services(), {.columns = 100, .rows = 30}, {});
      terminal->start(TerminalRig::shell("sleep 600"));
      terminal->nudge();
      reactorTurn(*reactor);  // its timer is set
      EXPECT_EQ(terminal->size(), (platform::Pty::Size{99, 30}));
      clock.advance(40ms);
      c.within(*terminal);
      reactorTurn(*reactor);
      clock.advance(1s);
      reactorTurn(*reactor);  // every timer set so far has run
      EXPECT_EQ(terminal->size(), c.expected);
      // A later nudge is one of its own again.
      terminal->nudge();
      reactorTurn(*reactor);
      EXPECT_EQ(terminal->size(), (platform::Pty::Size{c.expected.columns - 1, c.expected.rows}));
      clock.advance(1s);
      reactorTurn(*reactor);
      EXPECT_EQ(terminal->size(), c.expected);
    }
  }
}

TEST(Terminal, TerminateEndsAChildThatIgnoresHangUp) {
  TerminalRig rig;
  ExitBox box;
  auto terminal = Terminal::create(rig.services(), {}, box.callbacks(rig.owner));
  terminal->start(TerminalRig::shell("trap '' HUP; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(eventually([&] { return terminal->screen().lines()[0] == "ready"; }));
  terminal->terminate(200ms);
  const auto exit = box.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
}

// A descendant that left the terminal's process group (setsid) ends with the terminal,
// whether the child exits by itself or is ended, in a cgroup and by marks alike.
TEST(Terminal, ADescendantThatLeftTheGroupEndsWithTheTerminal) {
  struct Case {
    const char* name;
    platform::ContainmentMode mode;
    bool terminate;
  };
  for (const Case& k : {Case{"marks, exits", platform::ContainmentMode::MarkedOrphansOnly, false},
                        Case{"marks, terminated", platform::ContainmentMode::MarkedOrphansOnly, true},
                        Case{"automatic, exits", platform::ContainmentMode::Automatic, false},
                        Case{"automatic, terminated", platform::ContainmentMode::Automatic, true}}) {
    SCOPED_TRACE(k.name);
    TerminalRig rig;
    Terminal::Services services = rig.services();
    services.containment = platform::ProcessContainment::create({.mode = k.mode});
    ExitBox box;
    auto terminal = Terminal::create(services, {}, box.callbacks(rig.owner));
    terminal->start(TerminalRig::shell(
        std::string("setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo pid=$!; ") +
        (k.terminate ? "exec sleep 600" : "read line")));
    pid_t escaped = 0;
    ASSERT_TRUE(eventually([&] {
      const std::string line = terminal->screen().lines()[0];
      if (!line.starts_with("pid=")) return false;
      escaped = std::stoi(line.substr(4));
      return true;
    }));
    // It has left the group once it runs sleep in a session of its own.
    ASSERT_TRUE(eventually([&] { return ::getsid(escaped) == escaped; }));
    if (k.terminate)
      terminal->terminate(200ms);
    else
      terminal->write("\r");
    ASSERT_TRUE(box.wait());
    EXPECT_TRUE(eventually([&] { return test_support::processEnded(escaped); }));
    if (!test_support::processEnded(escaped)) ::kill(escaped, SIGKILL);
  }
}

// The stop step: three terminals, one that ignores SIGHUP; all have ended when endAll
// returns, the stubborn one by SIGKILL after the grace.
TEST(Terminal, EndAllHangsUpThenKillsAfterTheGrace) {
  TerminalRig rig;
  std::vector<std::shared_ptr<Terminal>> terminals;
  for (const char* script : {"sleep 600", "exec cat", "trap '' HUP; echo ready; while :; do sleep 1; done"}) {
    terminals.push_back(Terminal::create(rig.services(), {}, {}));
    terminals.back()->start(TerminalRig::shell(script));
  }
  ASSERT_TRUE(eventually([&] { return terminals[2]->screen().lines()[0] == "ready"; }));
  std::promise<void> done;
  base::spawn(rig.owner, "stop", [&]() -> base::Task<void> {
    co_await Terminal::endAll(terminals, 300ms, 20s);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  for (const auto& terminal : terminals) EXPECT_FALSE(terminal->running());
}

// The screen is far behind (a few MB printed at once), and the program asks for the
// cursor position at the end: the terminal is destroyed while the answer is still owed.
// Destruction must neither crash (the reply hook once wrote into a pty already gone) nor
// wait for the backlog; the program's group ends.
TEST(Terminal, DestroyedWhileTheScreenIsBehind) {
  TerminalRig rig;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto terminal = Terminal::create(rig.services(), {.logCapacity = 4 << 20}, {});
    terminal->start(TerminalRig::shell(
        "head -c 3000000 /dev/zero | tr '\\0' x; printf '\\033[6n'; sleep 600"));
    const pid_t pid = *terminal->pid();
    ASSERT_TRUE(eventually([&] { return terminal->stats().read > 1000000; }));
    terminal.reset();
    EXPECT_TRUE(eventually([&] { return test_support::processEnded(pid); }));
  }
}

// `yes` writes far faster than the screen renders (long lines: each wraps over several
// rows): reading pauses whenever the screen is a whole log behind, so memory stays near the
// log's size however long it runs, and nothing queues up behind the log.
TEST(Terminal, AFloodIsHeldByTheScreenWithBoundedMemory) {
  TerminalRig rig;
  const std::size_t capacity = 256 << 10;
  auto terminal = Terminal::create(rig.services(), {.logCapacity = capacity}, {});
  const std::size_t before = test_support::residentBytes();
  terminal->start({.program = "/usr/bin/yes",
                   .arguments = {std::string(1000, 'y')},
                   .environment = TerminalRig::shell("").environment});
  bool sawPause = false;
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    const auto stats = terminal->stats();
    EXPECT_LE(stats.logStored, capacity);
    EXPECT_LE(stats.read - stats.screenFed, capacity);
    sawPause = sawPause || stats.readingPaused;
    most = std::max(most, test_support::residentBytes());
    return stats.screenFed > 8 * capacity;
  }, 120s));
  EXPECT_TRUE(sawPause);
  EXPECT_LT(most - std::min(most, before), std::size_t{32} << 20);
  const pid_t pid = *terminal->pid();
  terminal.reset();
  EXPECT_TRUE(eventually([&] { return test_support::processEnded(pid); }));
}

// An owner may drop its terminal from the terminal's own exit callback, or from the
// reactor's thread: the destruction is never a self-join.
TEST(Terminal, DestroyedFromItsOwnCallbackOrTheReactor) {
  TerminalRig rig;
  {
    std::shared_ptr<Terminal> held;
    std::promise<void> dropped;
    held = Terminal::create(rig.services(), {},
                            {.onExit = [&](platform::PtyExit) {
                              held.reset();
                              dropped.set_value();
                            }});
    held->start(TerminalRig::shell("echo bye"));
    EXPECT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
  }
  {
    auto terminal = Terminal::create(rig.services(), {}, {});
    terminal->start(TerminalRig::shell("sleep 600"));
    const pid_t pid = *terminal->pid();
    std::promise<void> dropped;
    rig.reactor.post([&terminal, &dropped] {
      terminal.reset();
      dropped.set_value();
    });
    EXPECT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return test_support::processEnded(pid); }));
  }
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST(Terminal, FiftyIdleTerminalsAddNoThreads) {
  TerminalRig rig;
  std::vector<std::shared_ptr<Terminal>> terminals;
  // One first, so that what any terminal needs once (none expected) is there.
  terminals.push_back(Terminal::create(rig.services(), {}, {}));
  terminals.back()->start({.program = "/bin/cat"});
  const std::size_t threads = threadCount();
  for (int i = 0; i < 49; ++i) {
    terminals.push_back(Terminal::create(rig.services(), {}, {}));
    terminals.back()->start({.program = "/bin/cat"});
    ASSERT_TRUE(terminals.back()->running());
  }
  // At most as many: a thread of the process may end meanwhile (a pool's idle worker, or one
  // an earlier test left ending), which is no thread a terminal added.
  EXPECT_LE(threadCount(), threads);
  terminals.clear();
}

// ---- Clients over real WebSockets ----

bool endsWith(const std::vector<std::string>& payloads, std::string_view marker) {
  std::string tail;
  for (auto it = payloads.rbegin(); it != payloads.rend() && tail.size() < 64; ++it)
    tail = it->substr(16) + tail;
  return tail.find(marker) != std::string::npos;
}

// One fast client and one that stops reading through a flood much bigger than the log.
// The fast one gets every byte once, in order (replay first); the slow one is cut loose,
// then, once it reads again, gets a snapshot and shows the same screen; the program was
// never held up by it. The fast one's queue may hold the whole flood (the clients' own
// watermark), so that it gets every byte however slowly this thread reads on a loaded
// machine; the slow one's small watermark cuts it loose early.
TEST(Terminal, AClientThatFallsBehindGetsASnapshotAndTheOthersEveryByte) {
  std::mutex lock;
  std::vector<std::shared_ptr<http::ServerWebSocket>> sockets;
  std::weak_ptr<Terminal> subscribed;  // guarded by lock
  std::vector<base::Uuid> clientIds{base::Uuid::random(), base::Uuid::random()};
  // What the client layer does with a socket's low watermark.
  auto drained = [&](std::size_t index) {
    std::shared_ptr<Terminal> terminal;
    {
      std::lock_guard guard(lock);
      terminal = subscribed.lock();
    }
    if (terminal) terminal->clientDrained(clientIds[index]);
  };
  // Small kernel buffers on both ends: what the slow client does not take piles up in the
  // server's own queue at once, where the watermarks see it.
  http::HTTPServer::Options options;
  options.limits.sendBuffer = 16384;
  http::HTTPServer server(options, [&](std::shared_ptr<http::HTTPConnection> connection,
                                  http::HTTPServer::Request request) {
    std::lock_guard guard(lock);
    const std::size_t index = sockets.size();
    auto socket = http::ServerWebSocket::accept(
        *connection, request,
        {.onMessage = {}, .onClose = {}, .onLowWatermark = [&, index] { drained(index); }});
    if (index == 0)
      socket->setWatermarks(Terminal::clientHighWatermark, Terminal::clientLowWatermark);
    else
      socket->setWatermarks(64 << 10, 16 << 10);
    sockets.push_back(socket);
  });
  const auto port = server.start().value();
  TerminalRig rig(server.reactor());
  const base::Uuid id = base::Uuid::random();
  const base::Uuid fastId = clientIds[0], slowId = clientIds[1];
  auto terminal = Terminal::create(rig.services(), {.id = id, .logCapacity = 256 << 10}, {});
  {
    std::lock_guard guard(lock);
    subscribed = terminal;
  }

  terminal->start(TerminalRig::shell(
      "stty -echo; echo before; read go; "
      "i=0; while [ $i -lt 20000 ]; do echo \"line $i of the flood\"; i=$((i+1)); done; "
      "echo FLOOD-END; sleep 600"));
  ASSERT_TRUE(eventually([&] { return terminal->screen().lines()[0] == "before"; }));

  // One after the other, so that the first socket accepted is the fast one's.
  auto accepted = [&](std::size_t count) {
    return eventually([&] {
      std::lock_guard guard(lock);
      return sockets.size() == count;
    });
  };
  FrameClient fast(port);
  ASSERT_TRUE(fast.ok() && accepted(1));
  FrameClient slow(port);
  ASSERT_TRUE(slow.ok() && accepted(2));
  terminal->subscribe(fastId, sockets[0]);
  terminal->subscribe(slowId, sockets[1]);
  ASSERT_TRUE(terminal->write("go\r"));

  // Up to the line's end: the flood's last bytes may come in a frame of their own.
  ASSERT_TRUE(fast.readUntil([](const auto& payloads) { return endsWith(payloads, "FLOOD-END\r\n"); }));
  terminal->settle();
  EXPECT_TRUE(eventually([&] { return terminal->stats().screenFed == terminal->stats().read; }));

  // Every byte once, in order, each frame naming the terminal; the replay first.
  std::string all;
  for (const auto& payload : fast.payloads()) {
    ASSERT_GE(payload.size(), 16u);
    EXPECT_EQ(std::memcmp(payload.data(), id.bytes().data(), 16), 0);
    all += payload.substr(16);
  }
  EXPECT_TRUE(fast.payloads().front().substr(16).starts_with("before"));
  EXPECT_EQ(all.size(), terminal->stats().read);
  EXPECT_NE(all.find("line 19999 of the flood"), std::string::npos);

  // The slow one reads now: a snapshot, then the rest; it shows what the screen shows.
  // Played into a screen as they come (replaying them all each time would be quadratic).
  HeadlessScreen theirs(120, 40);
  std::size_t played = 0;
  const bool shown = slow.readUntil([&](const auto& payloads) {
    for (; played < payloads.size(); ++played) theirs.feed(std::string_view(payloads[played]).substr(16));
    return theirs.lines() == terminal->screen().lines();
  });
  if (!shown) {
    std::string both;
    const auto mine = terminal->screen().lines();
    const auto shownThere = theirs.lines();
    for (std::size_t i = 0; i < mine.size(); ++i) both += mine[i] + " | " + shownThere[i] + "\n";
    FAIL() << "frames " << slow.payloads().size() << ", snapshots " << terminal->stats().snapshotsSent
           << "\n" << both;
  }
  EXPECT_EQ(terminal->stats().snapshotsSent, 1u);
  terminal.reset();
  // The server's sockets go before the server and its reactor do.
  std::lock_guard guard(lock);
  sockets.clear();
}

// Output after a quiet spell goes out at once; output that follows within the hold window
// waits for the window (on the reactor's clock) or for a frame's worth of bytes, so a flood
// reaches each client in a few large frames instead of one per pty read. The screen is fed
// on the same terms.
TEST(Terminal, OutputWithinTheHoldWindowGoesOutAsOneLargerFrame) {
  base::ManualClock clock;
  std::mutex lock;
  std::vector<std::shared_ptr<http::ServerWebSocket>> sockets;
  http::HTTPServer::Options options;
  options.clock = &clock;
  http::HTTPServer server(options, [&](std::shared_ptr<http::HTTPConnection> connection,
                                       http::HTTPServer::Request request) {
    std::lock_guard guard(lock);
    sockets.push_back(http::ServerWebSocket::accept(*connection, request, {}));
  });
  const auto port = server.start().value();
  TerminalRig rig(server.reactor());
  auto terminal = Terminal::create(rig.services(), {.id = base::Uuid::random()}, {});
  terminal->start(TerminalRig::shell(
      "stty -echo; echo ready; while read line; do "
      "if [ \"$line\" = flood ]; then head -c 300000 /dev/zero | tr '\\0' x; "
      "else printf '%s|' \"$line\"; fi; done"));
  ASSERT_TRUE(eventually([&] {
    const auto stats = terminal->stats();
    return terminal->screen().lines()[0] == "ready" && stats.screenFed == stats.read;
  }));
  // The window "ready" opened closes with nothing in it. The screen can show "ready" before
  // the reactor has set that window's timer (the feeder runs on another thread): a reactor
  // turn first, so that the clock moves past a timer that is there.
  server.checkDeadlines();
  clock.advance(1s);
  server.checkDeadlines();
  FrameClient client(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return sockets.size() == 1;
  }));
  terminal->subscribe(base::Uuid::random(), sockets[0]);
  const auto received = [&] {
    std::string all;
    for (const auto& payload : client.payloads()) all += payload.substr(16);
    return all;
  };
  const auto receivedEndsWith = [&](const std::string& tail) {
    return client.readUntil([&](const auto&) { return received().ends_with(tail); });
  };

  ASSERT_TRUE(terminal->write("one\r"));
  ASSERT_TRUE(receivedEndsWith("one|"));

  // Read by the reactor within the window "one" opened: held.
  ASSERT_TRUE(terminal->write("two\r"));
  const std::size_t withTwo = received().size() + 4;
  ASSERT_TRUE(eventually([&] { return terminal->stats().read == withTwo; }));
  server.checkDeadlines();  // a whole reactor turn: a frame sent would be with the client now
  client.readAvailable();
  EXPECT_TRUE(received().ends_with("one|"));

  clock.advance(1s);
  server.checkDeadlines();
  ASSERT_TRUE(receivedEndsWith("two|"));
  EXPECT_TRUE(eventually([&] { return terminal->screen().lines()[1] == "one|two|"; }));
  // A window in which nothing came closes; the next output goes out at once.
  clock.advance(1s);
  server.checkDeadlines();
  ASSERT_TRUE(terminal->write("three\r"));
  ASSERT_TRUE(receivedEndsWith("three|"));

  // Within the window "three" opened, a flood goes out once a frame's worth is held, with
  // the clock standing still.
  const std::size_t before = client.payloads().size();
  ASSERT_TRUE(terminal->write("flood\r"));
  ASSERT_TRUE(client.readUntil([&](const auto& payloads) { return payloads.size() > before; }));
  EXPECT_GE(client.payloads()[before].size(), 64u << 10);
  terminal.reset();
  // The server's sockets go before the server and its reactor do.
  std::lock_guard guard(lock);
  sockets.clear();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
