/*
 * Runs LocalCopies against real files and a real loopback HTTP server that plays the source PC.
 * CopiesGround holds both sides: the server answers tree and piece requests from `sourceHome`, and
 * the copies land under `home`. A test connects a recording client, starts a copy on the executor
 * and reads the outcome from the messages the client received. To catch a copy halfway, a test
 * names a file in `held`, waits on `asked` until a later piece is parked, acts, and then calls
 * release(). Work on the copies and the client hub goes through base::blocking, since both belong
 * to the executor.
 */
#include "node/kit/copy/local_copies.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/core/fileaccess/file_routes.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Item = wire::WireAttachPull::Item;

// Carries a mesh peer, which startCopy demands; a plain `ClientOrigin{}` has none and is refused.
const ClientOrigin kPeer{.peer = MeshPeer{"nodekey:a", "Desk"}};

// Written in binary mode so the bytes on disk are exactly those given on any platform.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Everything below a folder, relative, sorted; part files and reserved folders included.
std::vector<std::string> entries(const fs::path& folder) {
  // A folder that does not exist gives an empty list, so "nothing was left" holds whether the
  // folder was removed or never made. The iterator promises no order, hence the sort before lists
  // are compared.
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(fs::relative(entry.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The receiving PC's copies over real pieces: the source PC is a loopback stand-in of the
// device network's window that answers /peer/studio/api/files/... with the real file routes
// over a folder of its own; the test may hold the second piece of a file back, or change the
// file once its first piece went out.
struct CopiesGround {
  // The server starts first because its port is known just then. The `window` callback given to
  // the copies reads `port` on each call, not once at creation.
  CopiesGround() {
    executor.useBlockingPool(pool);
    window = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) { answer(std::move(connection), request); });
    port = window->start().value();
    // `partFiles` keeps its default of null, so these tests run without a book of part files.
    copies = LocalCopies::create(LocalCopies::Services{
        .executor = executor,
        .log = {},
        .clients = clients,
        .shellsAllowed = [this] { return shells.load(); },
        .home = home.string(),
        .selfNode = self,
        .network = [] { return net(); },
        .access = PeerFiles::Access{.network = [] { return net(); },
                                    .window = [this]() -> std::optional<NetWindow> { return NetWindow{"127.0.0.1", port}; },
                                    .secret = "secret"},
        .files = core::FileService(core::FileService::defaultRoots(home.string()), core::FileService::kMaxReadBytes),
        .runPull = [this](std::function<void()> run) { pool.run(std::move(run)); }});
  }
  // The order matters. Parked requests are answered first, so no pull is left waiting for a piece;
  // then the clients' states are closed and the copies dropped on the executor they belong to; the
  // server goes last, when the copies no longer stand.
  ~CopiesGround() {
    release();
    base::blocking(executor, [&] {
      for (const auto& [id, client] : clients.all())
        if (auto* state = clients.state(id)) state->close();
      copies.reset();
    });
    window.reset();
  }

  // Lists one online machine, whose id "studio" is also the one in the path that answer() accepts.
  static wire::WireNet net() {
    wire::WireNet record;
    record.machines.push_back(wire::WireNet::Machine{.id = "studio", .name = "Studio", .online = true});
    return record;
  }

  // Anything without the right path, mesh secret and shell scope gets a 404, so a copy that
  // succeeds also shows that the pull sent all three.
  void answer(std::shared_ptr<http::HTTPConnection> connection, const http::HTTPServer::Request& request) {
    const std::string prefix = "/peer/studio/api/files/";
    if (!request.path.starts_with(prefix) || !request.headers.contains("x-varnel-mesh") || request.headers.at("x-varnel-mesh") != "secret" ||
        !request.query.contains("scope") || request.query.at("scope") != "shell") {
      connection->respond(http::HTTPServer::Response::text("없는 API예요", 404));
      return;
    }
    core::FileRouteRequest plain{.method = request.method, .query = {request.query.begin(), request.query.end()}};
    const std::string path = request.query.at("path");
    // Three kinds of request arrive: no offset asks for a folder's tree, offset 0 for the first
    // piece, and any other offset for a later piece. Just the last kind can be held back.
    const bool later = request.query.contains("offset") && request.query.at("offset") != "0";
    {
      std::lock_guard guard(lock);
      if (later && path == held) {
        // The connection is kept without an answer instead of blocking this handler, so other
        // requests go on being served while the pull waits.
        parked.push_back({std::move(connection), plain});
        asked.notify_all();
        return;
      }
    }
    connection->respond(routed(plain));
    std::lock_guard guard(lock);
    // routed() has already read the first piece with the old time. Turning the time back an hour
    // makes the next piece report another one, which the pull takes for a changed file.
    if (!later && path == changing) {
      // Its next piece comes from another version of the file.
      fs::last_write_time(path, fs::last_write_time(path) - 1h);
      // Cleared so that the file changes once, not on each copy that reads it.
      changing.clear();
    }
  }
  // Calls the real file routes with the reach of another PC. A request with an offset is for
  // content, one without is for a tree.
  http::HTTPServer::Response routed(const core::FileRouteRequest& plain) {
    const std::string action = plain.query.contains("offset") ? "content" : "tree";
    core::FileRouteAnswer got =
        core::FileRoutes::files(source, action, plain, core::FileReach::fromPeer(true, sourceHome.string()));
    http::HTTPServer::Response response;
    response.status = got.status;
    for (auto& [name, value] : got.headers) response.headers[name] = value;
    response.body = std::move(got.body);
    return response;
  }
  // The parked requests are swapped out under the lock and answered outside it, so reading files
  // and sending do not hold up the server's handler. `held` is emptied in the same step, so the
  // pieces asked for next are not parked again; a test that wants to hold a file a second time
  // must set it anew.
  void release() {
    std::vector<std::pair<std::shared_ptr<http::HTTPConnection>, core::FileRouteRequest>> waiting;
    {
      std::lock_guard guard(lock);
      held.clear();
      waiting.swap(parked);
    }
    for (auto& [connection, plain] : waiting) connection->respond(routed(plain));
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
  // Empty source fields stand for the Studio PC here. A test whose source is this PC has to say
  // so, as the one with "local" does.
  void start(const Connected& c, wire::WireCopyStart start) {
    if (start.sourceName.empty()) start.sourceName = "Studio";
    if (start.source.empty()) start.source = "studio";
    base::blocking(executor, [&] { copies->startCopy(std::move(start), c.client); });
  }
  // Gives 0 for a client that is no longer connected as well as for one without copies.
  std::size_t filed(const Connected& c) {
    return base::blocking(executor, [&] {
      auto* state = clients.state(c.client->id());
      return state ? state->copies.size() : 0;
    });
  }
  // The last report of the copy, once every item is final.
  std::optional<wire::WireCopyProgress> finished(const Connected& c, const std::string& copy) {
    // Stays empty when no final report came while `eventually` was polling. A refusal counts as
    // final too, which is how the refusal test gets its message.
    std::optional<wire::WireCopyProgress> found;
    test_support::eventually([&] {
      for (const auto& message : testing::messagesOf(*c.socket, "copy.progress")) {
        const auto& progress = message.as<wire::ServerMessage::CopyProgress>()->progress;
        if (progress.copy == copy && progress.isFinished()) found = progress;
      }
      return found.has_value();
    });
    return found;
  }

  // Members are built in this order and destroyed in reverse: the pool and the executor use the
  // clock, so it comes first, and each path below is derived from the one before it.
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"copies-test", clock};
  ClientHub clients;
  test_support::TempFolder temp{"varnel-copies"};
  // The tests compare paths as text, so they start from the canonical form; a temporary folder
  // reached through a link would otherwise be spelled in two ways.
  fs::path top = core::PathCanon::canonical(temp.path().string());
  fs::path home = top / "home";
  fs::path sourceHome = top / "studio";
  core::FileService source{core::FileService::defaultRoots(sourceHome.string()), core::FileService::kMaxReadBytes};
  base::Uuid self = base::Uuid::random();
  // Atomic because the test thread sets it while startCopy reads it on the executor.
  std::atomic<bool> shells{true};
  std::unique_ptr<http::HTTPServer> window;
  std::uint16_t port = 0;
  std::shared_ptr<LocalCopies> copies;
  // A request is parked and `asked` is signalled under this lock, so a test waiting for `parked`
  // to fill cannot miss the signal.
  std::mutex lock;
  std::condition_variable asked;
  std::string held;      // the file whose later pieces wait for release()
  std::string changing;  // the file that changes once its first piece went out
  std::vector<std::pair<std::shared_ptr<http::HTTPConnection>, core::FileRouteRequest>> parked;
};

TEST(LocalCopies, AStartFromAnotherPCPullsItsTreeWithoutOverwriting) {
  CopiesGround g;
  put(g.sourceHome / "proj" / "a.txt", "alpha");
  put(g.sourceHome / "proj" / "deep" / "b.txt", "beta");
  put(g.sourceHome / "report.txt", "new report");
  // Takes the name beforehand, so the incoming file has to become "report (2).txt" while this one
  // keeps its old bytes.
  put(g.home / "Varnel Files" / "Studio" / "report.txt", "old report");
  auto c = g.connect();
  const std::string proj = (g.sourceHome / "proj").string();
  const std::string report = (g.sourceHome / "report.txt").string();
  // Just `proj` is named in `folders`; `report` is pulled as a single file.
  g.start(c, {.copy = "c1", .paths = {proj, report}, .folders = {proj}, .callerMachineName = "Desk"});
  auto done = g.finished(c, "c1");
  ASSERT_TRUE(done);
  const fs::path into = g.home / "Varnel Files" / "Studio";
  EXPECT_EQ(done->folder, into.string());
  ASSERT_EQ(done->items.size(), 2u);
  for (const Item& item : done->items) EXPECT_EQ(item.state, Item::State::Done) << item.source << item.error.value_or("");
  EXPECT_EQ(entries(into), (std::vector<std::string>{"proj", "proj/a.txt", "proj/deep", "proj/deep/b.txt",
                                                     "report (2).txt", "report.txt"}));
  std::ifstream old(into / "report.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old report");
  EXPECT_EQ(g.filed(c), 0u);  // a finished copy leaves its client's state
}

TEST(LocalCopies, StartsAreRefusedWithTheirReason) {
  CopiesGround g;
  put(g.sourceHome / "a.txt", "a");
  struct Case {
    std::string name;
    ClientOrigin origin;
    bool shells;
    std::size_t paths;
    std::string error;
  };
  // The limit is 200, so 201 is the smallest count that is too large. An empty list gets the same
  // text.
  const std::string manyPaths = "there are no files to copy, or more than 200 paths";
  for (const Case& c : std::vector<Case>{
           {"a browser of this PC", ClientOrigin{}, true, 1, std::string(LocalCopies::kNotFromAPeer)},
           {"shells off", kPeer, false, 1, std::string(LocalCopies::kShellsOff)},
           {"no paths", kPeer, true, 0, manyPaths},
           {"201 paths", kPeer, true, 201, manyPaths},
       }) {
    SCOPED_TRACE(c.name);
    g.shells = c.shells;
    // Each case connects a client of its own, so using the id "r" again does not run into the rule
    // that a client's copy id may be filed once.
    auto client = g.connect(c.origin);
    // The same path is repeated to reach the count; the number is checked before any path is
    // looked at.
    g.start(client, {.copy = "r", .paths = std::vector<std::string>(c.paths, (g.sourceHome / "a.txt").string())});
    auto refused = g.finished(client, "r");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, c.error);
    EXPECT_TRUE(refused->items.empty());
    EXPECT_EQ(refused->folder, std::nullopt);
  }
  // Checked after all four cases: a refusal comes before the destination folder is made.
  EXPECT_FALSE(fs::exists(g.home / "Varnel Files"));
}

// A file whose next piece is of another version fails with the pull's own text, and a copy
// stopped mid-file or mid-folder leaves neither a part file nor a reserved folder.
TEST(LocalCopies, AChangedFileAndAStoppedCopyLeaveNothingHalfWritten) {
  CopiesGround g;
  const fs::path big = g.sourceHome / "big.bin";
  put(big, "x");
  // One full piece plus 5 bytes forces a second request with an offset above 0, the point where
  // answer() can change or hold the file.
  fs::resize_file(big, core::AttachmentPull::kPieceBytes + 5);
  g.changing = big.string();
  auto c = g.connect();
  g.start(c, {.copy = "changed", .paths = {big.string()}});
  auto changed = g.finished(c, "changed");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->items.size(), 1u);
  EXPECT_EQ(changed->items[0].state, Item::State::Failed);
  EXPECT_EQ(changed->items[0].error, "the file changed while it was copied");
  const fs::path into = g.home / "Varnel Files" / "Studio";
  // The first piece had been fetched, so an empty folder shows that the failed pull removed its
  // part file.
  EXPECT_TRUE(entries(into).empty());

  const fs::path folder = g.sourceHome / "photos";
  put(folder / "a.jpg", "a");
  // The large file sorts after a.jpg, so the small one is written before the pull gets stuck on
  // this one.
  put(folder / "z.bin", "z");
  fs::resize_file(folder / "z.bin", core::AttachmentPull::kPieceBytes + 5);
  {
    std::lock_guard guard(g.lock);
    g.held = (folder / "z.bin").string();
  }
  g.start(c, {.copy = "stopped", .paths = {folder.string()}, .folders = {folder.string()}});
  {
    std::unique_lock guard(g.lock);
    // The condition is checked before waiting, so it does not matter whether the request was
    // parked earlier or is still to come.
    ASSERT_TRUE(g.asked.wait_for(guard, 30s, [&] { return !g.parked.empty(); }));
  }
  // The first piece of z.bin and a.jpg are written by now.
  EXPECT_FALSE(entries(into).empty());
  // Stopped while the second piece is outstanding. The entry leaves the client's state within this
  // call, though the pull's thread may still be waiting for its answer.
  base::blocking(g.executor, [&] { g.copies->stopCopy("stopped", *c.client); });
  EXPECT_EQ(g.filed(c), 0u);
  // Answers the parked piece so the pull can come to its end; the removal may follow later on
  // another thread, hence the polling below.
  g.release();
  EXPECT_TRUE(test_support::eventually([&] { return entries(into).empty(); })) << entries(into).size();
  // No report follows the stop.
  for (const auto& message : testing::messagesOf(*c.socket, "copy.progress"))
    EXPECT_FALSE(message.as<wire::ServerMessage::CopyProgress>()->progress.copy == "stopped" &&
                 message.as<wire::ServerMessage::CopyProgress>()->progress.isFinished());
}

// A copy whose source is this PC reads through the file service; the client leaving stops
// it, and so does "Open terminals" turned off.
TEST(LocalCopies, ThisPCAsTheSourceAndAClientThatLeaves) {
  CopiesGround g;
  put(g.home / "docs" / "n.txt", "notes");
  auto c = g.connect();
  // With "local" as the source the pieces come from the file service and not from the loopback
  // server. The relative `to` lands under the home folder, so `sourceName` plays no part in the
  // path.
  g.start(c, {.copy = "here", .source = "local", .paths = {(g.home / "docs").string()},
              .folders = {(g.home / "docs").string()}, .to = "inbox", .sourceName = "Desk"});
  auto done = g.finished(c, "here");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->folder, (g.home / "inbox").string());
  EXPECT_EQ(entries(g.home / "inbox"), (std::vector<std::string>{"docs", "docs/n.txt"}));

  put(g.sourceHome / "slow.bin", "s");
  fs::resize_file(g.sourceHome / "slow.bin", core::AttachmentPull::kPieceBytes + 5);
  {
    std::lock_guard guard(g.lock);
    g.held = (g.sourceHome / "slow.bin").string();
  }
  g.start(c, {.copy = "left", .paths = {(g.sourceHome / "slow.bin").string()}, .to = "gone"});
  {
    std::unique_lock guard(g.lock);
    ASSERT_TRUE(g.asked.wait_for(guard, 30s, [&] { return !g.parked.empty(); }));
  }
  // Does what a disconnect does: the client is taken out of the hub and its state closed, which
  // has to cancel the copy without any stopCopy.
  base::blocking(g.executor, [&] {
    if (auto removed = g.clients.remove(c.client->id())) removed->state->close();
  });
  g.release();
  EXPECT_TRUE(test_support::eventually([&] { return entries(g.home / "gone").empty(); }));

  // "Open terminals" turned off stops every client's copies, and no report follows.
  auto d = g.connect();
  {
    // Has to be set again because release() emptied it.
    std::lock_guard guard(g.lock);
    g.held = (g.sourceHome / "slow.bin").string();
  }
  g.start(d, {.copy = "off", .paths = {(g.sourceHome / "slow.bin").string()}, .to = "off"});
  {
    std::unique_lock guard(g.lock);
    ASSERT_TRUE(g.asked.wait_for(guard, 30s, [&] { return !g.parked.empty(); }));
  }
  base::blocking(g.executor, [&] { g.copies->stopAllIncomingCopies(); });
  // The entry is gone before the parked piece is answered, so the pull's later reports have no
  // copy to belong to.
  EXPECT_EQ(g.filed(d), 0u);
  g.release();
  EXPECT_TRUE(test_support::eventually([&] { return entries(g.home / "off").empty(); }));
  // Progress from before the stop may be among the messages; a final report may not.
  for (const auto& message : testing::messagesOf(*d.socket, "copy.progress"))
    EXPECT_FALSE(message.as<wire::ServerMessage::CopyProgress>()->progress.isFinished());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
