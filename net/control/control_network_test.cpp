#include "net/control/control_network.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/json/json_writer.h"
#include "base/testing/temp_folder.h"
#include "net/control/manage/manage_api.h"
#include "net/invite/enrollment.h"
#include "net/invite/invite.h"
#include "net/window/window_proof.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

bool haveNebulaCert() {
  return platform::findExecutable("nebula-cert", ::getenv("PATH") ? ::getenv("PATH") : "").has_value();
}

// A control network over a real store and nebula-cert, with a clock the test moves.
class ControlNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveNebulaCert()) GTEST_SKIP() << "nebula-cert is not installed (scripts/install-deps.sh)";
    spawner_ = platform::ProcessSpawner::create().releaseValue();
    certs_ = std::make_unique<NebulaCert>(*spawner_, "nebula-cert");
    ASSERT_TRUE(certs_->makeCA(folder_.path() / "ca.crt", folder_.path() / "ca.key", "Varnel").isOk());
    ASSERT_TRUE(certs_->keygen(folder_.path() / "device.key", folder_.path() / "device.pub").isOk());
    store_ = ControlStore::open(folder_.path() / "db.sqlite").releaseValue();
    key_ = ServerKey::loadOrCreate(folder_.path() / "server.key").releaseValue();
    network_ = std::make_unique<ControlNetwork>(ControlNetworkOptions{
        .store = store_.get(), .certs = certs_.get(), .serverKey = key_.get(),
        .caCert = folder_.path() / "ca.crt", .caKey = folder_.path() / "ca.key",
        .workFolder = folder_.path(), .serverURL = "http://198.51.100.1:8443",
        .lighthouseHosts = {"198.51.100.1:4242"}, .baseline = now_ - 1000,
        .now = [this] { return now_; }, .onBlocklistChanged = [this] { ++blocklistChanges_; }});
  }

  std::string publicKey() {
    std::ifstream in(folder_.path() / "device.pub");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // An enrollment body for an invite code, as a device makes it.
  // `pollShare` "none": as a varnel-net from before the agreed poll key (no half, not in the proof).
  std::string enrollBody(const std::string& code, const std::string& hostname = "pc-a",
                         const std::string& proofKey = "", const std::string& pollShare = "") {
    Invite invite = Invite::parse(code).value();
    InviteKeys keys = InviteKeys::derive(invite.authKey);
    EnrollRequest request{.keyID = keys.keyID, .publicKey = publicKey(), .hostname = hostname,
                          .os = "Linux", .hardware = "", .nonce = randomToken(24),
                          .pollShare = pollShare == "none" ? "" : pollShare.empty() ? share_.text() : pollShare};
    lastNonce_ = request.nonce;
    request.proof = enrollProof(proofKey.empty() ? keys.enrollKey : proofKey, request);
    base::WireJSON body = base::WireJSON::object();
    body.set("keyID", base::WireJSON::string(request.keyID));
    body.set("publicKey", base::WireJSON::string(request.publicKey));
    body.set("hostname", base::WireJSON::string(request.hostname));
    body.set("os", base::WireJSON::string(request.os));
    body.set("hardware", base::WireJSON::string(request.hardware));
    body.set("nonce", base::WireJSON::string(request.nonce));
    if (!request.pollShare.empty()) body.set("pollShare", base::WireJSON::string(request.pollShare));
    body.set("proof", base::WireJSON::string(request.proof));
    return base::writeJson(body).value();
  }

  // The id and the lasting poll key of a device enrolled with `code`, as the device works
  // them out of the server's reply (nothing when refused).
  std::optional<std::pair<std::uint64_t, std::string>> enrolled(const std::string& code, const std::string& hostname) {
    auto reply = network_->enroll(enrollBody(code, hostname));
    if (reply.isError()) return std::nullopt;
    auto inner = base::WireJSON::parse(*base::WireJSON::parse(reply.value()).value()["reply"]->stringValue());
    const base::WireJSON* serverShare = inner.value()["pollShare"];
    auto key = agreedPollKey(share_.key, serverShare && serverShare->stringValue() ? *serverShare->stringValue() : "",
                             lastNonce_);
    if (!key) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(*inner.value()["id"]->integerValue()), *key};
  }

  std::size_t nodeCount() { return store_->nodes().value().size(); }

  test_support::TempFolder folder_{"varnel-net"};
  PollShare share_;
  std::string lastNonce_;
  std::int64_t now_ = 1'766'000'000'000;
  int blocklistChanges_ = 0;
  std::unique_ptr<platform::ProcessSpawner> spawner_;
  std::unique_ptr<NebulaCert> certs_;
  std::unique_ptr<ControlStore> store_;
  std::unique_ptr<ServerKey> key_;
  std::unique_ptr<ControlNetwork> network_;
};

TEST_F(ControlNetworkTest, AnInviteBuysOneSignedCertificate) {
  auto made = network_->invite("varnel", std::chrono::seconds(0));
  ASSERT_TRUE(made.isOk());
  EXPECT_EQ(made.value().expires, now_ + 24 * 3600 * 1000);
  Invite invite = Invite::parse(made.value().code).value();
  EXPECT_EQ(invite.serverKey, key_->fingerprint());
  EXPECT_EQ(invite.controlURL, "http://198.51.100.1:8443");
  // The store keeps only what the key derives.
  auto invites = store_->invites();
  ASSERT_TRUE(invites.isOk());
  for (const StoreInvite& stored : invites.value()) {
    EXPECT_EQ(stored.keyID.find(invite.authKey), std::string::npos);
    EXPECT_NE(stored.enrollKey, invite.authKey);
  }

  auto reply = network_->enroll(enrollBody(made.value().code));
  ASSERT_TRUE(reply.isOk()) << reply.error().text;
  auto outer = base::WireJSON::parse(reply.value()).releaseValue();
  const std::string inner = *outer["reply"]->stringValue();
  auto parsedReply = base::WireJSON::parse(inner).releaseValue();
  EXPECT_EQ(*parsedReply["address"]->stringValue(), "100.64.0.2");
  EXPECT_EQ(*parsedReply["group"]->stringValue(), "user-varnel");
  EXPECT_NE(parsedReply["cert"]->stringValue()->find("NEBULA CERTIFICATE"), std::string::npos);
  EXPECT_EQ(nodeCount(), 1u);

  // The same request again (a replay), or a new one with the spent key: refused, nothing stored.
  auto replay = network_->enroll(enrollBody(made.value().code, "pc-b"));
  ASSERT_TRUE(replay.isError());
  EXPECT_EQ(replay.error().kind, NetworkError::Kind::Refused);
  EXPECT_EQ(replay.error().text, "이미 쓴 초대 코드예요");
  EXPECT_EQ(nodeCount(), 1u);
}

TEST_F(ControlNetworkTest, BadEnrollmentsAreRefusedAndStoreNothing) {
  auto made = network_->invite("varnel", std::chrono::hours(1));
  ASSERT_TRUE(made.isOk());
  const std::string good = made.value().code;
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{", "등록 요청이 이상해요"},
      {"a number for a text", R"({"keyID":5})", "등록 요청이 이상해요"},
      {"wrong proof key", enrollBody(good, "pc-a", std::string(64, 'a')), "초대 코드가 맞지 않아요"},
      {"unknown invite", enrollBody(Invite{.controlURL = "u", .authKey = "nope", .serverKey = "f"}.code()),
       "초대 코드가 맞지 않아요"},
      {"a host name with a blank", enrollBody(good, "pc a"), "등록 요청이 이상해요"},
      {"an older varnel-net, with no poll share", enrollBody(good, "pc-a", "", "none"),
       std::string(kEnrollTooOldText)},
      {"a poll share that is no key", enrollBody(good, "pc-a", "", "c2hvcnQ"), "등록 요청이 이상해요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = network_->enroll(c.body);
    ASSERT_TRUE(reply.isError());
    EXPECT_EQ(reply.error().kind, NetworkError::Kind::Refused);
    EXPECT_EQ(reply.error().text, c.error);
  }
  EXPECT_EQ(nodeCount(), 0u);
  // Past its expiry the good invite is refused too.
  now_ += 3600 * 1000 + 1;
  auto late = network_->enroll(enrollBody(good));
  ASSERT_TRUE(late.isError());
  EXPECT_EQ(late.error().text, "초대 코드의 기한이 지났어요");
  EXPECT_EQ(nodeCount(), 0u);
  // The cleanup then removes it.
  EXPECT_EQ(network_->cleanupInvites().first, 1);
}

TEST_F(ControlNetworkTest, SuspendResumeAndDeleteMoveTheBlocklist) {
  for (const char* host : {"pc-a", "pc-b"}) {
    auto made = network_->invite("varnel", std::chrono::hours(1));
    ASSERT_TRUE(network_->enroll(enrollBody(made.value().code, host)).isOk());
  }
  auto otherInvite = network_->invite("other", std::chrono::hours(1));
  ASSERT_TRUE(network_->enroll(enrollBody(otherInvite.value().code, "pc-c")).isOk());
  auto open = network_->invite("varnel", std::chrono::hours(1));  // outstanding
  EXPECT_TRUE(network_->blocklist().empty());

  EXPECT_EQ(network_->suspend("varnel").value(), 2);
  EXPECT_EQ(network_->suspend("varnel").value(), 0);
  EXPECT_EQ(network_->blocklist().size(), 2u);
  // Suspending expired the outstanding invite.
  EXPECT_EQ(network_->enroll(enrollBody(open.value().code)).error().text, "초대 코드의 기한이 지났어요");
  auto listed = network_->nodes("varnel").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].expired);
  EXPECT_EQ(listed[0].leftover, "");

  EXPECT_EQ(network_->resume("varnel").value(), 2);
  EXPECT_TRUE(network_->blocklist().empty());

  // Another user's device is not this user's to delete.
  std::uint64_t otherId = network_->nodes("other").value().front().id;
  EXPECT_EQ(network_->deleteNode("varnel", otherId).error().kind, NetworkError::Kind::NoNode);
  EXPECT_EQ(network_->deleteNode("other", otherId).isOk(), true);
  // A deleted device's certificate stays refused.
  EXPECT_EQ(network_->blocklist().size(), 1u);
  EXPECT_EQ(network_->remove("varnel").value(), 2);
  EXPECT_EQ(network_->blocklist().size(), 3u);
  EXPECT_EQ(network_->nodes("varnel").error().kind, NetworkError::Kind::NoUser);
  EXPECT_GE(blocklistChanges_, 4);
}

TEST_F(ControlNetworkTest, CleanupDeletesTheSupersededTwinAndKeepsItRefused) {
  for (int i = 0; i < 2; ++i) {
    auto made = network_->invite("varnel", std::chrono::hours(1));
    ASSERT_TRUE(network_->enroll(enrollBody(made.value().code, "varnel-0a1b2c3d")).isOk());
  }
  auto made = network_->invite("varnel", std::chrono::hours(1));
  ASSERT_TRUE(network_->enroll(enrollBody(made.value().code, "laptop")).isOk());
  auto listed = network_->nodes("varnel").value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].leftover, "superseded");
  EXPECT_EQ(listed[1].leftover, "");
  auto [cleaned, errors] = network_->cleanup();
  EXPECT_EQ(errors, "");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].id, listed[0].id);
  EXPECT_EQ(cleaned[0].reason, "superseded");
  EXPECT_EQ(network_->nodes("varnel").value().size(), 2u);
  EXPECT_EQ(network_->blocklist().size(), 1u);
  // Nothing more to clean on the next pass.
  EXPECT_TRUE(network_->cleanup().first.empty());
}

// A device as its polls prove themselves: its id and poll key.
struct PollingDevice {
  std::uint64_t id = 0;
  std::string pollKey;
};

// The query of a poll of join run `run` (or, with `bye`, of that run's word that it stops)
// dated `time`.
std::map<std::string, std::string> signedQuery(const PollingDevice& device, std::int64_t time, bool bye,
                                               const std::string& run) {
  const std::string nonce = randomToken(24);
  const std::string text = bye ? byeProofText(device.id, time, nonce, run) : pollProofText(device.id, 0, time, nonce);
  std::map<std::string, std::string> query{{"node", std::to_string(device.id)},
                                           {"time", std::to_string(time)},
                                           {"nonce", nonce},
                                           {"run", run},
                                           {"mac", hmacBase64(device.pollKey, text)}};
  if (!bye) query["version"] = "0";
  return query;
}

// A device's polls register its window key; members' node lists carry it, and a key the
// poll's proof does not cover is refused.
TEST_F(ControlNetworkTest, PollsRegisterTheWindowKeyThatMembersNodeListsCarry) {
  std::vector<PollingDevice> devices;
  for (const char* host : {"pc-a", "pc-b"}) {
    auto made = network_->invite("varnel", std::chrono::hours(1));
    auto device = enrolled(made.value().code, host);
    ASSERT_TRUE(device.has_value());
    devices.push_back({device->first, device->second});
  }
  const PollingDevice a = devices[0], b = devices[1];
  const std::int64_t second = now_ / 1000;
  const std::string key = windowPublicText(X25519PrivateKey::generate());
  const std::string other = windowPublicText(X25519PrivateKey::generate());
  auto keyedQuery = [&](const PollingDevice& device, const std::string& signedKey, const std::string& sentKey) {
    auto query = signedQuery(device, second, false, "run");
    query["mac"] = hmacBase64(device.pollKey, pollProofText(device.id, 0, second, query["nonce"], signedKey));
    query["window"] = sentKey;
    return query;
  };
  auto keyOfBAsASees = [&]() -> std::optional<std::string> {
    auto self = network_->checkPoll(signedQuery(a, second, false, "a-run"));
    if (self.isError()) return std::nullopt;
    auto outer = base::WireJSON::parse(network_->pollReply(self.value(), randomToken(24)));
    auto inner = base::WireJSON::parse(*outer.value()["reply"]->stringValue());
    for (const base::WireJSON& node : *inner.value()["nodes"]->arrayValue()) {
      if (*node["id"]->integerValue() != static_cast<std::int64_t>(b.id)) continue;
      const base::WireJSON* window = node["window"];
      return window && window->stringValue() ? *window->stringValue() : std::string();
    }
    return std::nullopt;
  };
  EXPECT_EQ(keyOfBAsASees(), "");
  // Swapped on the way, not a key, or a poll proof without it: refused, nothing stored.
  for (auto query : {keyedQuery(b, key, other), keyedQuery(b, "short", "short"), keyedQuery(b, "", key)}) {
    auto refused = network_->checkPoll(query);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().kind, NetworkError::Kind::Refused);
  }
  EXPECT_EQ(keyOfBAsASees(), "");
  const std::int64_t before = network_->version();
  ASSERT_TRUE(network_->checkPoll(keyedQuery(b, key, key)).isOk());
  EXPECT_GT(network_->version(), before);  // held polls answer with the key
  EXPECT_EQ(keyOfBAsASees(), key);
  // A poll without a key (an older join) keeps the one registered.
  ASSERT_TRUE(network_->checkPoll(signedQuery(b, second, false, "run")).isOk());
  EXPECT_EQ(keyOfBAsASees(), key);
}

// The invite's text, once used, signs nothing: the device's polls and byes go with the key
// agreed at enrollment. A device enrolled before, whose record holds the key its invite
// derived, polls on with it.
TEST_F(ControlNetworkTest, AUsedInviteIsNoKeyToTheDevicesPolls) {
  auto made = network_->invite("varnel", std::chrono::hours(1));
  ASSERT_TRUE(made.isOk());
  const std::string fromInvite = InviteKeys::derive(Invite::parse(made.value().code).value().authKey).pollKey;
  auto device = enrolled(made.value().code, "pc-a");
  ASSERT_TRUE(device.has_value());
  EXPECT_NE(device->second, fromInvite);
  const std::int64_t second = now_ / 1000;
  // What the server says to a poll or a bye signed with `key`: nothing when it takes it.
  auto refusal = [&](const std::string& key, bool bye) -> std::optional<std::string> {
    auto query = signedQuery({device->first, key}, second, bye, "run");
    if (bye) {
      auto left = network_->leaving(query);
      return left.isOk() ? std::nullopt : std::optional(left.error().text);
    }
    auto node = network_->checkPoll(query);
    return node.isOk() ? std::nullopt : std::optional(node.error().text);
  };
  for (bool bye : {false, true}) {
    SCOPED_TRACE(bye ? "bye" : "poll");
    EXPECT_EQ(refusal(fromInvite, bye), std::string(kUnknownDeviceText));
    EXPECT_EQ(refusal(device->second, bye), std::nullopt);
  }

  auto user = store_->userByName("varnel");
  ASSERT_TRUE(user.isOk() && user.value());
  auto earlier = store_->addNode({.user = user.value()->id, .hostname = "pc-old", .os = "Linux",
                                  .pollKey = InviteKeys::derive("an earlier invite's key").pollKey,
                                  .created = now_});
  ASSERT_TRUE(earlier.isOk());
  EXPECT_TRUE(network_->checkPoll(signedQuery({earlier.value().id, earlier.value().pollKey}, second, false, "run")).isOk());
}

TEST_F(ControlNetworkTest, MembersLearnAtOnceOfADeviceThatComesOnlineOrSaysItStops) {
  std::vector<PollingDevice> devices;
  for (const char* host : {"pc-a", "pc-b"}) {
    auto made = network_->invite("varnel", std::chrono::hours(1));
    auto device = enrolled(made.value().code, host);
    ASSERT_TRUE(device.has_value());
    devices.push_back({device->first, device->second});
  }
  const PollingDevice a = devices[0], b = devices[1];
  const std::int64_t second = now_ / 1000;
  // Each poll starts as the server handles it and is held until the test ends it.
  auto poll = [&](const PollingDevice& device, const std::string& run) {
    auto query = signedQuery(device, second, false, run);
    auto node = network_->checkPoll(query);
    EXPECT_TRUE(node.isOk()) << node.error().text;
    if (node.isOk()) network_->pollStarted(node.value(), query["run"]);
  };
  auto bOnlineAsASees = [&]() -> std::optional<bool> {
    auto self = network_->checkPoll(signedQuery(a, second, false, "a-run"));
    if (self.isError()) return std::nullopt;
    auto outer = base::WireJSON::parse(network_->pollReply(self.value(), randomToken(24)));
    auto inner = base::WireJSON::parse(*outer.value()["reply"]->stringValue());
    for (const base::WireJSON& node : *inner.value()["nodes"]->arrayValue()) {
      if (*node["id"]->integerValue() == static_cast<std::int64_t>(b.id)) return *node["online"]->boolValue();
    }
    return std::nullopt;
  };
  poll(a, "a-run");

  // B's first poll raises the version: every held poll answers with B online.
  std::int64_t before = network_->version();
  poll(b, "first");
  EXPECT_GT(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), true);
  // Polling on (a second poll beside the held one) is no change.
  before = network_->version();
  poll(b, "first");
  EXPECT_EQ(network_->version(), before);

  // Refused byes change nothing: a wrong key, a poll's proof offered as a bye, a stale time,
  // a run the proof does not name, no run.
  struct Refused {
    const char* name;
    PollingDevice device;
    std::int64_t time;
    bool pollProof;
    std::optional<std::string> run;  // replaces the signed one
  };
  const Refused refused[] = {
      {"another device's key", {b.id, a.pollKey}, second, false, std::nullopt},
      {"a poll's proof", b, second, true, std::nullopt},
      {"ten minutes old", b, second - 600, false, std::nullopt},
      {"another run", b, second, false, "second"},
      {"no run", b, second, false, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto query = signedQuery(c.device, c.time, true, c.run && c.run->empty() ? "" : "first");
    if (c.pollProof) {
      query["mac"] = hmacBase64(b.pollKey, pollProofText(b.id, 0, c.time, query["nonce"]));
    }
    if (c.run && !c.run->empty()) query["run"] = *c.run;
    auto left = network_->leaving(query);
    ASSERT_TRUE(left.isError());
    EXPECT_EQ(left.error().kind, NetworkError::Kind::Refused);
    EXPECT_EQ(network_->version(), before);
    EXPECT_EQ(bOnlineAsASees(), true);
  }

  // B says it stops: offline at once although its polls are still held and it was seen a
  // moment ago, and the version rises so members' long polls carry it.
  ASSERT_TRUE(network_->leaving(signedQuery(b, second, true, "first")).isOk());
  EXPECT_GT(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), false);
  // A poll of that run sent just before its bye, arriving after it, does not bring it back.
  before = network_->version();
  poll(b, "first");
  EXPECT_EQ(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), false);
  EXPECT_FALSE(network_->nodes("varnel").value()[1].online);

  // B started again within the same second: the new run's first poll brings it online, and
  // members learn it.
  poll(b, "second");
  EXPECT_GT(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), true);

  // B's process is killed: its held polls are cut off from its side. While one still waits
  // B stays online; when the last is cut off B is offline at once (seen a moment ago), and
  // members learn it; a poll ended by its answer is no such word.
  poll(b, "second");
  for (int answered = 0; answered < 3; ++answered) network_->pollEnded(b.id, false);  // two remain
  EXPECT_EQ(bOnlineAsASees(), true);
  before = network_->version();
  network_->pollEnded(b.id, true);
  EXPECT_EQ(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), true);
  network_->pollEnded(b.id, true);
  EXPECT_GT(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), false);
  // Its next run polls: online again, and members learn that too.
  before = network_->version();
  poll(b, "third");
  EXPECT_GT(network_->version(), before);
  EXPECT_EQ(bOnlineAsASees(), true);
  network_->pollEnded(b.id, false);
  EXPECT_EQ(bOnlineAsASees(), true);
}

TEST_F(ControlNetworkTest, ManagementAnswersTable) {
  auto tick = std::chrono::steady_clock::time_point{};
  Limiter authorised(20, 5, [&] { return tick; });
  Limiter open(10, 2, [&] { return tick; });
  const std::string secret = std::string(32, 's');
  auto ask = [&](std::string method, std::string path, std::string body = "", bool auth = true) {
    http::HTTPServer::Request request{.method = method, .path = path, .body = body};
    if (auth) request.headers["authorization"] = "Bearer " + secret;
    return manageAnswer(*network_, secret, authorised, open, request);
  };
  struct Case {
    std::string method, path, body;
    int status;
    std::string contains;
  };
  const Case cases[] = {
      {"GET", "/health", "", 200, "{\"ok\":true}"},
      {"POST", "/invite", R"({"user":"varnel","expiresIn":0})", 200, "\"code\":\"varnel1."},
      {"POST", "/invite", R"({"user":"varnel","expiresIn":604801})", 400, "bad_expires"},
      {"POST", "/invite", R"({"user":"varnel","expiresIn":1.5})", 400, "bad_request"},
      {"POST", "/invite", R"({"user":"varnel","extra":1})", 400, "bad_request"},
      {"POST", "/invite", std::string(5000, ' ') + "{}", 400, "bad_request"},
      {"POST", "/invite", R"({"user":"Varnel"})", 400, "bad_user"},
      {"GET", "/users/nobody/nodes", "", 404, "no_user"},
      {"GET", "/users/varnel/nodes", "", 200, "\"nodes\":[]"},
      {"DELETE", "/users/varnel/nodes/0", "", 400, "bad_node"},
      {"DELETE", "/users/varnel/nodes/x1", "", 400, "bad_node"},
      {"DELETE", "/users/varnel/nodes/77", "", 404, "no_node"},
      {"POST", "/users/varnel/suspend", "", 200, "\"nodes\":0"},
      {"GET", "/users/varnel/suspend", "", 405, ""},
      {"GET", "/nowhere", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = ask(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.contains), std::string::npos) << answer.body;
  }
  // A wrong secret: 401 until the open bucket (10, less the health check above) runs dry,
  // then 429 with Retry-After, before the caller learns it is unauthorised.
  for (int i = 0; i < 9; ++i) {
    http::HTTPServer::Request request{.method = "GET", .path = "/users/varnel/nodes"};
    request.headers["authorization"] = "Bearer " + std::string(32, 'x');
    EXPECT_EQ(manageAnswer(*network_, secret, authorised, open, request).status, 401);
  }
  auto limited = ask("GET", "/health", "", false);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["Retry-After"], "1");
  tick += std::chrono::seconds(1);  // two more tokens
  EXPECT_EQ(ask("GET", "/health", "", false).status, 200);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
