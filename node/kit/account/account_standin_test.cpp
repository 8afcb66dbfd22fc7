// The hosted service's client over its live transport against the loopback stand-in of the
// service (tests/hosted): real sockets, real JSON, real token rotation and expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/kit/account/account_service.h"
#include "tests/hosted/hosted_standin.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = AccountFailure::Kind;
using test_support::HostedStandin;

class AccountStandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }

  AccountService live(http::CurlHTTP::Settings settings = {}) {
    return AccountService{AccountHTTP::live(pool, std::move(settings))};
  }
  template <class T>
  T run(base::Task<T> task) {
    return base::blocking(executor, std::move(task));
  }
  // A signed-in record for `email`, as the node would remember it.
  RememberedSignIn signedIn(const HostedStandin& at, const std::string& email) {
    return RememberedSignIn{
        .service = at.origin(),
        .supabase = at.origin(),
        .key = std::string(HostedStandin::kKey),
        .refresh = at.text("session", R"({"email":")" + email + R"("})", "refresh_token"),
        .email = email};
  }
  std::string accessFor(const std::string& email) {
    return service.text("session", R"({"email":")" + email + R"("})", "access_token");
  }

  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"account-standin", clock};
  HostedStandin service;
};

TEST_F(AccountStandinTest, TokensRotateAndExpire) {
  const AccountService account = live();
  RememberedSignIn signIn = signedIn(service, "Me@Example.com");
  auto renewed = run(account.refresh(signIn));
  ASSERT_FALSE(renewed.isError()) << renewed.error();
  EXPECT_EQ(renewed.value().email, "me@example.com");
  EXPECT_EQ(renewed.value().lifetime, 3600);
  EXPECT_NE(renewed.value().refresh, signIn.refresh);
  // The used refresh token is spent: the sign-in service refuses it from now on.
  auto again = run(account.refresh(signIn));
  ASSERT_TRUE(again.isError());
  EXPECT_EQ(again.error(), AccountFailure{Kind::SignIn});
  signIn.refresh = renewed.value().refresh;

  const std::string access = renewed.value().access;
  auto connected = run(account.connect(access, service.origin(), "작업실 PC", std::nullopt));
  ASSERT_FALSE(connected.isError()) << connected.error();
  const auto* remote = std::get_if<AccountService::Connected>(&connected.value());
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->invite.starts_with("varnel1."));
  EXPECT_EQ(remote->email, "me@example.com");

  auto link = run(account.handoff(access, service.origin(), "/settings"));
  ASSERT_FALSE(link.isError()) << link.error();
  EXPECT_TRUE(link.value().starts_with(service.origin() + "/auth/handoff?")) << link.value();

  // An access token past its lifetime on the service's clock is refused; a refresh renews it.
  service.control("clock", R"({"advance":3601})");
  auto expired = run(account.connect(access, service.origin(), "pc", std::nullopt));
  ASSERT_TRUE(expired.isError());
  EXPECT_EQ(expired.error(), AccountFailure{Kind::SignIn});
  auto fresh = run(account.refresh(signIn));
  ASSERT_FALSE(fresh.isError()) << fresh.error();
  EXPECT_FALSE(
      run(account.connect(fresh.value().access, service.origin(), "pc", std::nullopt)).isError());

  // Signing out ends that access token at the service.
  run(account.endSession(fresh.value().access, service.origin(), std::string(HostedStandin::kKey)));
  EXPECT_EQ(service.count("logouts"), 1);
  auto ended = run(account.connect(fresh.value().access, service.origin(), "pc", std::nullopt));
  ASSERT_TRUE(ended.isError());
  EXPECT_EQ(ended.error(), AccountFailure{Kind::SignIn});
}

TEST_F(AccountStandinTest, OneTimeCodesAndLocalAccounts) {
  const AccountService account = live();
  service.control("account", R"({"email":"solo@example.com","local":true})");
  const std::string code =
      service.text("magiclink", R"({"email":"solo@example.com"})", "token_hash");
  auto tokens = run(account.verify(code, service.origin(), std::string(HostedStandin::kKey)));
  ASSERT_FALSE(tokens.isError()) << tokens.error();
  EXPECT_EQ(tokens.value().email, "solo@example.com");
  auto reused = run(account.verify(code, service.origin(), std::string(HostedStandin::kKey)));
  ASSERT_TRUE(reused.isError());
  EXPECT_EQ(reused.error(), AccountFailure{Kind::SignIn});
  auto wrongKey = run(account.verify(code, service.origin(), "other-key"));
  ASSERT_TRUE(wrongKey.isError());
  EXPECT_EQ(wrongKey.error(), AccountFailure{Kind::SignIn});

  auto local = run(account.connect(tokens.value().access, service.origin(), "pc", std::nullopt));
  ASSERT_FALSE(local.isError()) << local.error();
  EXPECT_TRUE(local.value() ==
              AccountService::Connection(AccountService::LocalAccount{"solo@example.com"}));
}

// Every failure case as the service's answers bring it about, through the live transport.
TEST_F(AccountStandinTest, FailuresOfTheAppAPI) {
  const AccountService account = live();
  const std::string access = accessFor("me@example.com");
  struct Case {
    const char* name;
    int status;
    std::string body;
    AccountFailure failure;
  };
  const Case cases[] = {
      {"signIn", 401, "", {Kind::SignIn}},
      {"pending", 403, R"({"error":{"code":"pending"}})", {Kind::Pending}},
      {"suspended", 403, R"({"error":{"code":"suspended","message":"정지"}})", {Kind::Suspended}},
      {"badRequest", 400, R"({"error":{"message":"device"}})", {Kind::BadRequest}},
      {"unavailable", 503, "", {Kind::Unavailable}},
      {"unsupported", 404, "", {Kind::Unsupported}},
      {"unexpected with the service's text", 409,
       R"({"error":{"code":"conflict","message":"이미 이었어요"}})",
       AccountFailure::unexpected("이미 이었어요")},
      {"unexpected success", 200, "not json", AccountFailure::unexpected()},
      // A redirect is an answer of its own: never followed, never a success.
      {"redirect", 307, "", AccountFailure::unexpected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("/api/app/connect", c.status, c.body, 1,
                   {{"Location", service.origin() + "/api/app/connect"}});
    auto result = run(account.connect(access, service.origin(), "pc", std::nullopt));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error(), c.failure);
  }
  service.withhold("/api/app/connect", "drop");
  auto dropped = run(account.connect(access, service.origin(), "pc", std::nullopt));
  ASSERT_TRUE(dropped.isError());
  EXPECT_EQ(dropped.error(), AccountFailure{Kind::Network});
  // Pending and suspended accounts as the service itself answers them.
  for (const auto& [state, kind] :
       {std::pair{"pending", Kind::Pending}, std::pair{"suspended", Kind::Suspended}}) {
    service.control("account",
                    std::string(R"({"email":"me@example.com","state":")") + state + R"("})");
    auto refused = run(account.connect(access, service.origin(), "pc", std::nullopt));
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error(), AccountFailure{kind});
  }
  // The eight cases: "network" when nothing listens at all.
  auto nowhere = run(account.connect(access, "http://127.0.0.1:9", "pc", std::nullopt));
  ASSERT_TRUE(nowhere.isError());
  EXPECT_EQ(nowhere.error(), AccountFailure{Kind::Network});
}

// A 307 to another host would carry the key and the refresh token there: the client never
// follows it, and the second service sees nothing.
TEST_F(AccountStandinTest, RedirectsToAnotherHostCarryNothing) {
  HostedStandin elsewhere;
  ASSERT_TRUE(elsewhere.started());
  const AccountService account = live();
  const RememberedSignIn signIn = signedIn(service, "me@example.com");
  const std::map<std::string, std::string> moved{
      {"Location", elsewhere.origin() + "/auth/v1/token?grant_type=refresh_token"}};
  service.script("/auth/v1/token", 307, "", 1, moved);
  auto refreshed = run(account.refresh(signIn));
  ASSERT_TRUE(refreshed.isError());
  EXPECT_EQ(refreshed.error(), AccountFailure::unexpected()) << "a redirect keeps the sign-in";
  service.script("/api/app/connect", 307, "", 1,
                 {{"Location", elsewhere.origin() + "/api/app/connect"}});
  EXPECT_TRUE(
      run(account.connect(accessFor("me@example.com"), service.origin(), "pc", std::nullopt))
          .isError());
  EXPECT_TRUE(elsewhere.log().empty());
  // The refresh token was not spent by the refused redirect: it still renews.
  EXPECT_FALSE(run(account.refresh(signIn)).isError());
}

// No answer within the request's time-out is a network failure.
TEST_F(AccountStandinTest, AnAnswerThatNeverComesIsANetworkFailure) {
  const AccountService account = live();
  service.withhold("/auth/v1/token", "noAnswer");
  const auto url =
      AccountService::supabaseURL(service.origin(), "/auth/v1/token",
                                  AccountService::QueryItems{{"grant_type", "refresh_token"}});
  AccountRequest request =
      AccountService::post(*url, std::string(HostedStandin::kKey), {{"refresh_token", "r"}});
  request.timeout = 1;
  auto result = run(account.tokens(request));
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error(), AccountFailure{Kind::Network});
}

// What a request says to the sign-in service: method, path, query, the header fields that
// carry meaning (the key, the token, the body's type when there is a body) and the body's
// keys. The library adds "gotrue_meta_security" (its captcha slot, empty without a captcha)
// to every verify; the service reads nothing from it when empty.
struct Said {
  std::string method, path;
  std::map<std::string, std::string> query;
  std::set<std::string> headers;
  std::set<std::string> bodyKeys;
  bool operator==(const Said&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Said& said) {
  out << said.method << " " << said.path << " query:";
  for (const auto& [name, value] : said.query) out << " " << name << "=" << value;
  out << " headers:";
  for (const auto& name : said.headers) out << " " << name;
  out << " body:";
  for (const auto& key : said.bodyKeys) out << " " << key;
  return out;
}
std::vector<Said> saidOf(const std::vector<HostedStandin::Logged>& log) {
  std::vector<Said> out;
  for (const auto& logged : log) {
    Said said{.method = logged.method,
              .path = logged.path,
              .query = logged.query,
              .headers = {},
              .bodyKeys = {}};
    for (const std::string& name : logged.headers) {
      if (name == "apikey" || name == "authorization" ||
          (name == "content-type" && logged.hasBody)) {
        said.headers.insert(name);
      }
    }
    for (const std::string& key : logged.bodyKeys.value_or(std::vector<std::string>{})) {
      if (key != "gotrue_meta_security") said.bodyKeys.insert(key);
    }
    out.push_back(std::move(said));
  }
  return out;
}

std::string nodeModules() {
  FILE* pipe =
      ::popen(("bash '" + std::string(VARNEL_SOURCE_DIR) + "/scripts/install-test-node-modules.sh'")
                  .c_str(),
              "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
}

// The sign-in service's own client library, run against the stand-in, sends what the node
// sends for refresh, magic-link verify and local sign-out.
TEST_F(AccountStandinTest, TheSignInLibrarySendsWhatTheNodeSends) {
  const std::string modules = nodeModules();
  ASSERT_FALSE(modules.empty()) << "npm could not install @supabase/auth-js";
  const std::string key(HostedStandin::kKey);
  const AccountService account = live();
  ASSERT_FALSE(run(account.refresh(signedIn(service, "me@example.com"))).isError());
  auto verified =
      run(account.verify(service.text("magiclink", R"({"email":"me@example.com"})", "token_hash"),
                         service.origin(), key));
  ASSERT_FALSE(verified.isError()) << verified.error();
  run(account.endSession(verified.value().access, service.origin(), key));
  const std::vector<Said> node = saidOf(service.log());
  ASSERT_EQ(node.size(), 3u);

  service.control("reset-log");
  const std::string refresh =
      service.text("session", R"({"email":"me@example.com"})", "refresh_token");
  const std::string code = service.text("magiclink", R"({"email":"me@example.com"})", "token_hash");
  // The tokens go to the library in a file, never on its command line.
  const test_support::TempFolder folder("varnel-authjs");
  const std::string given = (folder.path() / "given.json").string();
  std::ofstream(given) << R"({"origin":")" << service.origin() << R"(","key":")" << key
                       << R"(","refresh":")" << refresh << R"(","tokenHash":")" << code << R"("})";
  test_support::PeerProcess library("env NODE_PATH='" + modules + "' timeout 120 node '" +
                                    std::string(VARNEL_SOURCE_DIR) +
                                    "/tests/hosted/authjs_check.js' '" + given + "'");
  const auto steps = library.readLine();
  ASSERT_TRUE(steps);
  EXPECT_EQ(*steps, R"({"refresh":null,"verify":null,"signOut":null})");
  EXPECT_EQ(library.wait(), 0);
  EXPECT_EQ(saidOf(service.log()), node);
}

// While an exchange waits for its answer, the task's actor goes on with other work: the
// exchange runs on the blocking pool.
TEST(AccountStandin, AWaitingExchangeLeavesItsActorFree) {
  auto service = std::make_unique<HostedStandin>();
  ASSERT_TRUE(service->started());
  base::SystemClock clock;
  base::BlockingPool pool(clock);
  base::SerialExecutor executor("account-free", clock);
  const AccountService account{AccountHTTP::live(pool, {})};
  const std::string access =
      service->text("session", R"({"email":"me@example.com"})", "access_token");
  const std::string origin = service->origin();
  service->withhold("/api/app/connect", "noAnswer");
  std::atomic<bool> failed{false};
  const base::SpawnHandle waiting =
      base::spawn(executor, "held connect", [&]() -> base::Task<void> {
        auto result = co_await account.connect(access, origin, "pc", std::nullopt);
        failed = result.isError();
      });
  ASSERT_TRUE(test_support::eventually([&] { return service->log().size() == 1; }));
  EXPECT_EQ(base::blocking(executor, [] { return 7; }), 7);
  EXPECT_FALSE(waiting.isFinished());
  // The service going away ends the held exchange as no answer.
  service.reset();
  ASSERT_TRUE(test_support::eventually([&] { return waiting.isFinished(); }));
  EXPECT_TRUE(failed);
}

// HTTPS: with the CA that signed the service's certificate the client signs in; with another
// CA the exchange fails as no answer.
TEST(AccountStandin, HttpsTrustsOnlyTheGivenAuthority) {
  const test_support::TempFolder temporary("varnel-hosted-tls");
  const std::string dir = temporary.path().string();
  std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string make =
      "cd '" + dir + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -subj /CN=varnel-test-ca -days 1" + " && openssl req -x509" +
      ec + " -keyout other.key -out other.pem -subj /CN=varnel-other-ca -days 1" +
      " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "server.pem -days 1" +
      " -extfile san.ext 2>/dev/null >/dev/null";
  ASSERT_EQ(std::system((make + " 2>/dev/null >/dev/null").c_str()), 0);
  HostedStandin service(
      {}, HostedStandin::Tls{dir + "/server.pem", dir + "/server.key", dir + "/ca.pem"});
  ASSERT_TRUE(service.started());

  base::SystemClock clock;
  base::BlockingPool pool(clock);
  base::SerialExecutor executor("account-tls", clock);
  const RememberedSignIn signIn{
      .service = service.origin(),
      .supabase = service.origin(),
      .key = std::string(HostedStandin::kKey),
      .refresh = service.text("session", R"({"email":"me@example.com"})", "refresh_token"),
      .email = "me@example.com"};
  http::CurlHTTP::Settings foreign;
  foreign.caFile = dir + "/other.pem";
  auto refused =
      base::blocking(executor, AccountService{AccountHTTP::live(pool, foreign)}.refresh(signIn));
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error(), AccountFailure{Kind::Network});
  http::CurlHTTP::Settings trusting;
  trusting.caFile = dir + "/ca.pem";
  auto renewed =
      base::blocking(executor, AccountService{AccountHTTP::live(pool, trusting)}.refresh(signIn));
  ASSERT_FALSE(renewed.isError()) << renewed.error();
  EXPECT_EQ(renewed.value().email, "me@example.com");
  EXPECT_EQ(service.count("refreshes"), 1);
}

TEST_F(AccountStandinTest, ReceivedSharesPassesAndLeaving) {
  const AccountService account = live();
  service.control("account", R"({"email":"owner@example.com","name":"Kim"})");
  const std::string node = "0B9C8D7E-6F5A-4B3C-2D1E-0F9A8B7C6D5E";
  const std::string share =
      service.text("received",
                   R"({"owner":"owner@example.com","guest":"Guest@Example.com","node":")" + node +
                       R"(","session":"A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D","role":"write"})",
                   "id");
  ASSERT_FALSE(share.empty());
  service.control("received", R"({"owner":"owner@example.com","guest":"other@example.com","node":")" + node +
                                  R"(","session":"A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"})");
  const std::string access = accessFor("guest@example.com");

  auto listed = run(account.receivedShares(access, service.origin()));
  ASSERT_FALSE(listed.isError()) << listed.error();
  ASSERT_EQ(listed.value().size(), 1u);  // the other guest's share is not listed
  EXPECT_EQ(listed.value()[0].id, share);
  EXPECT_EQ(listed.value()[0].owner, "Kim");
  EXPECT_EQ(listed.value()[0].role, wire::WireShareRole::Write);

  auto passes = run(account.sharePasses(access, service.origin(), "share-key"));
  ASSERT_FALSE(passes.isError()) << passes.error();
  ASSERT_EQ(passes.value().size(), 1u);
  EXPECT_EQ(passes.value()[0].node, node);

  // Upper case on the way in, lower case on the wire; a second leave finds it gone and is fine.
  std::string upper = share;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(run(account.leaveReceived(access, service.origin(), upper)).isError());
  EXPECT_FALSE(run(account.leaveReceived(access, service.origin(), share)).isError());
  EXPECT_EQ(service.count("leaves"), 2);
  auto after = run(account.receivedShares(access, service.origin()));
  ASSERT_FALSE(after.isError());
  EXPECT_TRUE(after.value().empty());
  auto none = run(account.sharePasses(access, service.origin(), "share-key"));
  ASSERT_FALSE(none.isError());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
