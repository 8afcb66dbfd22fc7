/*
 * Runs PortService against loopback sockets and a temp settings file, checking how it opens,
 * lists, saves, restores, sweeps and moves port forwards. The service gets its clock, network
 * record, hardware tags, window and log through callbacks a fixture lends it, so a test changes
 * the record under a lock and then calls networkChanged(). Time passes only when a test advances
 * the manual clock. Work done on the service's own threads is awaited with eventually() before the
 * list, the saved file or the log is checked. The last test swaps the fixture for heap state it
 * frees right after stop(), to show that no thread still uses it.
 */
#include "node/kit/ports/port_service.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/io/socket.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/ports/connect_window_testing.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using testing::ConnectWindow;
using wire::WireNet;

// Without a third argument the machine has no host name, so it can be found by id or name alone.
WireNet::Machine machine(std::string id, std::string name, std::optional<std::string> hostname = std::nullopt) {
  return {.id = std::move(id), .name = std::move(name), .hostname = std::move(hostname)};
}

// Gives an empty string, not an error, when the file can't be opened.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A service on a temp folder's ports.json, a manual clock, a window stand-in and a device
// network the test sets.
struct ServiceFixture {
  // Only desk has a hardware tag and a host name; laptop has neither, so tests can tell matching
  // by tag from matching by name. Changes to net made before make() are there from the service's
  // first read.
  ServiceFixture() : window("secret", {}) {
    net.phase = WireNet::Phase::Joined;
    net.machines = {machine("nodekey:b", "desk", "varnel-b"), machine("nodekey:c", "laptop")};
    hardware = {{"nodekey:b", "hw-b"}};
  }
  ~ServiceFixture() {
    // Null when a test never called make(). The stop has to come in the destructor's body, while
    // the lock, record and log lines that the callbacks reach through `this` still exist.
    if (service) service->stop();
  }
  PortService& make() {
    service = PortService::create(PortService::Services{
        .clock = clock,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          std::lock_guard held(lock);
          lines.push_back(line);
        }},
        .settingsFile = file(),
        .network = [this] {
          // A unique_lock, because the wait below has to release it; otherwise a test could never
          // take the lock to clear holdReads.
          std::unique_lock held(lock);
          // Counted and announced before the wait, so a test can tell that a read has arrived and
          // is being held.
          ++reads;
          readsChanged.notify_all();
          readsChanged.wait(held, [&] { return !holdReads; });
          // The copy is made while the lock is still held, so a caller gets a whole record even if
          // the test replaces it next.
          return net;
        },
        .hardware = [this] {
          std::lock_guard held(lock);
          return hardware;
        },
        .window = [this] { return std::optional<NetWindow>(NetWindow{"127.0.0.1", window.port()}); },
        .secret = [] { return std::string("secret"); }});
    return *service;
  }
  std::filesystem::path file() const { return folder.path() / "ports.json"; }
  std::vector<std::string> logged() {
    std::lock_guard held(lock);
    return lines;
  }
  // Needs make() first. Record and tags change under one lock, so a reader can't pair the new
  // machines with the old tags between the two assignments.
  void setNetwork(std::vector<WireNet::Machine> machines, std::map<std::string, std::string> tags) {
    {
      std::lock_guard held(lock);
      net.machines = std::move(machines);
      hardware = std::move(tags);
    }
    // Called with the lock released: the service reads the record through a callback that takes
    // this same non-recursive mutex, and would deadlock on this thread.
    service->networkChanged(net);
  }
  // Reads the file anew at each call, so checks see what a restart would load and not what the
  // service holds in memory.
  PortService::Settings saved() const { return PortService::decode(fileText(file())).value(); }
  // Subscribes a client, kept here (the service lets go of one that is gone), to `ports`;
  // what it is sent lands on the socket returned.
  std::shared_ptr<testing::RecordingSocket> subscribed(PortService& ports) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    subscribers.push_back(ClientConnection::create(socket, {}, clock));
    ports.subscribe(subscribers.back());
    return socket;
  }

  // Members are destroyed in reverse order: the service and the clients go first, and the window,
  // clock and folder they were given go after them.
  test_support::TempFolder folder{"varnel-ports"};
  base::ManualClock clock;
  ConnectWindow window;
  std::mutex lock;
  WireNet net;                                 // guarded by lock
  std::map<std::string, std::string> hardware;  // guarded by lock
  std::vector<std::string> lines;               // guarded by lock
  // While set, a read of the network record waits (the supervisor slow to answer).
  bool holdReads = false;                       // guarded by lock
  int reads = 0;                                // guarded by lock
  // Notified both when a read arrives and when holdReads is cleared, so waiters on either side
  // need a predicate.
  std::condition_variable readsChanged;
  std::vector<std::shared_ptr<ClientConnection>> subscribers;
  std::shared_ptr<PortService> service;
};

// A free loopback port number (nothing listens on it once this returns).
int freePort() {
  // Port 0 lets the system pick an unused number, which is read back before the socket closes.
  auto socket = http::Socket::listen("127.0.0.1", 0, 1).value();
  const int port = socket->localPort();
  socket->close();
  return port;
}

TEST(PortService, OpenRefusals) {
  ServiceFixture f;
  // Differs from "desk" only in case, so typing "DESK" matches two machines and the refusal has to
  // list both ids.
  f.net.machines.push_back(machine("nodekey:d", "Desk"));
  auto& ports = f.make();
  struct Case {
    std::string machine;
    // Wider than a port number, so 65536 reaches the range check as typed instead of wrapping to
    // 0.
    std::int64_t port;
    std::string message;
  };
  // 0 and 65536 sit just outside the range 1 to 65535. " nowhere " comes back trimmed in its
  // message, while "DESK" is quoted as typed.
  const std::vector<Case> cases = {
      {"desk", 0, "포트는 1~65535예요: 0"},
      {"desk", 65536, "포트는 1~65535예요: 65536"},
      {" nowhere ", 3000, "기기 네트워크에 그런 기기가 없어요: nowhere"},
      {"DESK", 3000, "'DESK' 이름의 기기가 여럿이에요. 기기 ID로 골라 주세요: nodekey:b, nodekey:d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + ":" + std::to_string(c.port));
    auto opened = ports.open(c.machine, c.port, std::nullopt, true);
    ASSERT_TRUE(opened.isError());
    EXPECT_EQ(opened.error().message, c.message);
  }
  {
    std::lock_guard held(f.lock);
    // The record changes without a networkChanged() call, so the refusal below shows that open()
    // reads the record itself.
    f.net = WireNet::off();
  }
  EXPECT_EQ(ports.open("desk", 3000, std::nullopt, true).error().message, "기기 네트워크에 들어가 있지 않아요");
  EXPECT_TRUE(ports.list().empty());
  // The settings file is first written by an open that succeeds; refusals leave nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(f.file()));
}

TEST(PortService, ResolvesByExactIdThenNameThenHostName) {
  // One machine has the id "desk" and another the name "desk". The exact id wins, and the pair
  // doesn't count as ambiguous.
  const std::vector<WireNet::Machine> machines = {machine("desk", "other"), machine("nodekey:b", "desk"),
                                                 machine("nodekey:c", "Laptop", "varnel-c")};
  struct Case {
    std::string typed;
    std::string id;
  };
  // Typed text is trimmed, and names and host names match in any case: "  laptop\n" finds "Laptop"
  // and "VARNEL-C" finds "varnel-c".
  for (const Case& c : std::vector<Case>{{"desk", "desk"}, {"  laptop\n", "nodekey:c"}, {"VARNEL-C", "nodekey:c"},
                                         {"nodekey:b", "nodekey:b"}}) {
    SCOPED_TRACE(c.typed);
    auto found = PortService::resolve(c.typed, machines);
    ASSERT_TRUE(found.isOk());
    EXPECT_EQ(found.value().id, c.id);
  }
  // Ids are compared with case, and no name or host name here equals this text either, so nothing
  // is found.
  EXPECT_TRUE(PortService::resolve("NODEKEY:B", machines).isError());
}

TEST(PortService, OpeningTheSamePortTwiceGivesTheFirstAndOnlyEverKeepsMore) {
  ServiceFixture f;
  auto& ports = f.make();
  // The machine text is trimmed and matched in any case, and a label of nothing but spaces counts
  // as no label.
  auto first = ports.open(" Desk ", 3000, "   ", false);
  ASSERT_TRUE(first.isOk()) << first.error().message;
  EXPECT_EQ(first.value().machine, "nodekey:b");
  EXPECT_EQ(first.value().machineName, "desk");
  EXPECT_FALSE(first.value().label);
  EXPECT_FALSE(first.value().keep);
  // A port that isn't kept carries the time it will be closed; a kept one has none, as the second
  // open shows.
  ASSERT_TRUE(first.value().closesAt);
  // Same machine and port as before, so the existing forward is returned with its id and local
  // port. Only keep is raised; the label "web" is dropped.
  auto again = ports.open("desk", 3000, "web", true);
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.value().id, first.value().id);
  EXPECT_EQ(again.value().localPort, first.value().localPort);
  EXPECT_TRUE(again.value().keep);
  EXPECT_FALSE(again.value().closesAt);
  EXPECT_FALSE(again.value().label);
  // Asking with keep false doesn't lower a forward that is already kept.
  EXPECT_TRUE(ports.open("desk", 3000, std::nullopt, false).value().keep);
  ASSERT_EQ(ports.list().size(), 1u);
  const PortService::Settings saved = f.saved();
  ASSERT_EQ(saved.ports.size(), 1u);
  // The saved entry holds the resolved id, not the typed " Desk ", plus the name and hardware tag
  // needed to find the machine if its id changes.
  EXPECT_EQ(saved.ports[0],
            (PortService::Saved{.id = first.value().id, .machine = "nodekey:b", .machineName = "desk",
                                .machineHardware = "hw-b", .port = 3000,
                                .localPort = first.value().localPort, .keep = true}));
  // With no settings file at the start, incoming ports are allowed.
  EXPECT_TRUE(saved.allowIncoming);
}

TEST(PortService, AConnectionReachesTheMachinesPortThroughTheWindow) {
  ServiceFixture f;
  auto& ports = f.make();
  auto opened = ports.open("laptop", 8080, "api", true);
  ASSERT_TRUE(opened.isOk());
  auto client = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(opened.value().localPort)).value();
  ASSERT_TRUE(client->write("hello").isOk());
  ASSERT_TRUE(client->waitReadable(test_support::kPatienceSeconds));
  // The window's far end sends back what it gets, so reading "hello" proves the bytes went both
  // ways through the tunnel.
  EXPECT_EQ(client->read(64).value(), std::optional<std::string>("hello"));
  // No wait is needed here: the reply has already come through, so the connection is counted.
  EXPECT_EQ(ports.list()[0].connections, 1);
  ASSERT_EQ(f.window.seen().size(), 1u);
  // "laptop" was typed, but the window is asked for the machine's id together with the remote
  // port.
  EXPECT_TRUE(f.window.seen()[0].starts_with("CONNECT nodekey:c:8080 HTTP/1.1\r\n"));
  client->close();
  // The tunnel notices the close on its own time, so the count falls some time after close()
  // returns.
  ASSERT_TRUE(test_support::eventually([&] { return ports.list()[0].connections == 0; }));
}

TEST(PortService, SubscribersGetTheListAtOnceAndEachChangeOnce) {
  ServiceFixture f;
  auto& ports = f.make();
  auto socket = f.subscribed(ports);
  // The first list is sent during subscribe() itself, though no port is open yet.
  ASSERT_EQ(socket->types(), std::vector<std::string>{"ports"});
  auto opened = ports.open("desk", 5173, std::nullopt, true);
  ASSERT_TRUE(socket->waitFor(2));
  // An unchanged network record sends nothing more.
  f.service->networkChanged(f.net);
  auto connection = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(opened.value().localPort)).value();
  // The count has to change before the clock moves; otherwise the advance could pass with nothing
  // waiting to be sent.
  ASSERT_TRUE(test_support::eventually([&] { return ports.list()[0].connections == 1; }));
  // Connection changes wait for the coalescing delay on the service's clock.
  EXPECT_EQ(socket->frames().size(), 2u);
  f.clock.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(socket->waitFor(3));
  auto last = wire::ServerMessage::decode(socket->frames().back()).value();
  EXPECT_EQ(last.as<wire::ServerMessage::Ports>()->ports.at(0).connections, 1);
  connection->close();
}

TEST(PortService, SubscribingLetsGoOfClientsThatLeft) {
  ServiceFixture f;
  auto& ports = f.make();
  for (int i = 0; i < 3; ++i) {
    // This loop variable holds the last lasting reference, so the client is gone by the next turn
    // and the service can't send to it.
    auto client = ClientConnection::create(std::make_shared<testing::RecordingSocket>(), {}, f.clock);
    ports.subscribe(client);
  }
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto staying = ClientConnection::create(socket, {}, f.clock);
  ports.subscribe(staying);
  // Four clients subscribed and three are gone; subscribing is what drops them, with no sweep or
  // clock step needed.
  EXPECT_EQ(ports.subscriberCount(), 1u);
  EXPECT_EQ(socket->types(), std::vector<std::string>{"ports"});
}

// A record read that takes its time while a list is published (a new record from the
// supervisor's thread) and the sweep falls due: neither waits for the other for good.
TEST(PortService, ThePublishAndTheSweepNeverWaitForEachOther) {
  ServiceFixture f;
  auto& ports = f.make();
  auto socket = f.subscribed(ports);
  // Waits until the service's thread is parked on the clock, so that its first wait isn't mistaken
  // below for a new turn.
  ASSERT_TRUE(test_support::eventually([&] { return f.clock.waitingCount() == 1; }));
  int readsBefore = 0;
  WireNet renamed;
  {
    std::lock_guard held(f.lock);
    f.holdReads = true;
    f.net.machines[0].name = "desk two";
    renamed = f.net;
    // Taken under the same lock that sets holdReads, so a count above this one means a read that
    // is being held.
    readsBefore = f.reads;
  }
  // On its own thread, because publishing reads the record and will block there until holdReads is
  // cleared.
  auto changed = std::async(std::launch::async, [&] { f.service->networkChanged(renamed); });
  {
    std::unique_lock held(f.lock);
    ASSERT_TRUE(f.readsChanged.wait_for(held, test_support::kPatience, [&] { return f.reads > readsBefore; }));
  }
  const std::uint64_t waits = f.clock.waitsBegun();
  f.clock.advance(std::chrono::seconds(30));
  // The service's thread starts the sweep and waits for its next turn meanwhile.
  const bool turned = test_support::eventually([&] { return f.clock.waitsBegun() > waits; });
  {
    std::lock_guard held(f.lock);
    f.holdReads = false;
  }
  f.readsChanged.notify_all();
  EXPECT_TRUE(turned);
  ASSERT_EQ(changed.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(ports.list().empty());
}

TEST(PortService, AnIdlePortThatIsNotKeptIsSweptAfterTenMinutes) {
  ServiceFixture f;
  auto& ports = f.make();
  auto idle = ports.open("desk", 3000, std::nullopt, false);
  auto kept = ports.open("laptop", 3000, std::nullopt, true);
  ASSERT_TRUE(idle.isOk() && kept.isOk());
  // The first open has to give a closing time, as it was asked not to keep the port.
  const base::Date closing = *idle.value().closesAt;
  // Ten seconds short of the ten minutes, so both ports are still listed and the closing time
  // hasn't moved.
  f.clock.advance(std::chrono::seconds(590));
  EXPECT_EQ(ports.list().size(), 2u);
  EXPECT_EQ(ports.list()[0].closesAt, closing);
  // 590 + 40 = 630 seconds, past the 600 after which an idle port is closed. The kept port is just
  // as idle and stays.
  f.clock.advance(std::chrono::seconds(40));
  const std::string line =
      "10분 동안 쓰지 않아 포트 연결을 닫았어요 (127.0.0.1:" + std::to_string(idle.value().localPort) + ")";
  // The sweep runs on the service's thread; its log line tells the test that the port has been
  // closed.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto lines = f.logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }));
  ASSERT_EQ(ports.list().size(), 1u);
  EXPECT_EQ(ports.list()[0].id, kept.value().id);
  EXPECT_EQ(f.saved().ports.size(), 1u);
}

TEST(PortService, RestoresSavedPortsAtStartMovingOneWhosePortIsTaken) {
  ServiceFixture f;
  const int freeOne = freePort();
  // Stays open to the end of the test, so the second saved entry can't get its old local port
  // back.
  auto taken = http::Socket::listen("127.0.0.1", 0, 4).value();
  const base::Uuid a = base::Uuid::random(), b = base::Uuid::random();
  // The first entry has neither a machineName nor a keep, which must still load; the second says
  // keep false.
  const std::string text = R"({"allowIncoming":true,"ports":[)"
                           R"({"id":")" + a.text() + R"(","machine":"nodekey:b","port":3000,"localPort":)" +
                           std::to_string(freeOne) + R"(},)"
                           R"({"id":")" + b.text() + R"(","machine":"nodekey:c","machineName":"laptop","port":3001,"localPort":)" +
                           std::to_string(taken->localPort()) + R"(,"keep":false}]})";
  ASSERT_TRUE(base::replaceFile(f.file(), text).isOk());
  auto& ports = f.make();
  ports.restore();
  const auto list = ports.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].localPort, freeOne);
  EXPECT_TRUE(list[0].keep);  // no "keep": kept
  EXPECT_FALSE(list[0].closesAt);
  // A taken local port moves the forward to another number instead of dropping it, and the new
  // number is written back to the file.
  EXPECT_NE(list[1].localPort, taken->localPort());
  EXPECT_EQ(f.saved().ports[1].localPort, list[1].localPort);
  auto connection = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(list[1].localPort));
  EXPECT_TRUE(connection.isOk());
  const auto lines = f.logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "포트 연결 2개를 다시 열었어요"), lines.end());
  // After stop the file still lists both, and opening a new one is refused.
  ports.stop();
  // Stopping closes the tunnels without removing them from the file, so the next start can restore
  // them.
  EXPECT_EQ(f.saved().ports.size(), 2u);
  EXPECT_EQ(ports.open("desk", 4000, std::nullopt, true).error().message, "노드가 끝나는 중이에요");
}

TEST(PortService, AnUnreadableFileIsMovedAsideAndBlocksIncomingPorts) {
  // The first text isn't JSON at all; the second is, but its entry has no localPort. Both are
  // treated as unreadable as a whole.
  for (const std::string& broken : {std::string("{not json"),
                                   std::string(R"({"ports":[{"id":"00000000-0000-4000-8000-000000000001","machine":"m","port":1}]})")}) {
    SCOPED_TRACE(broken);
    ServiceFixture f;
    ASSERT_TRUE(base::replaceFile(f.file(), broken).isOk());
    auto& ports = f.make();
    // A missing file allows incoming ports, but one that can't be read blocks them, since it may
    // have held a refusal.
    EXPECT_FALSE(ports.allowsIncoming());
    EXPECT_TRUE(ports.list().empty());
    // The moved file's name has a suffix the test doesn't know, so it is found by its prefix.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(f.folder.path()))
      if (entry.path().filename().string().starts_with("ports.json.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // Opening a port writes a new ports.json. The file set aside must keep its text, and the block
    // on incoming ports must be saved too, or it would be lost at the next start.
    ASSERT_TRUE(ports.open("desk", 3000, std::nullopt, true).isOk());
    EXPECT_EQ(fileText(aside[0]), broken);
    EXPECT_FALSE(f.saved().allowIncoming);
    EXPECT_EQ(f.saved().ports.size(), 1u);
  }
}

TEST(PortService, SuccessorByHardwareTagElseByName) {
  // "new-b" has a name unlike the saved "desk", so only the hardware tag can link them.
  const std::vector<WireNet::Machine> machines = {machine("new-b", "desk-renamed"), machine("twin", "x"),
                                                 machine("named", "Office", "varnel-o")};
  struct Case {
    std::string what;
    PortService::Saved saved;
    std::map<std::string, std::string> hardware;
    std::optional<std::string> want;
  };
  // A tag decides alone when one is saved: two machines with it give no answer, and none with it
  // gives no answer even if a name fits. Names and host names count only for entries without a
  // tag, trimmed and in any case, and a blank name matches nothing.
  const std::vector<Case> cases = {
      {"same tag", {.machine = "old-b", .machineName = "desk", .machineHardware = "hw"}, {{"new-b", "hw"}}, "new-b"},
      {"two with the tag", {.machine = "old-b", .machineHardware = "hw"}, {{"new-b", "hw"}, {"twin", "hw"}}, std::nullopt},
      {"a tag is never matched by name", {.machine = "old", .machineName = "Office", .machineHardware = "gone"}, {}, std::nullopt},
      {"by name, any case", {.machine = "old", .machineName = " office "}, {}, "named"},
      {"by host name", {.machine = "old", .machineName = "VARNEL-O"}, {}, "named"},
      {"nothing to go by", {.machine = "old", .machineName = "  "}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = PortService::successor(c.saved, machines, c.hardware);
    EXPECT_EQ(next ? std::optional(next->id) : std::nullopt, c.want);
  }
}

TEST(PortService, SavedPortsFollowTheirMachineWhenItJoinsAgain) {
  ServiceFixture f;
  auto& ports = f.make();
  auto web = ports.open("desk", 3000, std::nullopt, true);
  auto db = ports.open("desk", 5432, std::nullopt, true);
  ASSERT_TRUE(web.isOk() && db.isOk());
  // Renamed under the same id: the name is refreshed, nothing moves.
  f.setNetwork({machine("nodekey:b", "study"), machine("nodekey:c", "laptop")}, {{"nodekey:b", "hw-b"}});
  // Following runs on a thread of its own, so the file changes some time after networkChanged()
  // returns.
  ASSERT_TRUE(test_support::eventually([&] { return f.saved().ports[0].machineName == "study"; }));
  EXPECT_EQ(ports.list()[0].machineName, "study");
  // Joined again under a new id with its tag: both ports move, the tunnels stay.
  f.setNetwork({machine("nodekey:b2", "study"), machine("nodekey:c", "laptop")}, {{"nodekey:b2", "hw-b"}});
  ASSERT_TRUE(test_support::eventually([&] {
    const auto list = ports.list();
    return list[0].machine == "nodekey:b2" && list[1].machine == "nodekey:b2";
  }));
  // The local port stays the same, so programs already pointed at it go on working after the move.
  EXPECT_EQ(ports.list()[0].localPort, web.value().localPort);
  EXPECT_EQ(f.saved().ports[1].machine, "nodekey:b2");
  auto client = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(web.value().localPort)).value();
  ASSERT_TRUE(client->write("x").isOk());
  ASSERT_TRUE(client->waitReadable(test_support::kPatienceSeconds));
  // A new connection on the old local port now asks the window for the new id.
  EXPECT_TRUE(f.window.seen().back().starts_with("CONNECT nodekey:b2:3000 "));
  const auto lines = f.logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "study이(가) 다시 등록해 포트 연결 대상을 바꿨어요: nodekey:b → nodekey:b2 (3000 → 127.0.0.1:" +
                          std::to_string(web.value().localPort) + ")"),
            lines.end());
  // A machine list that is empty moves nothing.
  f.setNetwork({}, {});
  // An empty list says nothing about where a machine went, so there is nothing to follow.
  EXPECT_FALSE(ports.needsFollow({}));
  EXPECT_EQ(ports.list()[0].machine, "nodekey:b2");
}

TEST(PortService, APortIsNotMovedOntoOneTheSuccessorHasAlready) {
  ServiceFixture f;
  // Added before make() and without a hardware tag, so the forward to it is first saved with none.
  f.net.machines.push_back(machine("nodekey:e", "spare"));
  auto& ports = f.make();
  ASSERT_TRUE(ports.open("desk", 3000, std::nullopt, true).isOk());
  ASSERT_TRUE(ports.open("spare", 3000, std::nullopt, true).isOk());
  // desk comes back as "nodekey:e"'s twin by tag: its 3000 is already forwarded there.
  f.setNetwork({machine("nodekey:e", "spare"), machine("nodekey:c", "laptop")}, {{"nodekey:e", "hw-b"}});
  // Proves that following has run: the spare entry had no tag and has now taken the one its
  // machine reports. Without this wait, the check below would pass before anything had a chance to
  // move.
  ASSERT_TRUE(test_support::eventually([&] { return f.saved().ports[1].machineHardware == "hw-b"; }));
  // Moving it would leave two forwards to port 3000 of nodekey:e, so it keeps its old machine id.
  EXPECT_EQ(ports.list()[0].machine, "nodekey:b");
}

// What an owner lends the service, on the heap so that a thread still using it after stop()
// is a use after free the sanitizers see. `network` can hold the following thread (and only
// it: publishing reads the record too) inside it until stop() is under way.
struct ServiceLent {
  base::ManualClock clock;
  ConnectWindow window{"secret", {.far = ConnectWindow::Mode::Far::Hold}};
  std::mutex lock;
  std::condition_variable changed;
  WireNet net;                                  // guarded by lock
  std::map<std::string, std::string> hardware;  // guarded by lock
  std::vector<std::string> lines;               // guarded by lock
  // Works once: the callback clears it when it catches the following thread, so later reads go
  // straight through.
  bool holdFollow = false;                      // guarded by lock
  bool held = false;                            // guarded by lock
  // Ends the hold; set by the test just before it calls stop().
  bool stopping = false;                        // guarded by lock
  bool followedOn = false;                      // guarded by lock: following went on past the hold
};

TEST(PortService, StopReturnsOnlyOnceNoThreadOfTheServiceOrItsTunnelsUsesWhatWasLent) {
  test_support::TempFolder folder{"varnel-ports"};
  auto lent = std::make_unique<ServiceLent>();
  // The callbacks capture this plain pointer, so nothing they hold keeps the state alive once it
  // is freed.
  ServiceLent* raw = lent.get();
  raw->net.phase = WireNet::Phase::Joined;
  raw->net.machines = {machine("nodekey:b", "desk")};
  raw->hardware = {{"nodekey:b", "hw-b"}};
  auto service = PortService::create(PortService::Services{
      .clock = raw->clock,
      .log = platform::LogLines{[raw](platform::LogLevel, const std::string& line) {
        std::lock_guard held(raw->lock);
        raw->lines.push_back(line);
      }},
      .settingsFile = folder.path() / "ports.json",
      .network = [raw] {
        std::unique_lock held(raw->lock);
        // Sixteen bytes is the longest thread name on Linux, terminator included.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (raw->holdFollow && std::string_view(name) == "ports-follow") {
          raw->holdFollow = false;
          raw->held = true;
          raw->changed.notify_all();
          // Releases the lock while waiting, and gives up after a set time so that a failed test
          // ends instead of hanging.
          raw->changed.wait_for(held, test_support::kPatience, [raw] { return raw->stopping; });
        }
        return raw->net;
      },
      .hardware = [raw] {
        std::lock_guard held(raw->lock);
        // Following reads the tags after the record, so a read here with held set means it got
        // past the hold.
        if (raw->held) raw->followedOn = true;
        return raw->hardware;
      },
      .window = [raw] { return std::optional<NetWindow>(NetWindow{"127.0.0.1", raw->window.port()}); },
      .secret = [] { return std::string("secret"); }});
  // A port no other test here forwards: a tunnel opened beside this one looks for a free port
  // by connecting to its candidates, and such a look into this tunnel would be a second
  // connection through the window.
  auto opened = service->open("desk", 7000, std::nullopt, true);
  ASSERT_TRUE(opened.isOk()) << opened.error().message;
  // A connection through the tunnel is mid-way, its count waiting to be published on the clock.
  auto client = http::Socket::connect("127.0.0.1", static_cast<std::uint16_t>(opened.value().localPort)).value();
  ASSERT_TRUE(test_support::eventually([&] { return raw->window.seen().size() == 1; }));
  // The machine joins again under a new id: following runs and is held inside the record.
  WireNet record;
  {
    std::lock_guard held(raw->lock);
    raw->net.machines = {machine("nodekey:b2", "desk")};
    raw->hardware = {{"nodekey:b2", "hw-b"}};
    raw->holdFollow = true;
    // A copy taken under the lock, because networkChanged() has to be called without it.
    record = raw->net;
  }
  service->networkChanged(record);
  {
    std::unique_lock held(raw->lock);
    // Waits until the following thread is inside the record read, so that stop() really meets a
    // thread in the middle of its work.
    ASSERT_TRUE(raw->changed.wait_for(held, test_support::kPatience, [raw] { return raw->held; }));
    // Has to be set before stop(), which waits for the following thread; set afterwards, the two
    // would wait on each other until the hold ran out.
    raw->stopping = true;
  }
  raw->changed.notify_all();
  service->stop();
  {
    // Following went on (and, the service stopping, moved nothing) before stop() returned.
    std::lock_guard held(raw->lock);
    EXPECT_TRUE(raw->followedOn);
  }
  // Frees the clock, window and callback state while the client is still connected and the service
  // object still exists, so a thread that outlived stop() would touch freed memory.
  lent.reset();
  client->close();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
