#include "net/cmd/relay_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/io/socket.h"
#include "net/relay/key_file.h"
#include "net/run_context.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

struct RelayRun {
  int code = -1;
  std::string out;
  std::string err;
};

RelayRun runRelayCommand(const std::vector<std::string>& arguments) {
  RelayRun result;
  NetIO io{[&](std::string_view t) { result.out += t; }, [&](std::string_view t) { result.err += t; }};
  result.code = runNet(arguments, io);
  return result;
}

TEST(RelayCommand, RefusesMissingWordsFlagsAndKeys) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out;
    std::string errContains;
  };
  const Case cases[] = {
      {{"relay"}, kExitFailure, "", "사용법: varnel-net"},
      {{"relay", "frobnicate"}, kExitFailure, "", "사용법: varnel-net"},
      {{"relay", "serve", "--bogus"}, kExitUsage, "", "-listen"},
      {{"relay", "serve", "-h"}, kExitOK, "", "serve: 서비스 Ed25519 공개 키"},
      {{"relay", "serve"}, kExitFailure, "", "--service-key가 필요해요: "},
      {{"relay", "serve", "--service-key", "not a key"}, kExitFailure, "", "--service-key가 필요해요: "},
      {{"relay", "serve", "--service-key=", "--json"},
       kExitFailure,
       "{\"event\":\"error\",\"message\":\"--service-key가 필요해요: ",
       ""},
      {{"relay", "key"}, kExitFailure, "", "--file이 필요해요"},
      {{"relay", "key", "--json"}, kExitFailure, "{\"event\":\"error\",\"message\":\"--file이 필요해요\"}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    RelayRun r = runRelayCommand(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  }
}

TEST(RelayCommand, KeyIsCreatedPrivateOnceAndPrintedAsItsPublicHalf) {
  test_support::TempFolder folder;
  const auto file = folder.path() / "keys" / "relay.key";
  RelayRun first = runRelayCommand({"relay", "key", "--file", file.string(), "--json"});
  ASSERT_EQ(first.code, kExitOK) << first.err;
  auto key = loadKey(file);
  ASSERT_TRUE(key.isOk());
  EXPECT_EQ(first.out, "{\"public\":\"" + publicKeyText(key.value()) + "\"}\n");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second run reads the same key; without --json the public text stands alone.
  RelayRun second = runRelayCommand({"relay", "key", "-file=" + file.string()});
  ASSERT_EQ(second.code, kExitOK) << second.err;
  EXPECT_EQ(second.out, publicKeyText(key.value()) + "\n");

  // A malformed key file is reported, never replaced.
  const auto broken = folder.path() / "broken.key";
  { std::FILE* f = std::fopen(broken.c_str(), "w"); std::fputs("nope\n", f); std::fclose(f); }
  RelayRun bad = runRelayCommand({"relay", "key", "--file", broken.string(), "--json"});
  EXPECT_EQ(bad.code, kExitFailure);
  EXPECT_NE(bad.out.find("중계 키 파일이 이상해요"), std::string::npos) << bad.out;
}

TEST(RelayCommand, ServeAnswersHealthUntilItsContextEnds) {
  // Any 32 bytes make a service key the relay can start with; no certificate is checked here.
  const std::string serviceKey = encodeBase64Url(std::string(32, '\x2a'));
  RunContext context;
  std::mutex lock;
  std::string err;
  NetIO io{[](std::string_view) {}, [&](std::string_view t) {
             std::lock_guard guard(lock);
             err += t;
           }};
  std::promise<std::string> listening;
  auto served = std::async(std::launch::async, [&] {
    return serveRelay(context, {"--listen", "127.0.0.1:0", "--service-key", serviceKey}, io,
                      [&](const std::string& address) { listening.set_value(address); });
  });
  auto addressFuture = listening.get_future();
  ASSERT_EQ(addressFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string address = addressFuture.get();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_GT(port, 0);
  auto answer = http::HTTPClient::send("127.0.0.1", port, "GET", "/health", {}, "", 10);
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().body, "{\"ok\":true}\n");

  // A second relay on the same port cannot open it and says which address it tried.
  RunContext other;
  RelayRun busy;
  NetIO busyIO{[&](std::string_view t) { busy.out += t; }, [&](std::string_view t) { busy.err += t; }};
  busy.code = serveRelay(other, {"--listen", "127.0.0.1:" + std::to_string(port), "--service-key",
                                 serviceKey},
                         busyIO);
  EXPECT_EQ(busy.code, kExitFailure);
  EXPECT_NE(busy.err.find("중계기 주소(127.0.0.1:" + std::to_string(port) + ")를 열지 못했어요: "),
            std::string::npos)
      << busy.err;

  context.cancel();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), kExitOK);
  std::lock_guard guard(lock);
  EXPECT_NE(err.find("중계기를 켰어요: 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
