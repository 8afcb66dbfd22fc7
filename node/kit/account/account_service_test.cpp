#include "node/kit/account/account_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/base64.h"
#include "base/json/wire_json.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = AccountFailure::Kind;
using Tokens = AccountService::Tokens;

// A transport that records each request and answers from a script (nothing: no answer).
struct Script {
  std::mutex mutex;
  std::vector<AccountRequest> requests;
  std::optional<AccountAnswer> answer;
};

base::Task<std::optional<AccountAnswer>> scripted(Script* script, AccountRequest request) {
  const std::lock_guard lock(script->mutex);
  script->requests.push_back(std::move(request));
  co_return script->answer;
}

class AccountServiceTest : public ::testing::Test {
 protected:
  AccountService account() {
    return AccountService{AccountHTTP{
        [this](AccountRequest request) { return scripted(&script, std::move(request)); }}};
  }
  void answer(int status, std::string body) {
    script.answer = AccountAnswer{status, std::move(body)};
  }
  template <class T>
  T run(base::Task<T> task) {
    return base::blocking(executor, std::move(task));
  }
  std::set<std::string> bodyKeys(const AccountRequest& request) {
    std::set<std::string> keys;
    if (!request.body) return keys;
    auto parsed = base::WireJSON::parse(*request.body);
    if (parsed.isError() || !parsed.value().objectValue()) return keys;
    for (const auto& member : *parsed.value().objectValue()) keys.insert(member.key);
    return keys;
  }

  base::SystemClock clock;
  base::SerialExecutor executor{"account-test", clock};
  Script script;
  const RememberedSignIn signIn{.service = "https://svc.example",
                                .supabase = "https://auth.example/ignored/path",
                                .key = "pk-1",
                                .refresh = "refresh-1",
                                .email = "me@example.com"};
};

TEST(RememberedSignIn, OriginRule) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://Svc.Example.COM:8443/a/b?c=d#e", "https://Svc.Example.COM:8443"},
      {"HTTPS://svc.example", "https://svc.example"},
      {"http://localhost:8080/x", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://192.168.0.2:80", std::nullopt},
      {"ftp://localhost", std::nullopt},
      {"https://user@svc.example", std::nullopt},
      {"https://user:pw@svc.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"svc.example", std::nullopt},
      {"https://svc.example:99999", std::nullopt},
      {"https://svc example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto origin = RememberedSignIn::origin(c.address);
    EXPECT_EQ(origin ? std::optional(origin->text()) : std::nullopt, c.origin);
  }
}

TEST(AccountService, ServiceFailureFromStatusAndErrorAnswer) {
  const auto error = [](const std::string& inside) { return R"({"error":)" + inside + "}"; };
  struct Case {
    const char* name;
    int status;
    std::string body;
    AccountFailure failure;
  };
  const Case cases[] = {
      {"404 empty", 404, "", {Kind::Unsupported}},
      {"404 message only", 404, error(R"({"message":"없어요"})"), {Kind::Unsupported}},
      {"404 unknown code", 404, error(R"({"code":"gone","message":"사라졌어요"})"),
       AccountFailure::unexpected("사라졌어요")},
      {"503 trimmed message", 503, error(R"({"message":"  점검 중이에요 \n"})"),
       AccountFailure::unexpected("점검 중이에요")},
      {"503 empty", 503, "", {Kind::Unavailable}},
      {"503 blank message", 503, error(R"({"message":" \n\t"})"), {Kind::Unavailable}},
      {"503 signIn code", 503, error(R"({"code":"signIn"})"), {Kind::SignIn}},
      {"403 empty", 403, "", AccountFailure::unexpected()},
      {"400 message without code", 400, error(R"({"message":"틀렸어요"})"), {Kind::BadRequest}},
      {"401", 401, "", {Kind::SignIn}},
      {"code in other case", 409, error(R"({"code":"SignIn"})"), AccountFailure::unexpected()},
      {"pending", 403, error(R"({"code":"pending"})"), {Kind::Pending}},
      {"suspended", 403, error(R"({"code":"suspended","message":"x"})"), {Kind::Suspended}},
      {"badRequest code", 422, error(R"({"code":"badRequest"})"), {Kind::BadRequest}},
      {"unavailable code", 409, error(R"({"code":"unavailable"})"), {Kind::Unavailable}},
      {"204", 204, "", AccountFailure::unexpected()},
      {"error not an object", 500, R"({"error":"boom"})", {Kind::Unavailable}},
      {"code of the wrong kind", 409, error(R"({"code":7,"message":"m"})"),
       AccountFailure::unexpected()},
      {"not JSON", 502, "<html>bad gateway</html>", {Kind::Unavailable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccountService::serviceFailure(c.status, c.body), c.failure);
  }
  EXPECT_EQ(AccountService::errorCode(error(R"({"code":"pending"})")), "pending");
  EXPECT_EQ(AccountService::errorCode("nope"), std::nullopt);
}

TEST(AccountFailure, KoreanMessages) {
  EXPECT_EQ(AccountFailure::unexpected().message(),
            "서비스가 알 수 없는 답을 보냈어요. 잠시 뒤에 다시 해 주세요.");
  EXPECT_EQ(AccountFailure::unexpected("서버 말").message(), "서버 말");
  EXPECT_EQ(AccountFailure{Kind::SignIn}.message(), "로그인이 끝났어요. 다시 로그인해 주세요.");
  EXPECT_EQ(AccountFailure{Kind::Network}.message(),
            "인터넷에 연결하지 못했어요. 연결을 확인하고 다시 해 주세요.");
  std::ostringstream printed;
  printed << AccountFailure{Kind::BadRequest};
  EXPECT_EQ(printed.str(), "AccountFailure(badRequest)");
}

TEST_F(AccountServiceTest, RefreshSendsTheSignInForm) {
  answer(
      200,
      R"({"access_token":"acc","refresh_token":"ref-2","expires_in":120,"user":{"email":"Me@Example.COM"}})");
  auto result = run(account().refresh(signIn));
  ASSERT_FALSE(result.isError()) << result.error();
  EXPECT_EQ(
      result.value(),
      (Tokens{.access = "acc", .refresh = "ref-2", .lifetime = 120, .email = "me@example.com"}));
  ASSERT_EQ(script.requests.size(), 1u);
  const AccountRequest& sent = script.requests[0];
  EXPECT_EQ(sent.url, "https://auth.example/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.timeout, 20);
  EXPECT_EQ(sent.redirects, http::CurlHTTP::Redirects::Refuse);
  EXPECT_EQ(sent.headers, (std::map<std::string, std::string>{
                              {"apikey", "pk-1"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(base::WireJSON::parse(*sent.body).value(),
            base::WireJSON::parse(R"({"refresh_token":"refresh-1"})").value());
}

TEST_F(AccountServiceTest, TokenAnswers) {
  struct Case {
    const char* name;
    std::optional<AccountAnswer> answer;
    std::optional<Tokens> tokens;
    AccountFailure failure;
  };
  const Case cases[] = {
      {"no expiry, no user",
       AccountAnswer{200, R"({"access_token":"a","refresh_token":"r"})"},
       Tokens{.access = "a", .refresh = "r", .lifetime = 3600, .email = std::nullopt},
       {}},
      {"user without email",
       AccountAnswer{200, R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})"},
       Tokens{.access = "a", .refresh = "r", .lifetime = 3600, .email = std::nullopt},
       {}},
      {"empty refresh", AccountAnswer{200, R"({"access_token":"a","refresh_token":""})"},
       std::nullopt, AccountFailure::unexpected()},
      {"missing access", AccountAnswer{200, R"({"refresh_token":"r"})"}, std::nullopt,
       AccountFailure::unexpected()},
      {"not JSON", AccountAnswer{200, "ok"}, std::nullopt, AccountFailure::unexpected()},
      {"400", AccountAnswer{400, R"({"error":"invalid_grant"})"}, std::nullopt, {Kind::SignIn}},
      {"401", AccountAnswer{401, ""}, std::nullopt, {Kind::SignIn}},
      {"403", AccountAnswer{403, ""}, std::nullopt, {Kind::SignIn}},
      // A proxy's or a moved service's answer is no verdict on the sign-in: it is kept.
      {"404", AccountAnswer{404, ""}, std::nullopt, AccountFailure::unexpected()},
      {"407", AccountAnswer{407, ""}, std::nullopt, AccountFailure::unexpected()},
      {"408", AccountAnswer{408, ""}, std::nullopt, {Kind::Unavailable}},
      {"429", AccountAnswer{429, ""}, std::nullopt, {Kind::Unavailable}},
      {"500", AccountAnswer{500, ""}, std::nullopt, {Kind::Unavailable}},
      {"302", AccountAnswer{302, ""}, std::nullopt, AccountFailure::unexpected()},
      {"307", AccountAnswer{307, ""}, std::nullopt, AccountFailure::unexpected()},
      {"201", AccountAnswer{201, R"({"access_token":"a","refresh_token":"r"})"}, std::nullopt,
       AccountFailure::unexpected()},
      {"no answer", std::nullopt, std::nullopt, {Kind::Network}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.answer = c.answer;
    auto result = run(account().refresh(signIn));
    if (c.tokens) {
      ASSERT_FALSE(result.isError()) << result.error();
      EXPECT_EQ(result.value(), *c.tokens);
    } else {
      ASSERT_TRUE(result.isError()) << result.value();
      EXPECT_EQ(result.error(), c.failure);
    }
  }
}

TEST_F(AccountServiceTest, VerifyAndEndSession) {
  answer(200, R"({"access_token":"a","refresh_token":"r"})");
  ASSERT_FALSE(run(account().verify("code-1", "http://127.0.0.1:9", "pk-2")).isError());
  run(account().endSession("acc-1", "http://127.0.0.1:9/", "pk-2"));
  ASSERT_EQ(script.requests.size(), 2u);
  const AccountRequest& verify = script.requests[0];
  EXPECT_EQ(verify.url, "http://127.0.0.1:9/auth/v1/verify");
  EXPECT_EQ(verify.headers.at("apikey"), "pk-2");
  EXPECT_EQ(base::WireJSON::parse(*verify.body).value(),
            base::WireJSON::parse(R"({"type":"magiclink","token_hash":"code-1"})").value());
  const AccountRequest& logout = script.requests[1];
  EXPECT_EQ(logout.url, "http://127.0.0.1:9/auth/v1/logout?scope=local");
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.timeout, 8);
  EXPECT_EQ(logout.body, std::nullopt);
  EXPECT_EQ(logout.headers, (std::map<std::string, std::string>{
                                {"apikey", "pk-2"}, {"Authorization", "Bearer acc-1"}}));
  EXPECT_EQ(logout.redirects, http::CurlHTTP::Redirects::Refuse);
}

// A base address that fails the rule never leads to a request.
TEST_F(AccountServiceTest, BadAddressesSendNothing) {
  answer(200, "{}");
  RememberedSignIn plain = signIn;
  plain.supabase = "http://auth.example";
  auto refreshed = run(account().refresh(plain));
  ASSERT_TRUE(refreshed.isError());
  EXPECT_EQ(refreshed.error(), AccountFailure::unexpected());
  EXPECT_TRUE(run(account().verify("c", "https://u:p@auth.example", "k")).isError());
  run(account().endSession("a", "ftp://localhost", "k"));
  EXPECT_TRUE(run(account().connect("a", "http://10.0.0.1", "pc", std::nullopt)).isError());
  EXPECT_TRUE(run(account().handoff("a", "", "/x")).isError());
  EXPECT_FALSE(run(account().controlAnswers("ftp://control.example")));
  EXPECT_TRUE(script.requests.empty());
}

std::string certificate() {
  return base::base64UrlEncode(std::string(R"({"typ":"node","key":"relay-key"})")) + ".sig";
}

TEST_F(AccountServiceTest, ConnectSendsTheDeviceAndReadsBothAnswers) {
  using Connected = AccountService::Connected;
  using LocalAccount = AccountService::LocalAccount;
  const std::string remote =
      R"("invite":"varnel1.abc","account":"me@example.com","network":"home-net")";
  struct Case {
    const char* name;
    std::string body;
    std::optional<AccountService::Connection> connection;
  };
  const Case cases[] = {
      {"remote with web", "{" + remote + R"(,"web":")" + certificate() + R"("})",
       Connected{.invite = "varnel1.abc",
                 .web = certificate(),
                 .email = "me@example.com",
                 .network = "home-net"}},
      {"local false reads as remote", "{" + remote + R"(,"local":false})",
       Connected{.invite = "varnel1.abc",
                 .web = std::nullopt,
                 .email = "me@example.com",
                 .network = "home-net"}},
      {"malformed web is dropped", "{" + remote + R"(,"web":"not-a-certificate"})",
       Connected{.invite = "varnel1.abc",
                 .web = std::nullopt,
                 .email = "me@example.com",
                 .network = "home-net"}},
      {"local", R"({"account":"me@example.com","local":true})", LocalAccount{"me@example.com"}},
      // The remote keys are not tried once "local" is true.
      {"local with a bad account",
       R"({"account":"nobody","local":true,"invite":"varnel1.x","network":"n"})", std::nullopt},
      {"invite prefix in upper case",
       R"({"invite":"VARNEL1.abc","account":"me@example.com","network":"n"})", std::nullopt},
      {"bad network name",
       R"({"invite":"varnel1.abc","account":"me@example.com","network":"Home"})", std::nullopt},
      {"missing network", R"({"invite":"varnel1.abc","account":"me@example.com"})", std::nullopt},
      {"web of the wrong kind", "{" + remote + R"(,"web":5})", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  const AccountService::WebRequest web{
      .key = "relay-key",
      .node = base::Uuid::parse("1f0c8a52-8e29-4b5e-9d0f-2a9c3b7d6e11").value(),
      .os = "Linux"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, c.body);
    auto result = run(account().connect("acc", "https://svc.example/app", "작업실 PC", web));
    if (c.connection) {
      ASSERT_FALSE(result.isError()) << result.error();
      EXPECT_TRUE(result.value() == *c.connection);
    } else {
      ASSERT_TRUE(result.isError());
      EXPECT_EQ(result.error(), AccountFailure::unexpected());
    }
  }
  const AccountRequest& sent = script.requests.front();
  EXPECT_EQ(sent.url, "https://svc.example/api/app/connect");
  EXPECT_EQ(sent.timeout, 60);
  EXPECT_EQ(sent.headers,
            (std::map<std::string, std::string>{{"Accept-Language", "ko"},
                                                {"Authorization", "Bearer acc"},
                                                {"Content-Type", "application/json"}}));
  EXPECT_EQ(
      base::WireJSON::parse(*sent.body).value(),
      base::WireJSON::parse(
          R"({"device":"작업실 PC","key":"relay-key","node":"1F0C8A52-8E29-4B5E-9D0F-2A9C3B7D6E11","os":"Linux"})")
          .value());

  answer(200, R"({"account":"me@example.com","local":true})");
  ASSERT_FALSE(run(account().connect("acc", "https://svc.example", "pc", std::nullopt)).isError());
  EXPECT_EQ(bodyKeys(script.requests.back()), (std::set<std::string>{"device"}));

  answer(403, R"({"error":{"code":"pending","message":"기다려요"}})");
  auto pending = run(account().connect("acc", "https://svc.example", "pc", std::nullopt));
  ASSERT_TRUE(pending.isError());
  EXPECT_EQ(pending.error(), AccountFailure{Kind::Pending});
  script.answer.reset();
  auto offline = run(account().connect("acc", "https://svc.example", "pc", std::nullopt));
  ASSERT_TRUE(offline.isError());
  EXPECT_EQ(offline.error(), AccountFailure{Kind::Network});
}

// A signed-in link is handed on only for the service's own origin.
TEST_F(AccountServiceTest, HandoffLinks) {
  struct Case {
    const char* service;
    const char* link;
    bool accepted;
  };
  const Case cases[] = {
      {"https://svc.example", "https://svc.example/auth/once?t=1", true},
      {"https://svc.example", "https://SVC.EXAMPLE/auth/once", true},
      {"https://Svc.Example:8443/x", "HTTPS://svc.example:8443/y", true},
      {"https://svc.example", "https://svc.example:443/auth", false},
      {"https://svc.example", "https://user@svc.example/auth", false},
      {"https://svc.example", "http://svc.example/auth", false},
      {"https://svc.example", "https://evil.example/auth", false},
      {"https://svc.example", "/relative/only", false},
      {"http://localhost:3000", "http://localhost:3000/p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.link);
    answer(200, std::string(R"({"url":")") + c.link + R"("})");
    auto result = run(account().handoff("acc", c.service, "/settings"));
    if (c.accepted) {
      ASSERT_FALSE(result.isError()) << result.error();
      EXPECT_EQ(result.value(), c.link);
    } else {
      ASSERT_TRUE(result.isError());
      EXPECT_EQ(result.error(), AccountFailure::unexpected());
    }
  }
  EXPECT_EQ(script.requests.back().url, "http://localhost:3000/api/app/handoff");
  EXPECT_EQ(base::WireJSON::parse(*script.requests.back().body).value(),
            base::WireJSON::parse(R"({"next":"/settings"})").value());
  answer(200, R"({"link":"https://svc.example/"})");
  EXPECT_TRUE(run(account().handoff("acc", "https://svc.example", "/")).isError());
}

TEST_F(AccountServiceTest, ControlAnswersOnlyWithStatus200) {
  struct Case {
    const char* address;
    std::optional<std::string> probed;
  };
  const Case cases[] = {
      {"https://control.example:8443/", "https://control.example:8443/health"},
      {"https://control.example:8443", "https://control.example:8443/health"},
      {"http://10.0.0.5:8443/base/?q=1", "http://10.0.0.5:8443/base/health"},
      {"HTTP://10.0.0.5", "HTTP://10.0.0.5/health"},
      {"ftp://control.example", std::nullopt},
      {"https://", std::nullopt},
      {"control.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AccountService::controlHealthURL(c.address), c.probed);
  }
  const std::pair<std::optional<AccountAnswer>, bool> answers[] = {{AccountAnswer{200, "ok"}, true},
                                                                   {AccountAnswer{204, ""}, false},
                                                                   {AccountAnswer{503, ""}, false},
                                                                   {std::nullopt, false}};
  for (const auto& [given, answers200] : answers) {
    script.answer = given;
    EXPECT_EQ(run(account().controlAnswers("https://control.example/")), answers200);
  }
  const AccountRequest& probe = script.requests.back();
  EXPECT_EQ(probe.method, "GET");
  EXPECT_EQ(probe.timeout, 5);
  EXPECT_TRUE(probe.headers.empty());
}

// Tokens and sign-ins print their secrets as <redacted> (gtest prints values of failed checks).
TEST(AccountService, PrintersHideSecrets) {
  std::ostringstream out;
  out << Tokens{.access = "acc-secret", .refresh = "ref-secret", .lifetime = 5, .email = "a@b.c"}
      << " "
      << RememberedSignIn{.service = "https://svc.example/p?token=t-secret",
                          .supabase = "https://u:pw-secret@auth.example",
                          .key = "key-secret",
                          .refresh = "ref-secret",
                          .email = "a@b.c"}
      << " "
      << AccountService::Connected{
             .invite = "varnel1.inv-secret", .web = "w-secret", .email = "a@b.c", .network = "n"};
  EXPECT_EQ(out.str().find("secret"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("https://svc.example"), std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
