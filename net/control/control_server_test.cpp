/*
 * Tests the control server from outside, over real sockets. ServedControl runs serveControl on a
 * thread of the test process, Middle sits between a device and that server to alter answers,
 * JoinRun runs a mesh node, and runProgram starts the built command. Tests that need a working
 * server are skipped where nebula is not installed. Many checks compare message text exactly, so a
 * changed wording in the server or client breaks them.
 */
#include "net/control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "net/mesh/enroll_client.h"
#include "net/mesh/mesh_node.h"
#include "net/control/testing/udp_peer.h"
#include "platform/process/child_launch.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// Binds loopback with port 0, so the kernel picks an unused port, then reads it back with
// getsockname. The socket is closed before returning, because the server under test has to bind
// the port itself. The type matters: TCP and UDP ports are separate.
std::uint16_t freePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool haveNebula() {
  // An unset PATH is searched as an empty one, since a null pointer must not be turned into a
  // string.
  return platform::findExecutable("nebula", ::getenv("PATH") ? ::getenv("PATH") : "").has_value();
}

// A control server on loopback, run in-process until the test ends.
class ServedControl {
 public:
  // `manageListen` and `manageToken`: the management API too.
  explicit ServedControl(const fs::path& dir, std::string manageListen = "", std::string manageToken = "")
      : port_(freePort(SOCK_STREAM)) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_);
    // The arguments are captured by value because the thread outlives the constructor. It also
    // uses the members through this, which is why the destructor joins it before they go away.
    thread_ = std::thread([this, dir, url, manageListen, manageToken] {
      result_ = serveControl(context_, {.dir = dir, .serverURL = url,
                                        .listenAddr = "127.0.0.1:" + std::to_string(port_),
                                        .stunAddr = "127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM)),
                                        .manageListen = manageListen,
                                        .manageToken = manageToken,
                                        .onReady = [this](const ServeReady&) { ready_ = true; }});
      // Set after result_, and also when the start fails, so waitReady can stop waiting for a
      // server that will not come.
      ended_ = true;
    });
  }
  ~ServedControl() {
    // serveControl blocks until its context ends, so the cancel must come before the join or the
    // join would wait forever.
    context_.cancel();
    thread_.join();
  }
  bool waitReady() {
    // Ends early when the server has returned, then reports ready_ alone, so a failed start gives
    // false without using up the time. 40 seconds is longer than the server's own default health
    // wait of 30.
    return test_support::eventually([&] { return ready_.load() || ended_.load(); }, std::chrono::seconds(40)) &&
           ready_;
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  RunContext context_;
  std::uint16_t port_;
  // Atomic because the server's thread sets both flags while the test's thread polls them.
  std::atomic<bool> ready_{false};
  std::atomic<bool> ended_{false};
  base::Result<void, Failure> result_;
  std::thread thread_;
};

// A machine in the middle: forwards to the real server and rewrites its answers.
class Middle {
 public:
  Middle(std::uint16_t target, std::function<std::string(std::string)> rewrite)
      : server_({.host = "127.0.0.1", .port = 0},
                [this, target, rewrite](std::shared_ptr<http::HTTPConnection> connection,
                                        http::HTTPServer::Request request) {
                  // Forwards on a detached thread, so the handler returns at once. The thread
                  // holds copies of all it uses and no pointer to Middle, so it may outlive it.
                  // Only method, path, body and a content type go on, without the query, which is
                  // enough for enrolling.
                  std::thread([connection, request, target, rewrite] {
                    auto answer = http::HTTPClient::send("127.0.0.1", target, request.method, request.path,
                                                         {{"Content-Type", "application/json"}}, request.body, 20);
                    if (answer.isError()) return connection->respond(http::HTTPServer::Response::text("x", 502));
                    connection->respond({.status = answer.value().status, .body = rewrite(answer.value().body)});
                  }).detach();
                }) {
    // The server is made with port 0, so the real port is known only after start.
    port_ = server_.start().value();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  http::HTTPServer server_;
  std::uint16_t port_ = 0;
};

// Four enrollments with an invite each: through a middle that alters the reply, through one that
// swaps the key, with the fingerprint removed, and directly. Only the last may succeed.
TEST(ControlServer, DevicesTrustOnlyTheServerTheirInviteNames) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed (scripts/install-deps.sh)";
  test_support::TempFolder folder("varnel-net");
  ServedControl served(folder.path() / "control");
  ASSERT_TRUE(served.waitReady());
  auto spawner = platform::ProcessSpawner::create().releaseValue();
  NebulaCert certs(*spawner, "nebula-cert");
  // Goes through admin.json and the admin endpoint as the command does. The empty user becomes
  // "varnel" on the server.
  auto invite = [&] {
    auto requested = requestInvite(folder.path() / "control", "");
    EXPECT_TRUE(requested.isOk());
    return Invite::parse(requested.value().code).value();
  };

  // A middle machine that changes the signed reply (another certificate, say).
  Middle tamper(served.port(), [](std::string body) {
    auto at = body.find("100.64.0.");
    if (at != std::string::npos) body[at + 9] = body[at + 9] == '7' ? '8' : '7';
    return body;
  });
  Invite first = invite();
  // Only the address is redirected; the fingerprint in the invite still names the real server.
  first.controlURL = tamper.url();
  auto tampered = enrollDevice(first, folder.path() / "d1", "pc-a", "Linux", "", certs);
  ASSERT_TRUE(tampered.isError());
  EXPECT_EQ(tampered.error().text, "제어 서버를 확인하지 못했어요 (서명이 맞지 않아요)");

  // One that answers with a key of its own, signing its own reply.
  Middle impostor(served.port(), [](std::string body) {
    auto at = body.find("\"serverKey\":\"");
    // The searched text is 13 characters long, so this is the first character of the key, changed
    // to A or to B if it was A.
    if (at != std::string::npos) body[at + 13] = body[at + 13] == 'A' ? 'B' : 'A';
    return body;
  });
  Invite second = invite();
  second.controlURL = impostor.url();
  auto impersonated = enrollDevice(second, folder.path() / "d2", "pc-b", "Linux", "", certs);
  ASSERT_TRUE(impersonated.isError());
  // The text differs from the signature failure above, which shows that the key is held against
  // the invite's fingerprint.
  EXPECT_EQ(impersonated.error().text, "제어 서버를 확인하지 못했어요 (초대 코드의 서버가 아니에요)");

  // An invite without the server's fingerprint is not used at all.
  Invite third = invite();
  // The address is still that of the real server, so the missing fingerprint alone must stop the
  // enrollment.
  third.serverKey.clear();
  EXPECT_EQ(enrollDevice(third, folder.path() / "d3", "pc-c", "Linux", "", certs).error().text,
            "초대 코드에 제어 서버의 지문이 없어요");

  // The real server directly: enrolled, and its node list answers a signed poll.
  Invite fourth = invite();
  auto device = enrollDevice(fourth, folder.path() / "d4", "pc-d", "Linux", "", certs);
  ASSERT_TRUE(device.isOk()) << device.error().text;
  auto list = pollNodes(served.url(), device.value(), 0, 30);
  ASSERT_TRUE(list.isOk()) << list.error().text;
  ASSERT_FALSE(list.value().nodes.empty());
  // Only the last entry is checked. Middle changes answers and not requests, so the real server
  // has handled the enrollments of pc-a and pc-b too, and they may be in the list.
  EXPECT_EQ(list.value().nodes.back().name, "pc-d");
  EXPECT_EQ(list.value().nodes.back().os, "Linux");
  // A poll signed with another key is refused.
  EnrolledDevice forged = device.value();
  forged.pollKey = std::string(64, '0');
  auto refused = pollNodes(served.url(), forged, 0, 30);
  ASSERT_TRUE(refused.isError());
  // The server gives 403 for a refused poll and 500 for its own trouble, so the status shows that
  // the poll was turned down and did not merely fail.
  EXPECT_NE(refused.error().text.find("HTTP 403"), std::string::npos) << refused.error().text;
}

struct Ran {
  // Stays -1 when the program could not be launched, which matches none of the statuses the tests
  // expect.
  int status = -1;
  std::string output;
};

// Runs the built program to its end, for at most 30 seconds. Standard error goes into the same
// output, so a test finds a message whichever stream it was written to.
Ran runProgram(const std::vector<std::string>& arguments) {
  auto spawner = platform::ProcessSpawner::create().releaseValue();
  auto child = spawner->launch({.program = VARNEL_NET_PROGRAM, .arguments = arguments,
                                .output = platform::StreamMode::Pipe, .errorToOutput = true});
  if (child.isError()) return {};
  auto done = platform::ChildLaunch::finish(child.value(), {.reading = child.value().takeOutput(),
                                                            .timeout = std::chrono::seconds(30)});
  return {done.value().status(), done.value().output};
}

// A join run in-process on its own thread, ended by the test on every path. The nebula
// program does not exist, so a run that gets as far as bringing the PC up fails there: what
// it failed on tells whether it went on to come up on its saved state.
struct JoinRun {
  // Starting the thread in the initializer list works only because thread is the last member:
  // context, mutex, failure and ended are built before it and can be used by it at once. Keep it
  // last.
  explicit JoinRun(MeshNodeOptions options)
      : thread([this, options = std::move(options)] {
          auto ran = runMeshNode(context, options);
          // Failure and ended change under one lock, so whoever sees ended under the lock also
          // sees the final text.
          std::lock_guard guard(mutex);
          if (ran.isError()) failure = ran.error().text;
          ended = true;
        }) {}
  ~JoinRun() {
    // The run may still be going when a check fails and the test returns early; cancelling first
    // lets the join finish.
    context.cancel();
    thread.join();
  }
  // The run's failure once it has ended within the deadline; nullopt while it runs.
  std::optional<std::string> waitFailure() {
    test_support::eventually([&] { return ended.load(); }, std::chrono::seconds(40));
    std::lock_guard guard(mutex);
    // Tells a run that is still going (nullopt) from one that ended without failure (an empty
    // string).
    if (!ended) return std::nullopt;
    return failure;
  }
  RunContext context;
  std::mutex mutex;
  std::string failure;  // guarded by mutex
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(ControlServer, AJoinOfAPCTheServerDeletedFailsItsStartWhileAnUnreachableServerDoesNot) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed (scripts/install-deps.sh)";
  test_support::TempFolder folder("varnel-net");
  // 40 characters, above the minimum of 32 that the command asks of a management token.
  const std::string token(40, 'k');
  const std::uint16_t managePort = freePort(SOCK_STREAM);
  // Held by pointer so the test can stop the server halfway and go on without it.
  auto served = std::make_unique<ServedControl>(folder.path() / "control",
                                                "127.0.0.1:" + std::to_string(managePort), token);
  ASSERT_TRUE(served->waitReady());
  // Copied now, because the expected messages are still needed after the server object is gone.
  const std::string controlURL = served->url();
  auto spawner = platform::ProcessSpawner::create().releaseValue();
  NebulaCert certs(*spawner, "nebula-cert");
  // Enrolls a device and saves both its control file and its identity, so that a later join can
  // start from the folder alone. Any failed step gives nullopt, which the assertion after the two
  // calls catches.
  auto enroll = [&](const std::string& name) -> std::optional<EnrolledDevice> {
    auto requested = requestInvite(folder.path() / "control", "");
    if (requested.isError()) return std::nullopt;
    auto invite = Invite::parse(requested.value().code).value();
    const fs::path dir = folder.path() / name;
    auto device = enrollDevice(invite, dir, name, "Linux", "", certs);
    if (device.isError()) return std::nullopt;
    if (saveControlFile(dir, {invite.controlURL, invite.localURL}).isError() ||
        saveEnrolledDevice(dir, device.value()).isError()) {
      return std::nullopt;
    }
    return device.value();
  };
  auto joinOptions = [&](const std::string& name) {
    return MeshNodeOptions{.dir = folder.path() / name,
                           .hostname = name,
                           .nodeAddr = "",
                           .tunnelPort = 0,
                           .secret = "mesh-secret",
                           .tunDevice = "vtj" + std::to_string(::getpid() % 100000),
                           .nebulaProgram = (folder.path() / "no-nebula").string()};
  };
  // Both outcomes start with this text and differ in what follows, so comparing the rest tells a
  // refused PC from one that went on to start nebula.
  const std::string lost = "기기 네트워크에 붙지 못했어요 (" + controlURL + "): ";
  const std::string cameUp = lost + "nebula를 실행하지 못했어요";

  auto deleted = enroll("pc-gone");
  auto kept = enroll("pc-kept");
  ASSERT_TRUE(deleted && kept);
  // The device belongs to "varnel" because its invite was asked for without a user. The delete
  // goes through the management API, on its own port and with its own token.
  auto removed = http::HTTPClient::send("127.0.0.1", managePort, "DELETE",
                                        "/users/varnel/nodes/" + std::to_string(deleted->id),
                                        {{"Authorization", "Bearer " + token}}, "", 10);
  ASSERT_TRUE(removed.isOk());
  ASSERT_EQ(removed.value().status, 200) << removed.value().text();

  {
    // The server answers that it has no record of this PC: the start fails on that, before
    // anything comes up.
    JoinRun run(joinOptions("pc-gone"));
    auto failure = run.waitFailure();
    ASSERT_TRUE(failure.has_value()) << "the join of a deleted PC is still running";
    // Compared in full, status and reason included: the join must stop on the server's 403 and not
    // on a connection error.
    EXPECT_EQ(*failure, lost + "기기 목록을 받지 못했어요 (HTTP 403): 등록되지 않은 기기예요");
  }
  {
    // A PC the server still lists goes on to come up (and fails only on the missing nebula).
    JoinRun run(joinOptions("pc-kept"));
    auto failure = run.waitFailure();
    ASSERT_TRUE(failure.has_value());
    // Only the beginning is compared, since the reason why the program could not be run may
    // follow.
    EXPECT_TRUE(failure->starts_with(cameUp)) << *failure;
  }

  // With the server gone, not even the deleted PC can be told it is no longer a member: it
  // comes up on what it saved, as every PC does while the server is away.
  served.reset();
  for (const char* name : {"pc-gone", "pc-kept"}) {
    JoinRun run(joinOptions(name));
    auto failure = run.waitFailure();
    ASSERT_TRUE(failure.has_value()) << name;
    EXPECT_TRUE(failure->starts_with(cameUp)) << name << ": " << *failure;
  }
}

// Needs no nebula: the start has to fail while finding the public address, before any certificate
// tool is run.
TEST(ControlServer, APublicURLFailsBeforeStartingWhenSTUNSeesNoPublicAddress) {
  test_support::TempFolder folder("varnel-net");
  // A STUN server that sees this PC at 127.0.0.1 (MAPPED-ADDRESS): no address devices can reach.
  control_testing::UdpPeer stun([](const std::string& request) {
    // A STUN binding success response, type 0x0101, whose 12 bytes of content are one attribute: 4
    // bytes of header and 8 of value. The brace list keeps the zero bytes, at which a string
    // literal would end.
    std::string out = {0x01, 0x01, 0, 12};
    // The magic cookie and transaction ID, bytes 4 to 19 of the request, are echoed so the client
    // can match the answer to its question.
    out += request.substr(4, 16);
    // Attribute 0x0001 with length 8: a zero byte, family 1 for IPv4, port 0x1000 (4096) and the
    // four address bytes.
    out += {0x00, 0x01, 0, 8, 0, 1, 0x10, 0x00, 127, 0, 0, 1};
    return out;
  });
  RunContext context;
  // A plain bool is enough here, because serveControl runs on this thread and calls onReady on it.
  bool ready = false;
  auto result = serveControl(context, {.dir = folder.path(), .serverURL = "public",
                                       .listenAddr = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)),
                                       .stunAddr = "127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM)),
                                       .publicSettings = {.stunServers = {"127.0.0.1:" + std::to_string(stun.port())},
                                                          .log = [](std::string_view) {}},
                                       .onReady = [&](const ServeReady&) { ready = true; }});
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().text, "STUN이 공인 주소가 아닌 127.0.0.1을 알려 줬어요");
  EXPECT_FALSE(ready);
  EXPECT_FALSE(fs::exists(folder.path() / "admin.json"));
  // The failure came before the certificate authority was made, so a failed public start leaves no
  // keys in the folder.
  EXPECT_FALSE(fs::exists(folder.path() / "ca.key"));
}

// Runs the real program with arguments that must fail, or only print help, before a server starts.
// The status separates the cases: 2 for an unknown flag, 0 for help, 1 for the rest.
TEST(ControlCommand, FailuresBeforeAnythingStartsTable) {
  test_support::TempFolder folder("varnel-net");
  std::string dir = "--dir=" + (folder.path() / "c").string();
  // Five characters and a line break, well below the 32 required.
  std::ofstream(folder.path() / "short.token") << "short\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // A part of the expected output, not the whole of it.
    std::string output;
  };
  const Case cases[] = {
      {{"control"}, 1, "사용법: varnel-net"},
      {{"control", "frob", dir}, 1, "사용법: varnel-net"},
      {{"control", "serve", "--nope"}, 2, "정의되지 않은 플래그예요: -nope"},
      {{"control", "serve", "--help"}, 0, "--manage-token-file"},
      {{"control", "serve", "--json"}, 1, "{\"event\":\"error\",\"message\":\"--dir가 필요해요\"}\n"},
      {{"control", "serve", dir}, 1, "--url이 필요해요"},
      {{"control", "serve", dir, "--url=auto", "--manage-listen=127.0.0.1:1"}, 1,
       "--manage-listen에는 --manage-token-file이 필요해요"},
      {{"control", "serve", dir, "--url=auto", "--manage-listen=127.0.0.1:1",
        "--manage-token-file=" + (folder.path() / "short.token").string()},
       1, "관리 비밀이 너무 짧아요 (32자 이상)"},
      // The ports are checked before any STUN server is asked.
      {{"control", "serve", dir, "--url=public", "--listen=nowhere"}, 1, "조정 서버 포트(nowhere)를 열지 못했어요"},
      {{"control", "invite", dir, "--json"}, 1, "이 기기에서 제어 서버가 돌고 있지 않아요"},
  };
  for (const Case& c : cases) {
    // Names the arguments in a failure message, as all cases share the same two checks.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    Ran ran = runProgram(c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.output;
    EXPECT_NE(ran.output.find(c.output), std::string::npos) << ran.output;
  }
}

TEST(ControlCommand, ASecondServerOnTheSamePortFailsBeforeWritingAnything) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed";
  test_support::TempFolder folder("varnel-net");
  ServedControl served(folder.path() / "control");
  ASSERT_TRUE(served.waitReady());
  fs::path second = folder.path() / "second";
  // The first server holds the listening port, and the TCP port is probed before the UDP one, so
  // the message is about the listening port whatever the state of the default STUN port.
  Ran ran = runProgram({"control", "serve", "--dir=" + second.string(), "--url=" + served.url(),
                        "--listen=127.0.0.1:" + std::to_string(served.port()), "--json"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.output.find("조정 서버 포트(127.0.0.1:" + std::to_string(served.port()) + ")를 열지 못했어요"),
            std::string::npos)
      << ran.output;
  // Only the key is checked: the folder itself is created before the ports are probed, so it may
  // exist.
  EXPECT_FALSE(fs::exists(second / "ca.key"));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
