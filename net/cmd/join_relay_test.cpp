/*
 * Starts the relay agent and the share client from real key and certificate files in a temporary
 * folder and checks the lines they write. The fixture makes a set of flags that fits together, and
 * the failure cases spoil it one flag at a time, so each message can be traced to one cause. One
 * test attaches to a relay server in the same process and follows the agent from connecting to
 * being stopped. Lines can arrive from the agent's thread, so the fixture collects them under a
 * lock.
 */
#include "net/cmd/join_relay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "net/relay/key_file.h"
#include "net/relay/relay_server.h"
#include "net/relay/share_client.h"
#include "net/relay/testing/test_service.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

// The lines a reporter wrote, in order.
struct Lines {
  std::mutex lock;
  std::vector<std::string> out;
  std::vector<std::string> log;
  // Returns a copy, so a test can look at several lines without holding the lock while the agent
  // goes on writing.
  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return out;
  }
};

class JoinRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = loadOrCreateKey(folder.path() / "relay.key");
    ASSERT_TRUE(key.isOk());
    nodeKey = publicKeyText(key.value());
    certFile = (folder.path() / "node.cert").string();
    // The certificate names the public half of relay.key and is valid for an hour, so flags()
    // yields a matching pair. The temporary stream closes at the end of the statement, which puts
    // the text in the file before any start reads it.
    std::ofstream(certFile) << service.issue({.typ = "node", .sub = "acct", .node = "n1", .key = nodeKey,
                                              .exp = currentUnixSeconds() + 3600});
  }
  std::unique_ptr<JoinRelay> start(const JoinRelayFlags& flags, bool json = true) {
    // Replaces the reporter of an earlier call. A running agent refers to that one, so a test must
    // let go of its agent before it calls start again. Error text is dropped.
    reporter.emplace(
        json, [this](std::string_view line) { std::lock_guard guard(lines.lock); lines.out.emplace_back(line); },
        [](std::string_view) {});
    return JoinRelay::start(flags, {.nodeAddr = "127.0.0.1:1", .secret = "s"}, *reporter,
                            [this](std::string_view line) {
                              std::lock_guard guard(lines.lock);
                              lines.log.emplace_back(line);
                            });
  }
  JoinRelayFlags flags(std::string url) {
    return {.url = std::move(url), .serviceKey = service.publicKeyText(), .certFile = certFile,
            .keyFile = (folder.path() / "relay.key").string()};
  }

  test_support::TempFolder folder{"varnel-join-relay"};
  relay_testing::TestService service;
  std::string nodeKey;
  std::string certFile;
  Lines lines;
  std::optional<Reporter> reporter;
};

TEST_F(JoinRelayTest, NoCertificateFileMeansNoAgentAndNoLine) {
  // An empty flag and a path that does not exist are separate checks in start, and both must stay
  // silent.
  for (const std::string& file : {std::string(), (folder.path() / "missing.cert").string()}) {
    SCOPED_TRACE(file);
    JoinRelayFlags given = flags("ws://127.0.0.1:9/node");
    given.certFile = file;
    EXPECT_EQ(start(given), nullptr);
    EXPECT_TRUE(lines.snapshot().empty());
  }
}

// Each refused start is one "failed" line and no agent.
TEST_F(JoinRelayTest, AFailedStartIsOneFailedLine) {
  const std::string relayFailed = R"({"event":"relay","relay":"failed","message":")";
  const std::string kBadURL = "중계기 주소가 이상해요 (wss://이름:포트/경로, ws://는 이 PC 안의 중계기만): ";
  struct Case {
    std::function<void(JoinRelayFlags&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](JoinRelayFlags& f) { f.url.clear(); }, "이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key)"},
      {[](JoinRelayFlags& f) { f.serviceKey.clear(); }, "이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key)"},
      {[](JoinRelayFlags& f) { f.serviceKey = "short"; }, "서비스 공개 키가 이상해요 (base64url 32바이트)"},
      {[](JoinRelayFlags& f) { f.keyFile.clear(); }, "--relay-key-file이 필요해요"},
      {[](JoinRelayFlags& f) { f.url = "https://relay.example/node"; }, kBadURL + "https://relay.example/node"},
      {[](JoinRelayFlags& f) { f.url = "ws://relay.example/node"; }, kBadURL + "ws://relay.example/node"},
      {[](JoinRelayFlags& f) { f.url = "ws://10.0.0.1:8490/node"; }, kBadURL + "ws://10.0.0.1:8490/node"},
      {[](JoinRelayFlags& f) { f.url = "ws://127.0.0.1:70000/node"; }, kBadURL + "ws://127.0.0.1:70000/node"},
      {[](JoinRelayFlags& f) { f.url = "wss://relay.example:/node"; }, kBadURL + "wss://relay.example:/node"},
      {[](JoinRelayFlags& f) { f.url = "wss://[::1/node"; }, kBadURL + "wss://[::1/node"},
      {[](JoinRelayFlags& f) { f.url = "wss:///node"; }, kBadURL + "wss:///node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared without the lock, because refused starts leave no agent thread that could be
    // writing.
    lines.out.clear();
    JoinRelayFlags given = flags("ws://127.0.0.1:9/node");
    c.change(given);
    EXPECT_EQ(start(given), nullptr);
    // Comparing the whole vector also proves that there was exactly one line, ending in a line
    // feed.
    EXPECT_EQ(lines.snapshot(), std::vector<std::string>{relayFailed + c.message + "\"}\n"});
  }
  // A key that is not the certificate's.
  lines.out.clear();
  // other.key is a valid key file, but the certificate was issued for relay.key. Only the pairing
  // is wrong, and only the beginning of the message is fixed.
  JoinRelayFlags other = flags("ws://127.0.0.1:9/node");
  other.keyFile = (folder.path() / "other.key").string();
  ASSERT_TRUE(loadOrCreateKey(other.keyFile).isOk());
  EXPECT_EQ(start(other), nullptr);
  ASSERT_EQ(lines.snapshot().size(), 1u);
  EXPECT_TRUE(lines.snapshot()[0].starts_with(relayFailed + "노드 인증서의 키가 이 PC의 중계 키와 달라요"));
  // Without --json the state goes to the log.
  lines.out.clear();
  JoinRelayFlags noURL = flags("");
  EXPECT_EQ(start(noURL, false), nullptr);
  EXPECT_TRUE(lines.snapshot().empty());
  // Taken after snapshot() has returned: that call locks the same mutex, and a std::mutex must not
  // be locked twice by one thread.
  std::lock_guard guard(lines.lock);
  EXPECT_EQ(lines.log.back(), "홈페이지에서 쓰기: failed (이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key))");
}

TEST_F(JoinRelayTest, TheAgentAttachesToTheRelayAndStopsWithTheCommand) {
  RelayServer relay(RelayServer::Options{.serviceKey = service.publicKey(), .log = [](std::string_view) {}});
  // The options name no port, so the one to dial is taken from what start returns.
  const std::uint16_t port = relay.start().value();
  auto running = start(flags("ws://127.0.0.1:" + std::to_string(port) + "/node"));
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return relay.stats().nodes == 1; }));
  // Polled apart from the node count, since the relay may count the node before the agent has
  // written its "online" line. One snapshot serves both tests, so the line examined is from the
  // list found not empty.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto out = lines.snapshot();
    return !out.empty() && out.back() == "{\"event\":\"relay\",\"relay\":\"online\"}\n";
  }));
  EXPECT_EQ(lines.snapshot().front(), "{\"event\":\"relay\",\"relay\":\"connecting\"}\n");
  // Returns once the agent's thread has ended. The relay notices the closed connection in its own
  // time, so its count is polled.
  running.reset();
  EXPECT_TRUE(test_support::eventually([&] { return relay.stats().nodes == 0; }));
  relay.stop();
}

// The share client starts from the relay flags and a share key file (made on first use), or
// logs why not; without a share key file nothing starts and nothing is said.
TEST_F(JoinRelayTest, TheShareClientStartsFromItsKeyFileOrSaysWhyNot) {
  // The "keys" folder does not exist yet, so first use has to make it along with the file.
  const std::string keyFile = (folder.path() / "keys" / "share.key").string();
  struct Case {
    JoinShareFlags flags;
    std::string line;  // empty: none
    bool started;
  };
  // This file exists but holds a certificate, so it must be refused as a key and not replaced by a
  // new one.
  const std::string unreadable = (folder.path() / "node.cert").string();
  const Case cases[] = {
      {{.url = "ws://127.0.0.1:9/node", .serviceKey = service.publicKeyText()}, "", false},
      {{.serviceKey = service.publicKeyText(), .keyFile = keyFile},
       "공유받은 세션: 이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key)", false},
      {{.url = "ws://127.0.0.1:9/node", .serviceKey = "short", .keyFile = keyFile},
       "공유받은 세션: 서비스 공개 키가 이상해요 (base64url 32바이트)", false},
      {{.url = "ws://127.0.0.1:9/node", .serviceKey = service.publicKeyText(), .keyFile = unreadable},
       "공유받은 세션: 공유 키를 읽지 못했어요: ", false},
      {{.url = "ws://10.0.0.1:9/node", .serviceKey = service.publicKeyText(), .keyFile = keyFile},
       "공유받은 세션: 중계기 주소가 이상해요 (wss://이름:포트/경로, ws://는 이 PC 안의 중계기만): ws://10.0.0.1:9/client",
       false},
      {{.url = "ws://127.0.0.1:9/node", .serviceKey = service.publicKeyText(), .keyFile = keyFile}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Declared before shares, so the client's thread has been joined by the time the vector its
    // log writes to is destroyed.
    std::vector<std::string> logged;
    auto shares = JoinShares::start(c.flags, [&logged](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(shares != nullptr, c.started);
    if (c.line.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      // Stops the test when nothing was logged, before the first element is read. Only the start
      // of the line is compared, as the unreadable key adds its own reason after the colon.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(logged[0].starts_with(c.line)) << logged[0];
    }
    if (shares) {
      // The client holds the key the file now keeps.
      const auto key = loadKey(keyFile);
      // Read through loadKey, which is given no chance to make a key, so this also shows that
      // start left the file behind.
      ASSERT_TRUE(key.isOk());
      EXPECT_EQ(shares->client()->publicKey(), publicKeyText(key.value()));
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
