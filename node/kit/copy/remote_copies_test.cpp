#include "node/kit/copy/remote_copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/file_routes.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/kit/peercall/peer_node_testing.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using M = wire::ServerMessage;
using C = wire::ClientMessage;
using Result = core::RemoteCopy::Result;
using Item = wire::WireAttachPull::Item;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Copy calls against a scripted node of another PC ("B", network id m1) behind a loopback
// stand-in of the local window: its WebSocket answers what the test's script says, and its
// /peer/m1/api/files/ routes are the real file routes over B's own folder.
class RemoteCopiesTest : public testing::PeerNodeTest {
 protected:
  void SetUp() override {
    routes = [this](std::shared_ptr<http::HTTPConnection>& connection, const http::HTTPServer::Request& request) {
      if (!request.path.starts_with("/peer/m1/api/files/")) return false;
      files(std::move(connection), request);
      return true;
    };
    PeerNodeTest::SetUp();
    fs::create_directories(session);
    copies = std::make_unique<RemoteCopies>(RemoteCopies::Services{
        .peer = {.executor = executor,
                 .clock = clock,
                 .log = {},
                 .waits = waits,
                 .callSlice = 2s,
                 .openReply = 2s,
                 .waitCheck = 50ms,
                 .callerRefusal = [this](const base::Uuid& id) -> std::optional<std::string> {
                   if (id != caller && id != other) return std::string(RemoteCopies::kNotHosted);
                   return std::nullopt;
                 },
                 .machine = [](std::string_view machine, std::string_view) -> RemoteCopies::Lookup {
                   if (machine == "B") return wire::WireNet::Machine{.id = "m1", .name = "B-net", .online = true};
                   if (machine == "C") return wire::WireNet::Machine{.id = "m2", .name = "C-net", .online = true};
                   return "No PC named \"" + std::string(machine) + "\".";
                 },
                 .open = [this](std::string machine, double timeout) { return openPeer(std::move(machine), timeout); },
                 .nodeName = [] { return std::string("A"); },
                 .hosted = [this](const base::Uuid& id) { return id == caller || id == other; }},
        .calls = calls,
        .selfMachine = [] { return std::string("m0"); },
        .sessionFolder = [this](const base::Uuid&) -> std::optional<std::string> { return session.string(); },
        .home = home.string(),
        .grant = [this](const std::string& transfer, const std::string& machine, const std::vector<std::string>& paths) {
          std::lock_guard guard(lock);
          grants.push_back({transfer, machine, paths});
        },
        .access = PeerFiles::Access{.network = [] {
                                      wire::WireNet net;
                                      net.machines.push_back({.id = "m1", .name = "B-net", .online = true});
                                      return net;
                                    },
                                    .window = [this]() -> std::optional<NetWindow> {
                                      return NetWindow{"127.0.0.1", port};
                                    },
                                    .secret = "secret"},
        .runPull = [this](std::function<void()> run) { pool.run(std::move(run)); }});
  }
  void TearDown() override {
    base::blocking(executor, [&] {
      if (copies) copies->closeLinks();
      copies.reset();
    });
    PeerNodeTest::TearDown();
  }

  void files(std::shared_ptr<http::HTTPConnection> connection, const http::HTTPServer::Request& request) {
    core::FileRouteRequest plain{.method = request.method, .query = {request.query.begin(), request.query.end()}};
    const std::string action = request.path.substr(std::string("/peer/m1/api/files/").size());
    core::FileRouteAnswer got = core::FileRoutes::files(theirs, action, plain, core::FileReach::fromPeer(false, theirHome.string()));
    http::HTTPServer::Response response;
    response.status = got.status;
    for (auto& [name, value] : got.headers) response.headers[name] = value;
    response.body = std::move(got.body);
    connection->respond(response);
  }

  // A node that says hello (with or without remoteCopy), answers the settings and treats each
  // copy as `copy` says.
  static Script peerNode(bool remoteCopy, bool shells,
                         std::function<void(http::ServerWebSocket&, const wire::WireCopyStart&)> copy) {
    return PeerNodeTest::peerNode(wire::WireFeature::remoteCopy, remoteCopy, shells,
                                  [copy](http::ServerWebSocket& socket, const C& message) {
                                    if (const auto* start = message.as<C::StartCopy>()) {
                                      if (copy) copy(socket, start->start);
                                    }
                                  });
  }
  static wire::WireCopyProgress doneAll(const wire::WireCopyStart& start, std::string folder) {
    wire::WireCopyProgress progress{.copy = start.copy, .folder = folder};
    for (const std::string& path : start.paths) {
      Item item{.source = path, .name = fs::path(path).filename().string(), .size = 4, .received = 4,
                .state = Item::State::Done};
      item.attachment = wire::WireAttachment{.path = folder + "/" + item.name};
      progress.items.push_back(item);
    }
    return progress;
  }
  struct Grant {
    std::string transfer;
    std::string machine;
    std::vector<std::string> paths;
  };

  std::vector<Grant> grants;
  test_support::TempFolder temp{"varnel-remote-copies"};
  fs::path top = core::PathCanon::canonical(temp.path().string());
  fs::path home = top / "home";
  fs::path session = home / "proj";
  fs::path theirHome = top / "b-home";
  core::FileService theirs{core::FileService::defaultRoots(theirHome.string()), core::FileService::kMaxReadBytes};
  RemoteCopies::Calls calls;
  base::Waiters<base::Uuid> waits;
  base::Uuid caller = base::Uuid::random();
  base::Uuid other = base::Uuid::random();
  std::unique_ptr<RemoteCopies> copies;
};

TEST_F(RemoteCopiesTest, ChecksBeforeAnythingIsContacted) {
  put(session / "notes.txt", "n");
  struct Case {
    std::string name;
    std::string arguments;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"no machine", R"({"paths":["a"]})", "machine is required: the PC's name or id from varnel_list_machines."},
           {"no paths", R"({"machine":"B","paths":["  ", 3]})", "paths is required: a list of files or folders."},
           {"201 paths", R"({"machine":"B","paths":[)" + [] {
              std::string list;
              for (int i = 0; i < 201; ++i) list += std::string(i ? "," : "") + "\"a\"";
              return list;
            }() + "]}",
            "At most 200 paths at a time; copy a folder instead."},
           {"unknown PC", R"({"machine":"Z","paths":["a"]})", "No PC named \"Z\"."},
           {"from is machine", R"({"machine":"B","from":"B","paths":["/a"]})",
            "from and machine are the same PC. To copy files within B-net, use varnel_run there."},
           {"relative with from", R"({"machine":"C","from":"B","paths":["a"]})",
            "With from, paths must be absolute paths on B-net."},
           {"missing file", R"({"machine":"B","paths":["missing.txt","notes.txt"]})",
            "missing.txt does not exist on this PC."},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(copies->varnelPutFiles(args(c.arguments), caller, {})), (RemoteCopies::CallResult{c.text, true}));
  }
  EXPECT_EQ(call(copies->varnelGetFiles(args(R"({"machine":"B","paths":["a"],"to":"../x"})"), caller, {})).text,
            "to must be an absolute folder on this PC or a folder inside this session's folder (without ..): ../x");
  EXPECT_TRUE(sentTypes().empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(grants.empty());
}

// A put: the receiving node's answers decide the outcome; the read grant is the receiving
// PC's alone and ends with the call.
TEST_F(RemoteCopiesTest, APutIsCarriedOutByTheReceivingNode) {
  put(session / "notes.txt", "n");
  const std::string notes = (session / "notes.txt").string();
  struct Case {
    std::string name;
    Script script;
    std::string text;  // the error; empty: done
  };
  for (const Case& c : std::vector<Case>{
           {"done", peerNode(true, true,
                             [](http::ServerWebSocket& socket, const wire::WireCopyStart& start) {
                               socket.sendText(json(M::CopyProgress{doneAll(start, "/home/b/Varnel Files/A")}));
                             }),
            ""},
           {"refused there", peerNode(true, true,
                                      [](http::ServerWebSocket& socket, const wire::WireCopyStart& start) {
                                        socket.sendText(json(M::CopyProgress{{.copy = start.copy, .error = "no room"}}));
                                      }),
            "B did not copy the files: no room"},
           {"lost mid-copy", peerNode(true, true,
                                      [](http::ServerWebSocket& socket, const wire::WireCopyStart&) { socket.close(); }),
            "Lost the connection to B, so the copy stopped there."},
           {"an older node", peerNode(false, true, nullptr),
            "B runs an older Varnel Code that cannot copy files without a session: Varnel Code on that PC must be "
            "updated first. Until then, open a session there with files on varnel_open_session, or use "
            "varnel_send_files and varnel_fetch_files with a session you opened."},
           {"shells off", peerNode(true, false, nullptr),
            "B does not allow shells from other devices (its \"Open terminals\" setting is off), so files cannot be "
            "copied to or from it without a session. Ask the user to turn it on in that PC's settings."},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      script = c.script;
      sent.clear();
      grants.clear();
    }
    const auto result = call(copies->varnelPutFiles(args(R"({"machine":"B","paths":["notes.txt"],"to":"in"})"), caller, {}));
    if (c.text.empty()) {
      ASSERT_FALSE(result.isError) << result.text;
      auto parsed = Result::parse(result.text);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->state, Result::State::Done);
      EXPECT_EQ(parsed->machine, "B");
      EXPECT_EQ(parsed->folder, "/home/b/Varnel Files/A");
      ASSERT_EQ(parsed->files.size(), 1u);
      EXPECT_EQ(parsed->files[0].path, "/home/b/Varnel Files/A/notes.txt");
      std::lock_guard guard(lock);
      const auto start = std::find_if(sent.begin(), sent.end(), [](const C& m) { return m.as<C::StartCopy>(); });
      ASSERT_NE(start, sent.end());
      const wire::WireCopyStart& request = start->as<C::StartCopy>()->start;
      EXPECT_EQ(request.paths, std::vector<std::string>{notes});
      EXPECT_EQ(request.source, "m0");
      EXPECT_EQ(request.sourceName, "A");
      EXPECT_EQ(request.to, "in");
      EXPECT_EQ(request.copy, parsed->transfer);
    } else {
      EXPECT_EQ(result, (RemoteCopies::CallResult{c.text, true}));
    }
    std::lock_guard guard(lock);
    if (c.name == "an older node" || c.name == "shells off") {
      EXPECT_TRUE(grants.empty());
    } else {
      ASSERT_EQ(grants.size(), 2u);
      EXPECT_EQ(grants[0].machine, "m1");
      EXPECT_EQ(grants[0].paths, std::vector<std::string>{notes});
      EXPECT_EQ(grants[1].transfer, grants[0].transfer);
      EXPECT_TRUE(grants[1].paths.empty());
    }
  }
}

// With from, the files go straight from the third PC: the request names it, its absolute
// paths go as given, and this PC grants nothing. From naming this PC is a put from here.
TEST_F(RemoteCopiesTest, APutFromAThirdPC) {
  put(session / "notes.txt", "n");
  {
    std::lock_guard guard(lock);
    script = peerNode(true, true, [](http::ServerWebSocket& socket, const wire::WireCopyStart& start) {
      socket.sendText(json(M::CopyProgress{doneAll(start, "/b/in")}));
    });
  }
  const auto third = call(copies->varnelPutFiles(args(R"({"machine":"B","from":"C","paths":[" /srv/x.txt "]})"), caller, {}));
  ASSERT_FALSE(third.isError) << third.text;
  EXPECT_EQ(Result::parse(third.text)->source, "C-net");
  const auto here = call(copies->varnelPutFiles(args(R"({"machine":"B","from":"a","paths":["notes.txt"]})"), caller, {}));
  ASSERT_FALSE(here.isError) << here.text;
  EXPECT_EQ(Result::parse(here.text)->source, std::nullopt);
  std::lock_guard guard(lock);
  std::vector<wire::WireCopyStart> starts;
  for (const C& message : sent)
    if (const auto* start = message.as<C::StartCopy>()) starts.push_back(start->start);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].source, "m2");
  EXPECT_EQ(starts[0].sourceName, "C-net");
  EXPECT_EQ(starts[0].paths, std::vector<std::string>{"/srv/x.txt"});
  EXPECT_EQ(starts[1].source, "m0");
  EXPECT_EQ(starts[1].paths, std::vector<std::string>{(session / "notes.txt").string()});
  ASSERT_EQ(grants.size(), 2u);  // the second put's grant and its end
  EXPECT_EQ(grants[0].transfer, starts[1].copy);
}

// A copy that outlasts the call slice answers copying; the wait picks it up, only for its
// own session; a hang-up stops it on the receiving PC.
TEST_F(RemoteCopiesTest, SlowCopiesWaitsAndHangUps) {
  put(session / "notes.txt", "n");
  std::promise<wire::WireCopyStart> started;
  auto startedOnce = std::make_shared<std::once_flag>();
  std::shared_ptr<http::ServerWebSocket> receiver;
  {
    std::lock_guard guard(lock);
    script = peerNode(true, true, [&, startedOnce](http::ServerWebSocket& socket, const wire::WireCopyStart& start) {
      std::call_once(*startedOnce, [&] {
        receiver = socket.shared_from_this();
        started.set_value(start);
      });
    });
  }
  const auto first = call(copies->varnelPutFiles(args(R"({"machine":"B","paths":["notes.txt"]})"), caller, {}));
  auto parsed = Result::parse(first.text);
  ASSERT_TRUE(parsed) << first.text;
  EXPECT_EQ(parsed->state, Result::State::Copying);
  const std::string handle = parsed->transfer;
  EXPECT_EQ(call(copies->varnelFilesWait(args(R"({"transfer":")" + handle + "\"}"), other, {})).text,
            "Unknown transfer " + handle + ". Use the transfer handle returned by varnel_put_files or varnel_get_files.");
  const wire::WireCopyStart start = started.get_future().get();
  receiver->sendText(json(M::CopyProgress{doneAll(start, "/b/in")}));
  const auto done = call(copies->varnelFilesWait(args(R"({"transfer":" )" + handle + " \"}"), caller, {}));
  EXPECT_EQ(Result::parse(done.text)->state, Result::State::Done);
  // Collected again, as often as asked, until the tick forgets it.
  EXPECT_EQ(call(copies->varnelFilesWait(args(R"({"transfer":")" + handle + "\"}"), caller, {})).text, done.text);

  std::atomic<bool> gone{false};
  auto hanging = std::async(std::launch::async, [&] {
    return call(copies->varnelPutFiles(args(R"({"machine":"B","paths":["notes.txt"]})"), caller, [&] { return gone.load(); }));
  });
  ASSERT_TRUE(test_support::eventually([&] {
    const auto types = sentTypes();
    return std::count(types.begin(), types.end(), "copy.start") == 2;
  }));
  gone = true;
  EXPECT_EQ(hanging.get(), (RemoteCopies::CallResult{"Cancelled; the copy was stopped. Files already copied stay in .", true}));
  EXPECT_TRUE(test_support::eventually([&] {
    const auto types = sentTypes();
    return std::count(types.begin(), types.end(), "copy.stop") == 1;
  }));
}

// Six overlapping calls of one session: five run, the sixth is refused, another session's
// call is not counted against it.
TEST_F(RemoteCopiesTest, AtMostFiveCopiesRunFromOneSession) {
  put(session / "notes.txt", "n");
  {
    std::lock_guard guard(lock);
    script = peerNode(true, true, nullptr);
  }
  std::vector<std::future<RemoteCopies::CallResult>> running;
  for (int i = 0; i < 6; ++i)
    running.push_back(std::async(std::launch::async, [&] {
      return call(copies->varnelPutFiles(args(R"({"machine":"B","paths":["notes.txt"]})"), caller, {}));
    }));
  int refused = 0;
  for (auto& result : running) {
    const auto got = result.get();
    if (got.isError) {
      ++refused;
      EXPECT_EQ(got.text, "At most 5 copies can run at once from this session. Wait for one with varnel_files_wait.");
    } else {
      EXPECT_EQ(Result::parse(got.text)->state, Result::State::Copying);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Result::parse(call(copies->varnelPutFiles(args(R"({"machine":"B","paths":["notes.txt"]})"), other, {})).text)->state,
            Result::State::Copying);
  // The calling session ends: its copies stop on the other PC and leave.
  base::blocking(executor, [&] { copies->callerEnded(caller); });
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const auto& entry) { return entry.second->caller == caller; }), 0);
  EXPECT_TRUE(test_support::eventually([&] {
    const auto types = sentTypes();
    return std::count(types.begin(), types.end(), "copy.stop") == 5;
  }));
}

// A get pulls from the other PC's file routes into the session's attachment folder (named
// as the device network names that PC), beside names that are taken.
TEST_F(RemoteCopiesTest, AGetPullsIntoTheSessionsFolder) {
  put(theirHome / "out" / "r.txt", "result");
  put(theirHome / "out" / "sub" / "s.txt", "sub");
  put(theirHome / "log.txt", "log");
  put(session / ".varnel" / "attachments" / "B-net" / "log.txt", "mine");
  {
    std::lock_guard guard(lock);
    script = peerNode(true, true, nullptr);
  }
  const auto result = call(copies->varnelGetFiles(args(R"({"machine":"B","paths":["~/out","log.txt","~/none"]})"), caller, {}));
  ASSERT_FALSE(result.isError) << result.text;
  auto parsed = Result::parse(result.text);
  ASSERT_TRUE(parsed) << result.text;
  EXPECT_EQ(parsed->state, Result::State::Done);
  const fs::path into = session / ".varnel" / "attachments" / "B-net";
  EXPECT_EQ(parsed->folder, into.string());
  ASSERT_EQ(parsed->files.size(), 2u);
  EXPECT_EQ(parsed->files[0].path, (into / "out").string());
  EXPECT_TRUE(parsed->files[0].isFolder);
  EXPECT_EQ(parsed->files[1].path, (into / "log (2).txt").string());
  ASSERT_EQ(parsed->failed.size(), 1u);
  EXPECT_TRUE(parsed->failed[0].starts_with("~/none: ")) << parsed->failed[0];
  std::ifstream sub(into / "out" / "sub" / "s.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sub), {}), "sub");
}

// A link in the session folder never leads a get out of it: at ".varnel" (the attachment
// folder's way) and inside a relative "to" the call fails, and nothing lands behind the link.
TEST_F(RemoteCopiesTest, AGetNeverLandsThroughALinkInTheSessionFolder) {
  put(theirHome / "log.txt", "log");
  {
    std::lock_guard guard(lock);
    script = peerNode(true, true, nullptr);
  }
  struct Case {
    const char* name;
    fs::path link;
    std::string arguments;
  };
  const Case cases[] = {
      {"the attachment folder", session / ".varnel", R"({"machine":"B","paths":["log.txt"]})"},
      {"a relative to", session / "linked", R"({"machine":"B","paths":["log.txt"],"to":"linked/in"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = session.parent_path() / ("outside-" + c.link.filename().string());
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, c.link);
    const auto result = call(copies->varnelGetFiles(args(c.arguments), caller, {}));
    EXPECT_TRUE(result.isError) << result.text;
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(c.link);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
