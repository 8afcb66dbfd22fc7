#include "net/mesh/path_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/free_port.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

MeshPeer listed(std::uint64_t id, const std::string& address, bool online = true) {
  return {.id = id, .name = "pc-" + std::to_string(id), .address = address, .online = online};
}

// A watch whose probe answers for the addresses in `answering`, recording what it was asked.
struct PathFixture {
  std::vector<std::string> answering;
  std::vector<std::vector<std::string>> asked;
  PathWatch paths{[this](const std::vector<std::string>& addresses) {
    asked.push_back(addresses);
    std::vector<bool> answered;
    for (const std::string& address : addresses)
      answered.push_back(std::find(answering.begin(), answering.end(), address) != answering.end());
    return answered;
  }};
};

TEST(PathWatch, LinkDownLooksAtThePeersListedOnlineAndLinkUpForgetsEveryVerdict) {
  PathFixture fixture;
  const std::vector<MeshPeer> peers = {listed(2, "100.64.0.2"), listed(3, "100.64.0.3"),
                                       listed(4, "100.64.0.4", false), listed(5, "")};
  // Up: nobody is asked, nothing is refused.
  fixture.paths.linkRead(true, peers);
  EXPECT_TRUE(fixture.asked.empty());
  for (std::uint64_t id : {2, 3, 4, 5}) EXPECT_FALSE(fixture.paths.noPath(id)) << id;

  // Down: only the online peers with an address are asked, and those silent have no way.
  fixture.answering = {"100.64.0.3"};
  fixture.paths.linkRead(false, peers);
  ASSERT_EQ(fixture.asked.size(), 1u);
  EXPECT_EQ(fixture.asked[0], (std::vector<std::string>{"100.64.0.2", "100.64.0.3"}));
  EXPECT_TRUE(fixture.paths.noPath(2));
  EXPECT_FALSE(fixture.paths.noPath(3));
  // Offline by the list, or without an address: the list's word stands, no verdict here.
  EXPECT_FALSE(fixture.paths.noPath(4));
  EXPECT_FALSE(fixture.paths.noPath(5));
  EXPECT_FALSE(fixture.paths.noPath(99));

  // The next look replaces the verdicts: a way found again counts at once.
  fixture.answering = {"100.64.0.2"};
  fixture.paths.linkRead(false, peers);
  EXPECT_FALSE(fixture.paths.noPath(2));
  EXPECT_TRUE(fixture.paths.noPath(3));

  fixture.paths.linkRead(true, peers);
  EXPECT_EQ(fixture.asked.size(), 2u);
  EXPECT_FALSE(fixture.paths.noPath(3));
}

TEST(PathWatch, NoPeerOnlineAsksNothing) {
  PathFixture fixture;
  fixture.paths.linkRead(false, {listed(2, "100.64.0.2", false)});
  EXPECT_TRUE(fixture.asked.empty());
  EXPECT_FALSE(fixture.paths.noPath(2));
}

// A loopback listener whose queue is full: the kernel drops further handshakes unanswered,
// as nebula does with packets for a PC it holds no tunnel to.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener_, 0) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }
  ~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(MeshPathsAnswer, AConnectionOrARefusalAnswersSilenceDoesNotWithinTheLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::uint16_t listening = ntohs(address.sin_port);
  const std::uint16_t refusing = test_support::freeLoopbackPort();
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);

  struct Case {
    const char* name;
    std::uint16_t port;
    bool answers;
  };
  const Case cases[] = {{"listening", listening, true},
                        {"refusing", refusing, true},
                        {"silent", silent.port(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<bool> answered = meshPathsAnswer({"127.0.0.1"}, c.port, 400ms);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], c.answers);
    // The limit bounds the wait; one that answers does not wait for it.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, c.answers ? 300ms : 2s);
  }
  // Several at once share one limit, each answer in its own place; a text that is no
  // address never answers.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(meshPathsAnswer({"127.0.0.1", "not an address", "127.0.0.1"}, silent.port(), 400ms),
            (std::vector<bool>{false, false, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(listener);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
