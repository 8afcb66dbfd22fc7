/*
 * Tests the port filter and its labels on made-up entries, then the whole path on a real socket
 * opened by the test process. The last test covers finding a forwarded port from typed text,
 * including the exact Korean failure messages.
 */
#include "node/kit/ports/listening_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/io/socket.h"
#include "node/kit/ports/port_finder.h"
#include "platform/process_table.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Entry = ListeningPorts::Entry;
using Kind = wire::WireListeningPort::Kind;

TEST(ListeningPorts, KeepsOneReachableEntryAPortSortedWithoutSystemAndOwnPrograms) {
  // Each row meets one rule: 5173 and 8080 appear twice to test the address ranking, 9000 is bound
  // to one interface, 80 and 445 are below 1024, 4000 belongs to the excluded process 99, and port
  // 0 is out of range.
  const std::vector<Entry> entries = {
      {"0.0.0.0", 5173, 10, "node"},          {"127.0.0.1", 5173, 11, "node"},
      {"::", 8080, 12, "java"},               {"::1", 8080, 12, "java"},
      {"192.168.1.20", 9000, 13, "python3"},  {"0.0.0.0", 22, 1, "sshd"},
      {"0.0.0.0", 80, 2, "nginx"},            {"0.0.0.0", 445, 3, "smbd"},
      {"127.0.0.1", 7780, 40, "varnel-node"}, {"127.0.0.1", 7790, 41, "Varnel-Net.exe"},
      {"127.0.0.1", 4000, 99, "mine"},        {"127.0.0.1", 3100, std::nullopt, "Code.exe"},
      {"127.0.0.1", 3000, 14, "Code.exe"},    {"0.0.0.0", 0, 15, "zero"},
  };
  // Port 22 survives the low port rule yet is still labelled System. Code.exe is Dev on 3000 and
  // App on 3100, so there the port alone decides.
  EXPECT_EQ(ListeningPorts::visible(entries, {99}),
            (std::vector<wire::WireListeningPort>{
                {22, "sshd", "0.0.0.0", Kind::System},
                {3000, "Code.exe", "127.0.0.1", Kind::Dev},
                {3100, "Code.exe", "127.0.0.1", Kind::App},
                {5173, "node", "127.0.0.1", Kind::Dev},
                {8080, "java", "::1", Kind::Dev},
            }));
}

TEST(ListeningPorts, Kinds) {
  struct Case {
    std::string process;
    std::int64_t port;
    Kind kind;
  };
  // Port 41234 is not in the developer table, so the first three rows can be Dev only through
  // their names with the version removed.
  for (const Case& c : std::vector<Case>{{"python3.11", 41234, Kind::Dev}, {"node18", 41234, Kind::Dev},
                                         {"php-cgi-8", 41234, Kind::Dev}, {"svchost", 8080, Kind::System},
                                         {"com.apple.webkit", 3000, Kind::System}, {"", 3000, Kind::App},
                                         {"firefox", 3000, Kind::Dev}, {"firefox", 3100, Kind::App}}) {
    SCOPED_TRACE(c.process + ":" + std::to_string(c.port));
    EXPECT_EQ(ListeningPorts::kind(c.process, c.port), c.kind);
  }
}

TEST(ListeningPorts, FindsAListenerThisProcessOpensWithItsName) {
  // Port 0 lets the system choose a free port, so the test can't collide with a server already
  // running.
  auto listener = http::Socket::listen("127.0.0.1", 0, 4).value();
  const std::int64_t port = listener->localPort();
  const std::string name = platform::processName(::getpid()).value();
  const auto listed = ListeningPorts::current({});
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.port == port; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->process, name);
  EXPECT_EQ(found->address, "127.0.0.1");
  // The node leaves its own process out.
  const auto without = ListeningPorts::current({::getpid()});
  EXPECT_TRUE(std::none_of(without.begin(), without.end(), [&](const auto& p) { return p.port == port; }));
}

TEST(PortFinder, ByIdLocalPortOrAPrefixOfFourOrMore) {
  // Both ids start with "1a2b" and differ from the fifth character on, so four characters are
  // ambiguous and five are enough.
  wire::WirePort a{.id = *base::Uuid::parse("1a2b3c4d-0000-4000-8000-000000000001"), .localPort = 13389};
  wire::WirePort b{.id = *base::Uuid::parse("1a2b9999-0000-4000-8000-000000000002"), .localPort = 8080};
  const std::vector<wire::WirePort> ports = {a, b};
  struct Case {
    std::string key;
    std::optional<base::Uuid> found;
    std::string failure;
  };
  // "1a2" begins both ids but is too short to be tried as a prefix, so it reports no match. "9999"
  // is neither a local port nor the start of an id, though it occurs inside the second one.
  const std::vector<Case> cases = {
      {" 1A2B3C4D-0000-4000-8000-000000000001\n", a.id, ""},
      {"13389", a.id, ""},
      {"1a2b9", b.id, ""},
      {"1a2b", std::nullopt, "'1a2b'로 시작하는 포트 연결이 여럿이에요"},
      {"1a2", std::nullopt, "그런 포트 연결이 없어요: 1a2"},
      {"9999", std::nullopt, "그런 포트 연결이 없어요: 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto found = findPort(c.key, ports);
    if (c.found) {
      ASSERT_TRUE(found.isOk());
      EXPECT_EQ(found.value().id, *c.found);
    } else {
      ASSERT_TRUE(found.isError());
      EXPECT_EQ(found.error().message, c.failure);
    }
  }
  EXPECT_EQ(shortPortID(a), "1a2b3c4d");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
