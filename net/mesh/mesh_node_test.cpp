/*
 * Checks the saved join files, the peer cache, the node-list order and the early argument checks
 * of runJoin. The file test writes through the save functions into a temporary folder and reads
 * back through the load functions. The cache runs on a clock variable that the test moves by hand,
 * so expiry needs no waiting. The join tests hand runJoin a captured output and a made-up
 * environment, then compare its exit code and its exact output.
 */
#include "net/mesh/mesh_node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "net/cmd/join_command.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

// If stat fails, the zeroed struct gives mode 0, which cannot match the 0600 the callers expect.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(MeshNodeFiles, ControlAndDeviceFilesRoundTripOwnerOnly) {
  test_support::TempFolder folder("mesh-node");
  const auto dir = folder.path();
  // With no control.json yet, loading gives the message that this PC has not joined and needs an
  // invite code.
  EXPECT_EQ(loadControlFile(dir).error(), "아직 합류하지 않았어요. 제어 PC의 초대 코드가 필요해요");
  // The empty localURL is left out of the JSON text, and loading must turn the missing key back
  // into an empty string.
  ASSERT_TRUE(saveControlFile(dir, {"http://198.51.100.1:8443", ""}).isOk());
  std::ifstream saved(dir / "control.json");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(text, R"({"controlURL":"http://198.51.100.1:8443"})");
  EXPECT_EQ(loadControlFile(dir).value(), (ControlFile{"http://198.51.100.1:8443", ""}));
  EXPECT_EQ(modeOf(dir / "control.json"), 0600u);

  // The poll key is raw bytes: 00, ff, a space and k. The explicit length 4 keeps the leading zero
  // byte, which would otherwise end the string at once.
  EnrolledDevice device{.id = 7,
                        .address = "100.64.0.7",
                        .group = "u1",
                        .lighthouse = "100.64.0.1",
                        .lighthouseHosts = {"198.51.100.1:4242"},
                        .pollKey = std::string("\x00\xff k", 4),
                        .serverKey = std::string(32, '\x01'),
                        .dir = dir};
  ASSERT_TRUE(saveEnrolledDevice(dir, device).isOk());
  EXPECT_EQ(modeOf(dir / "device.json"), 0600u);
  auto loaded = loadEnrolledDevice(dir);
  ASSERT_TRUE(loaded.isOk()) << loaded.error();
  EXPECT_EQ(loaded.value().id, 7u);
  EXPECT_EQ(loaded.value().pollKey, device.pollKey);
  EXPECT_EQ(loaded.value().serverKey, device.serverKey);
  EXPECT_EQ(loaded.value().lighthouseHosts, device.lighthouseHosts);
  // A device file with nothing but an id must be an error, not a device with empty keys.
  std::ofstream(dir / "device.json") << R"({"id":7})";
  EXPECT_TRUE(loadEnrolledDevice(dir).isError());
}

TEST(MeshNodePeerCache, AnswersFromCopyWithinTheTtlAndRefreshesWhenAskedFresh) {
  // Starts an hour past the clock's epoch, because the cache's time stamp is the epoch while it is
  // empty.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int reads = 0;
  PeerCache cache(
      [&]() -> base::Result<std::vector<WindowPeer>, std::string> {
        ++reads;
        return std::vector<WindowPeer>{{.id = std::to_string(reads)}};
      },
      [&] { return now; });
  EXPECT_EQ(cache.snapshot(false).value()[0].id, "1");
  // Copy 1 is read at 0 s. At 1.9 s it is within the 2 s default and is reused, then the fresh
  // call reads copy 2. Two more seconds make copy 2 exactly 2 s old, which already counts as
  // expired, so a third read follows.
  now += std::chrono::milliseconds(1900);
  EXPECT_EQ(cache.snapshot(false).value()[0].id, "1");
  EXPECT_EQ(cache.snapshot(true).value()[0].id, "2");
  now += std::chrono::seconds(2);
  EXPECT_EQ(cache.snapshot(false).value()[0].id, "3");
  // An older answer never replaces a newer one.
  cache.store({{.id = "old"}}, now - std::chrono::seconds(1));
  EXPECT_EQ(cache.snapshot(false).value()[0].id, "3");
}

TEST(NodeListOrder, AnOlderListIsDroppedUnlessAPollFailedSince) {
  NodeListOrder order;
  EXPECT_TRUE(order.apply(7));
  EXPECT_TRUE(order.apply(7));   // the same version again (a whole list): applied
  EXPECT_FALSE(order.apply(6));  // a crossing poll's older answer
  EXPECT_TRUE(order.apply(9));
  // The control server restarted: its count begins anew, behind the last one applied.
  order.failed();
  EXPECT_TRUE(order.apply(1));
  EXPECT_TRUE(order.apply(2));
  // After the reset the order guards again from the new count: 2 was applied, so 1 is dropped.
  EXPECT_FALSE(order.apply(1));
}

TEST(JoinCommand, FlagChecksComeBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> arguments;
    std::string secret;
    int code;
    std::string line;
  };
  // The j delimiter is needed because those messages end in a parenthesis followed by a quote,
  // which would close a plain raw string. Ports -1 and 65536 lie just outside 0 to 65535. The
  // unknown flag expects code 2 and nothing on the output.
  const Case cases[] = {
      {{"--json"}, "s", 1, R"({"event":"error","message":"--dir와 --name이 필요해요"})"},
      {{"--dir=/x", "--name=a", "--json", "--tunnel-port=-1"},
       "s",
       1,
       R"j({"event":"error","message":"--tunnel-port가 이상해요: -1 (0이면 받지 않는다)"})j"},
      {{"--dir=/x", "--name=a", "--json", "--tunnel-port=65536"},
       "s",
       1,
       R"j({"event":"error","message":"--tunnel-port가 이상해요: 65536 (0이면 받지 않는다)"})j"},
      {{"--dir=/x", "--name=a", "--json"},
       "",
       1,
       R"({"event":"error","message":"VARNEL_MESH_SECRET이 없어요. 노드가 띄울 때 넘겨요"})"},
      {{"--what"}, "s", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::string out;
    std::string err;
    NetIO io{[&](std::string_view text) { out += text; },
             [&](std::string_view text) { err += text; }};
    const int code = runJoin(c.arguments, io, [&](const char* name) {
      return std::string(name) == "VARNEL_MESH_SECRET" ? c.secret : std::string();
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.line.empty() ? "" : c.line + "\n");
  }
}

// The node's form: the secrets come on a descriptor, not from the environment.
TEST(RunJoin, SecretsOnADescriptorAreReadBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string bytes;  // written to the pipe, which is then closed
    std::string fdFlag;  // empty: the pipe's own descriptor
    std::string line;
  };
  // One line, "s\n", counts as cut short. "\n\n" arrives complete, but the mesh secret in it is
  // empty. In the last case -3 is refused as a number, so the pipe goes unused.
  const std::vector<Case> cases = {
      {"one-line", "s\n", "",
       R"x({"event":"error","message":"노드가 넘긴 비밀값이 끝까지 오지 않았어요 (--secrets-fd)"})x"},
      {"empty-secret", "\n\n", "",
       R"x({"event":"error","message":"노드가 넘긴 메시 비밀값이 비어 있어요 (--secrets-fd)"})x"},
      {"bad-number", "", "--secrets-fd=-3",
       R"x({"event":"error","message":"--secrets-fd가 이상해요: -3"})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // These few bytes fit in the pipe's buffer, so the write does not wait for a reader. Closing
    // the writing end next gives runJoin an end of input instead of a wait for more.
    ASSERT_EQ(::write(ends[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(ends[1]);
    std::string out;
    NetIO io{[&](std::string_view text) { out += text; }, [](std::string_view) {}};
    const std::string fdFlag = c.fdFlag.empty() ? "--secrets-fd=" + std::to_string(ends[0]) : c.fdFlag;
    // The environment's secret is not used when a descriptor is named.
    const int code = runJoin({"--dir=/x", "--name=a", "--json", fdFlag}, io, [](const char* name) {
      return std::string(name) == "VARNEL_MESH_SECRET" ? std::string("env") : std::string();
    });
    // A descriptor named in the flag is closed by runJoin even when its contents are refused, so a
    // second close must fail. With -3 the pipe was never named, and the test closes it.
    if (c.fdFlag.empty()) {
      EXPECT_EQ(::close(ends[0]), -1);  // read, then closed by join
    } else {
      ::close(ends[0]);
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, c.line + "\n");
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
