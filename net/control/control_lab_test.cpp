// The control server for real: network namespaces with two PCs behind their own
// masquerading NATs and the control PC on the "internet" between them (net-lab/topo.sh).
// Runs as root; skipped (with the reason) when not root or when namespaces cannot be made.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "base/testing/temp_folder.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using Clock = std::chrono::steady_clock;

struct Ran {
  int status = -1;
  std::string output;
};

Ran runNow(platform::ProcessSpawner& spawner, const std::vector<std::string>& command,
           double seconds = 30) {
  auto child = spawner.launch({.program = command.front(),
                               .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
                               .output = platform::StreamMode::Pipe, .errorToOutput = true});
  if (child.isError()) return {-1, child.error().text()};
  auto done = platform::ChildLaunch::finish(
      child.value(), {.reading = child.value().takeOutput(),
                      .timeout = std::chrono::milliseconds(static_cast<int>(seconds * 1000))});
  if (done.isError()) return {-1, done.error().text()};
  return {done.value().status(), done.value().output};
}

// A long-running child whose standard input we hold and whose output lines we read.
class Running {
 public:
  Running(platform::ProcessSpawner& spawner, const std::vector<std::string>& command) {
    auto child = spawner.launch({.program = command.front(),
                                 .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
                                 .input = platform::StreamMode::Pipe,
                                 .output = platform::StreamMode::Pipe,
                                 .error = platform::StreamMode::Inherit});
    if (child.isOk()) {
      child_.emplace(child.releaseValue());
      input_ = child_->takeInput();
      output_ = child_->takeOutput();
    }
  }
  ~Running() { end(); }
  bool started() const { return child_.has_value(); }
  // The next line whose JSON has `key`, or nothing by the deadline or at the end of output.
  std::optional<base::WireJSON> lineWith(const std::string& key, std::chrono::seconds patience) {
    auto deadline = Clock::now() + patience;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        seen_ += line + "\n";
        auto parsed = base::WireJSON::parse(line);
        if (parsed.isOk() && parsed.value()[key] != nullptr) return parsed.releaseValue();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& seen() const { return seen_; }
  // Closes standard input (the parent going away) and waits; the exit code.
  int end() {
    if (!child_) return -1;
    input_ = base::UniqueFd();
    auto status = child_->waitFor(std::chrono::seconds(15));
    int code = status.isOk() && status.value() ? status.value()->shellCode() : -1;
    if (code == -1) (void)child_->terminateGroup(std::chrono::seconds(2));
    child_.reset();
    return code;
  }

 private:
  std::optional<platform::Child> child_;
  base::UniqueFd input_;
  base::UniqueFd output_;
  std::string pending_;
  std::string seen_;
};

class Topology {
 public:
  Topology(platform::ProcessSpawner& spawner, std::string prefix) : spawner_(spawner), prefix_(std::move(prefix)) {
    Ran up = runNow(spawner_, {"bash", VARNEL_NET_LAB, "up", prefix_});
    ok_ = up.status == 0;
    why_ = up.output;
  }
  ~Topology() { runNow(spawner_, {"bash", VARNEL_NET_LAB, "down", prefix_}); }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::vector<std::string> in(const std::string& host, std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", prefix_ + host});
    return command;
  }

 private:
  platform::ProcessSpawner& spawner_;
  std::string prefix_;
  bool ok_ = false;
  std::string why_;
};

std::string text(const base::WireJSON& record, const char* key) {
  const base::WireJSON* value = record[key];
  return value != nullptr && value->isString() ? *value->stringValue() : std::string();
}

bool pingWorks(platform::ProcessSpawner& spawner, const Topology& lab, const std::string& from,
               const std::string& address) {
  return runNow(spawner, lab.in(from, {"ping", "-c", "1", "-W", "1", address}), 5).status == 0;
}

TEST(ControlLab, TwoPCsBehindNATsEnrollMeetThroughTheRelayAndSuspendCutsThemOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  std::string prefix = "vc" + std::to_string(::getpid() % 100000);
  Topology lab(*spawner.value(), prefix);
  if (!lab.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.why();

  test_support::TempFolder folder("varnel-net-lab");
  std::string control = (folder.path() / "control").string();
  std::string tokenFile = (folder.path() / "manage.token").string();
  const std::string token = "0123456789abcdef0123456789abcdef-lab";
  std::ofstream(tokenFile) << token << "\n";

  Running server(*spawner.value(),
                 lab.in("lh", {VARNEL_NET_PROGRAM, "control", "serve", "--dir=" + control,
                               "--url=http://198.51.100.1:8443", "--listen=:8443",
                               // Bound to the public address: a socket on 0.0.0.0 of this
                               // multi-homed host would answer from a link address, which
                               // the NATs do not map back.
                               "--stun=198.51.100.1:4242",
                               "--manage-listen=127.0.0.1:9443", "--manage-token-file=" + tokenFile,
                               "--json", "--parent-stdin"}));
  ASSERT_TRUE(server.started());
  auto ready = server.lineWith("event", std::chrono::seconds(40));
  ASSERT_TRUE(ready.has_value()) << server.seen();
  ASSERT_EQ(text(*ready, "event"), "ready") << server.seen();
  EXPECT_EQ(text(*ready, "url"), "http://198.51.100.1:8443");

  auto invite = [&] {
    Ran ran = runNow(*spawner.value(), lab.in("lh", {VARNEL_NET_PROGRAM, "control", "invite",
                                                     "--dir=" + control, "--json"}));
    auto parsed = base::WireJSON::parse(ran.output);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return parsed.isOk() ? text(parsed.value(), "code") : std::string();
  };
  std::string codeA = invite();
  std::string codeB = invite();
  ASSERT_FALSE(codeA.empty());
  ASSERT_NE(codeA, codeB);

  Running pcA(*spawner.value(), lab.in("a", {VARNEL_NET_LAB_DEVICE, codeA, (folder.path() / "a").string(),
                                             "pc-a", prefix + "t"}));
  Running pcB(*spawner.value(), lab.in("b", {VARNEL_NET_LAB_DEVICE, codeB, (folder.path() / "b").string(),
                                             "pc-b", prefix + "t"}));
  auto enrolledA = pcA.lineWith("enrolled", std::chrono::seconds(30));
  auto enrolledB = pcB.lineWith("enrolled", std::chrono::seconds(30));
  ASSERT_TRUE(enrolledA && enrolledB) << pcA.seen() << pcB.seen();
  ASSERT_TRUE(pcA.lineWith("up", std::chrono::seconds(30)).has_value()) << pcA.seen();
  ASSERT_TRUE(pcB.lineWith("up", std::chrono::seconds(30)).has_value()) << pcB.seen();
  std::string addressB = text(*enrolledB, "address");
  std::string addressA = text(*enrolledA, "address");

  // A one-use invite enrolls once: the same code again is refused.
  Ran again = runNow(*spawner.value(), lab.in("a", {VARNEL_NET_LAB_DEVICE, codeA,
                                                    (folder.path() / "a2").string(), "pc-a2", prefix + "u"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("이미 쓴 초대 코드예요"), std::string::npos) << again.output;

  // Both NATs masquerade: the only way between the PCs is the relay on the control PC.
  auto deadline = Clock::now() + std::chrono::seconds(40);
  bool reached = false;
  while (!reached && Clock::now() < deadline) reached = pingWorks(*spawner.value(), lab, "a", addressB);
  ASSERT_TRUE(reached) << "no ping from pc-a to " << addressB;
  EXPECT_TRUE(pingWorks(*spawner.value(), lab, "b", addressA));

  // Suspending the user puts both certificates on the blocklist; the next poll carries it.
  Ran suspended = runNow(*spawner.value(),
                         lab.in("lh", {"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + token,
                                       "http://127.0.0.1:9443/users/varnel/suspend"}));
  EXPECT_NE(suspended.output.find("\"nodes\":2"), std::string::npos) << suspended.output;
  std::optional<base::WireJSON> blocked;
  auto pollDeadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < pollDeadline) {
    blocked = pcA.lineWith("poll", std::chrono::seconds(5));
    if (blocked && (*blocked)["blocked"]->integerValue() == 2) break;
  }
  ASSERT_TRUE(blocked && (*blocked)["blocked"]->integerValue() == 2) << pcA.seen();
  deadline = Clock::now() + std::chrono::seconds(30);
  bool cut = false;
  while (!cut && Clock::now() < deadline) cut = !pingWorks(*spawner.value(), lab, "a", addressB);
  EXPECT_TRUE(cut) << "pc-a still reaches " << addressB << " after the suspension";

  // An invite past its expiry is refused and stores nothing.
  Ran shortInvite = runNow(*spawner.value(),
                           lab.in("lh", {"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + token,
                                         "-d", "{\"user\":\"late\",\"expiresIn\":1}",
                                         "http://127.0.0.1:9443/invite"}));
  auto shortCode = base::WireJSON::parse(shortInvite.output);
  ASSERT_TRUE(shortCode.isOk()) << shortInvite.output;
  auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::system_clock::now() < until) ::usleep(100000);  // the invite's second passes
  Ran late = runNow(*spawner.value(), lab.in("a", {VARNEL_NET_LAB_DEVICE, text(shortCode.value(), "code"),
                                                   (folder.path() / "late").string(), "pc-late", prefix + "v"}));
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.output.find("초대 코드의 기한이 지났어요"), std::string::npos) << late.output;
  Ran lateNodes = runNow(*spawner.value(),
                         lab.in("lh", {"curl", "-s", "-H", "Authorization: Bearer " + token,
                                       "http://127.0.0.1:9443/users/late/nodes"}));
  EXPECT_NE(lateNodes.output.find("\"nodes\":[]"), std::string::npos) << lateNodes.output;

  EXPECT_EQ(pcA.end(), 0);
  EXPECT_EQ(pcB.end(), 0);
  // The end of standard input stops the server with 0 and no further line.
  EXPECT_EQ(server.end(), 0);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
