/*
 * Checks the port rules as pure functions and `run.json` against real files in a temporary folder.
 * The option and candidate tests compare whole results from tables. The file tests write a record,
 * read it back both raw and through `remembered`, and then mark it stopped. The listening test
 * passes in start functions that fail on chosen ports and records which ports were tried.
 */
#include "node/main/node_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/json/wire_json.h"
#include "platform/instance/state_files.h"
#include "node/kit/testing/test_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// Both ends are included. The counter is wider than a port, so the loop would also end for `to` at
// 65535, where a 16-bit counter would wrap to 0.
std::vector<std::uint16_t> range(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t p = from; p <= to; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

TEST(NodePort, Request) {
  using R = NodePort::Request;
  struct Case {
    std::optional<std::string> option;
    std::optional<R> request;
  };
  // A minus sign is accepted for zero alone, `auto` is matched by exact case, and an empty option
  // is refused, unlike a missing one, which means 7780.
  const Case cases[] = {
      {std::nullopt, R::fixed(7780)}, {"auto", R::automaticChoice()}, {"+7781", R::fixed(7781)},
      {"0", R::fixed(0)},             {"-0", R::fixed(0)},             {"-1", std::nullopt},
      {"65535", R::fixed(65535)},     {"65536", std::nullopt},         {"7780x", std::nullopt},
      {"Auto", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.value_or("<none>"));
    std::optional<std::string_view> option;
    if (c.option) option = *c.option;
    EXPECT_EQ(NodePort::request(option), c.request);
  }
}

TEST(NodePort, Candidates) {
  auto all = range(7780, 7799);
  auto with7790 = range(7780, 7799);
  // Index 10 is 7790. It is erased before the insert at the front, which would shift the positions
  // by one.
  with7790.erase(with7790.begin() + 10);
  with7790.insert(with7790.begin(), 7790);
  struct Case {
    NodePort::Request request;
    std::optional<std::int64_t> remembered;
    std::vector<std::uint16_t> ports;
  };
  // A fixed request ignores the remembered port. Remembering 7780 changes nothing, since it leads
  // the list anyway, and 8000 is outside the range.
  const Case cases[] = {
      {NodePort::Request::fixed(7780), 7790, {7780}},
      {NodePort::Request::automaticChoice(), std::nullopt, all},
      {NodePort::Request::automaticChoice(), 7780, all},
      {NodePort::Request::automaticChoice(), 8000, all},
      {NodePort::Request::automaticChoice(), 7790, with7790},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remembered.value_or(-1));
    EXPECT_EQ(NodePort::candidates(c.request, c.remembered), c.ports);
  }
}

TEST(NodePort, RememberedPortAndRunRecord) {
  testing::TestFolder folder;
  EXPECT_EQ(NodePort::remembered(folder.path()), std::nullopt);
  ASSERT_TRUE(NodePort::writeRunRecord(folder.path(), 7783, 4242).isOk());
  // Reads the file directly, because `remembered` would not show whether the pid was written.
  auto record = base::WireJSON::parse(*platform::readStateFile(folder.path() / "run.json").value());
  EXPECT_EQ(record.value(), base::WireJSON::parse(R"({"port":7783,"pid":4242})").value());
  EXPECT_EQ(NodePort::remembered(folder.path()), 7783);
  struct Case {
    std::string text;
    std::optional<std::int64_t> port;
  };
  // In the second row the port is good, but the string under `x` voids the whole record.
  const Case cases[] = {{R"({"port":7795})", 7795},
                        {R"({"port":7795,"pid":1,"x":"s"})", std::nullopt},
                        {R"({"pid":1})", std::nullopt},
                        {R"({"port":70000})", std::nullopt},
                        {R"({"port":7780.5})", std::nullopt},
                        {"not json", std::nullopt},
                        {"[7780]", std::nullopt}};
  // Each row overwrites the same file. The inner block closes the stream, so the text is written
  // out before `remembered` opens the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(folder.path() / "run.json") << c.text; }
    EXPECT_EQ(NodePort::remembered(folder.path()), c.port);
  }
}

TEST(NodePort, AStoppedNodesRecordKeepsThePortButNamesNoProcess) {
  testing::TestFolder folder;
  const auto file = folder.path() / "run.json";
  auto recordText = [&] {
    return base::WireJSON::parse(*platform::readStateFile(file).value()).value();
  };
  ASSERT_TRUE(NodePort::writeRunRecord(folder.path(), 7783, 4242).isOk());
  // Another process's record (a node started since) is left alone.
  ASSERT_TRUE(NodePort::markStopped(folder.path(), 99).isOk());
  EXPECT_EQ(recordText(), base::WireJSON::parse(R"({"port":7783,"pid":4242})").value());
  ASSERT_TRUE(NodePort::markStopped(folder.path(), 4242).isOk());
  EXPECT_EQ(recordText(), base::WireJSON::parse(R"({"port":7783})").value());
  EXPECT_EQ(NodePort::remembered(folder.path()), 7783);
  // Nothing to mark: no file, or one that does not read.
  std::filesystem::remove(file);
  EXPECT_TRUE(NodePort::markStopped(folder.path(), 4242).isOk());
  // Marking must not create a record where there was none.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(NodePort, ListenMovesPastTakenPortsOnly) {
  auto taken = base::Error::fromErrno("bind", EADDRINUSE);
  auto other = base::Error::fromErrno("bind", EADDRNOTAVAIL);
  std::vector<std::uint16_t> tried;
  // 7782 is never tried, because 7781 starts and ends the search.
  auto result = NodePort::listen({7780, 7781, 7782}, [&](std::uint16_t p) -> base::Result<std::uint16_t> {
    tried.push_back(p);
    if (p == 7780) return taken;
    return p;
  });
  EXPECT_EQ(result.value(), 7781);
  EXPECT_EQ(tried, (std::vector<std::uint16_t>{7780, 7781}));

  // The first port is taken and the second fails for another reason: the result is that last error
  // and not the earlier "in use".
  result = NodePort::listen({7780, 7781}, [&](std::uint16_t p) -> base::Result<std::uint16_t> {
    if (p == 7780) return taken;
    return other;
  });
  EXPECT_EQ(result.error(), other);

  // The list still holds the two ports of the first call, and the count below is for this call
  // alone.
  tried.clear();
  result = NodePort::listen({7780, 7781}, [&](std::uint16_t p) -> base::Result<std::uint16_t> {
    tried.push_back(p);
    return other;
  });
  EXPECT_EQ(tried.size(), 1u);
  // An empty list fails as taken without calling `start`; calling the null function passed here
  // would throw.
  EXPECT_TRUE(NodePort::isTaken(NodePort::listen({}, nullptr).error()));
}

}  // namespace
}  // namespace varnel::kit
