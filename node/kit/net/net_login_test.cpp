// The account side of the network supervisor against a scripted hosted service (its answers
// by path, every request recorded) and a scripted varnel-net.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "tests/hosted/hosted_standin.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/net/test_supervisor.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Command = wire::NetCommand;

constexpr const char* kService = "http://127.0.0.1:9";
constexpr const char* kReadyJoin =
    R"(echo '{"event":"ready","local":"127.0.0.1:9","id":"n1","hostname":"varnel-pc","ips":[]}'; cat >/dev/null)";

std::string tokens(const std::string& access, const std::string& refresh, double lifetime = 3600,
                   const std::optional<std::string>& email = std::nullopt) {
  std::string text = R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                     R"(","expires_in":)" + std::to_string(lifetime);
  if (email) text += R"(,"user":{"email":")" + *email + R"("})";
  return text + "}";
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The supervisor (testing::SupervisorTest) with the scripted hosted service in its account
// seam: every join comes up unless a test gives it a script.
class AccountSideTest : public testing::SupervisorTest {
 protected:
  struct Seen {
    std::string path;  // without the query
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  AccountSideTest() : SupervisorTest("varnel-login") {}
  void SetUp() override {
    SupervisorTest::SetUp();
    stepOf("join", kReadyJoin);
  }

  // The answers of one path, in order; the last one stays.
  void answer(const std::string& path, std::vector<AccountAnswer> answers) {
    std::lock_guard guard(mutex);
    script[path] = std::deque<AccountAnswer>(answers.begin(), answers.end());
  }
  std::vector<Seen> seen(const std::string& path) {
    std::lock_guard guard(mutex);
    std::vector<Seen> out;
    for (const Seen& request : requests)
      if (request.path == path) out.push_back(request);
    return out;
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(mutex);
    return logs;
  }
  std::size_t logCount(const std::string& start) {
    std::size_t n = 0;
    for (const std::string& line : logged()) n += line.starts_with(start);
    return n;
  }

  AccountHTTP scripted() {
    return AccountHTTP{.send = [this](AccountRequest request) -> base::Task<std::optional<AccountAnswer>> {
      std::lock_guard guard(mutex);
      std::string path = request.url.substr(std::string(kService).size());
      path = path.substr(0, path.find('?'));
      requests.push_back(Seen{path, request.url, request.headers, request.body.value_or("")});
      auto found = script.find(path);
      if (found == script.end() || found->second.empty()) co_return std::nullopt;
      AccountAnswer next = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
      co_return next;
    }};
  }

  RememberedSignIn remembered(const std::string& refresh = "r1", const std::string& email = "kim@example.com") {
    return RememberedSignIn{.service = kService, .supabase = kService, .key = "pk", .refresh = refresh, .email = email};
  }
  void signedIn(const std::string& account = R"({"email":"kim@example.com","network":"kim-net"})") {
    fs::create_directories(data());
    std::ofstream(data() / "account.json") << account;
    std::ofstream(data() / "account-session.json") << SignInFile::encode(remembered());
  }

  void make() {
    NetSupervisor::Services given = services();
    given.account = {.service = live ? *live : AccountService{scripted()},
                     .device = [] { return NetSupervisor::AccountSeam::Device{"작업실 PC", base::Uuid{}}; }};
    create(std::move(given));
  }
  NetSupervisor::AccountOutcome<std::string> token() { return base::blocking(net->executor(), net->accessToken()); }
  std::optional<RememberedSignIn> signIn() {
    return base::blocking(net->executor(), [this] { return net->signIn(); });
  }

  std::map<std::string, std::deque<AccountAnswer>> script;
  std::vector<Seen> requests;
  std::optional<AccountService> live;  // in place of the scripted service
};

// Twenty callers of an expired token cost one refresh: all get its token, the rotated refresh
// token is on disk (owner only), and the token is kept until 60 s before it ends.
TEST_F(AccountSideTest, TwentyCallersShareOneRefreshAndItsTokenIsCachedUntilAMinuteBeforeItsEnd) {
  struct Case {
    double lifetime;
    base::Clock::Duration cached;
  };
  for (const Case& c : {Case{3600, 3540s}, Case{40, 30s}}) {
    SCOPED_TRACE(c.lifetime);
    fs::remove_all(data());
    requests.clear();
    signedIn();
    answer("/auth/v1/token", {{200, tokens("a1", "r2", c.lifetime)}, {200, tokens("a2", "r3", c.lifetime)}});
    make();
    start();
    std::atomic<int> done{0};
    std::mutex results;
    std::vector<NetSupervisor::AccountOutcome<std::string>> answers;
    for (int i = 0; i < 20; ++i)
      base::spawn(net->executor(), "caller", [&]() -> base::Task<void> {
        auto asking = net->accessToken();
        auto got = co_await asking;
        std::lock_guard guard(results);
        answers.push_back(std::move(got));
        ++done;
      });
    ASSERT_TRUE(test_support::eventually([&] { return done.load() == 20; }));
    EXPECT_EQ(seen("/auth/v1/token").size(), 1u);
    for (const auto& got : answers) EXPECT_EQ(got.isOk() ? got.value() : "(failed)", "a1");
    const auto file = data() / "account-session.json";
    EXPECT_EQ(SignInFile::decode(contentOf(file)), remembered("r2"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto request = seen("/auth/v1/token").at(0);
    EXPECT_EQ(request.url, std::string(kService) + "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(request.headers.at("apikey"), "pk");
    EXPECT_EQ(*base::WireJSON::parse(request.body).value()["refresh_token"]->stringValue(), "r1");

    advance(c.cached - 1s);
    EXPECT_EQ(token().value(), "a1");
    EXPECT_EQ(seen("/auth/v1/token").size(), 1u);
    advance(1s);
    EXPECT_EQ(token().value(), "a2");
    EXPECT_EQ(*base::WireJSON::parse(seen("/auth/v1/token").at(1).body).value()["refresh_token"]->stringValue(), "r2");
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// Only a refusal of the refresh token ends the remembered sign-in: its file goes with one INFO
// line and the published account no longer says remembered. A failure of the way there keeps
// it.
TEST_F(AccountSideTest, ARefusedRefreshForgetsTheSignInAndOtherFailuresKeepIt) {
  struct Case {
    int status;
    bool forgotten;
  };
  for (const Case& c : {Case{401, true}, Case{400, true}, Case{403, true}, Case{404, false}, Case{407, false},
                        Case{503, false}}) {
    SCOPED_TRACE(c.status);
    fs::remove_all(data());
    {
      std::lock_guard guard(mutex);
      logs.clear();
      published.clear();
    }
    signedIn();
    answer("/auth/v1/token", {{c.status, ""}});
    make();
    start();
    ASSERT_TRUE(net->current().account);
    EXPECT_EQ(net->current().account->remembered, true);
    const auto got = token();
    ASSERT_TRUE(got.isError());
    EXPECT_EQ(fs::exists(data() / "account-session.json"), !c.forgotten);
    EXPECT_EQ(signIn().has_value(), !c.forgotten);
    EXPECT_EQ(logCount("기억한 로그인이 끝나 지웠어요: "), c.forgotten ? 1u : 0u);
    if (c.forgotten) {
      EXPECT_EQ(got.error().kind, AccountFailure::Kind::SignIn);
      ASSERT_TRUE(net->current().account);
      EXPECT_EQ(net->current().account->remembered, std::nullopt);
      EXPECT_EQ(net->current().account->email, "kim@example.com");
    }
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A rotation's rewrite and a sign-out's removal given at the same time: the file ends as the
// last of them left the sign-in in memory, whichever the pool finishes first.
TEST_F(AccountSideTest, TheSignInFileEndsAsTheLastWordSaid) {
  make();
  start();
  const fs::path file = data() / "account-session.json";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::thread storing([&] { base::blocking(net->executor(), net->storeSignIn(remembered("r" + std::to_string(round)))); });
    std::thread forgetting([&] { base::blocking(net->executor(), net->forgetSignIn()); });
    storing.join();
    forgetting.join();
    const std::optional<RememberedSignIn> held = signIn();
    ASSERT_EQ(fs::exists(file), held.has_value());
    if (held) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(SignInFile::decode(text.str()), held);
    }
  }
}

// A rotated refresh token that could not be saved is not reported fine: the caller gets the
// cause, one ERROR line says it, and the token is asked for again by the next caller (so the
// file is tried again). A logout whose sign-in file stays on disk is no logout.
TEST_F(AccountSideTest, AnUnsavedRotationOrAStayingSignInFileFailsWithAnErrorLine) {
  signedIn();
  answer("/auth/v1/token", {{200, tokens("a1", "r2")}, {200, tokens("a2", "r3")}});
  answer("/auth/v1/logout", {{204, ""}});
  make();
  start();
  // A folder in the file's place: neither a replace nor a removal takes, also for root.
  fs::remove(data() / "account-session.json");
  fs::create_directories(data() / "account-session.json" / "kept");
  const auto got = token();
  ASSERT_TRUE(got.isError());
  EXPECT_TRUE(got.error().message().starts_with("기억한 로그인(account-session.json)을 저장하지 못했어요: "))
      << got.error().message();
  EXPECT_EQ(logCount("기억한 로그인(account-session.json)을 저장하지 못했어요: "), 1u);
  // The rotated token is the only one that still works: memory keeps it.
  EXPECT_EQ(signIn(), remembered("r2"));

  const auto outcome = perform(Command::Logout{});
  EXPECT_TRUE(failureOf(outcome).value_or("(done)").starts_with("기억한 로그인(account-session.json)을 지우지 못했어요: "))
      << failureOf(outcome).value_or("(done)");
  EXPECT_EQ(logCount("기억한 로그인(account-session.json)을 지우지 못했어요: "), 1u);
  EXPECT_EQ(logCount("Varnel Code 계정에서 로그아웃했어요"), 0u);
  // The logout's renewal could not be saved either: no token, so the service is not told.
  EXPECT_EQ(seen("/auth/v1/token").size(), 2u);
  EXPECT_TRUE(seen("/auth/v1/logout").empty());
  EXPECT_EQ(signIn(), std::nullopt);
}

// A logout tells the control server and the sign-in service, and leaves nothing on disk.
TEST_F(AccountSideTest, ALogoutEndsTheSessionAtTheServiceAndRemovesBothFiles) {
  signedIn(R"({"email":"kim@example.com","remote":false})");
  answer("/auth/v1/token", {{200, tokens("a1", "r2")}});
  answer("/api/app/connect", {{503, ""}});
  answer("/auth/v1/logout", {{204, ""}});
  make();
  start();
  ASSERT_EQ(failureOf(perform(Command::Logout{})), std::nullopt);
  ASSERT_EQ(seen("/auth/v1/logout").size(), 1u);
  const auto request = seen("/auth/v1/logout").at(0);
  EXPECT_EQ(request.url, std::string(kService) + "/auth/v1/logout?scope=local");
  EXPECT_EQ(request.headers.at("Authorization"), "Bearer a1");
  EXPECT_EQ(request.headers.at("apikey"), "pk");
  EXPECT_FALSE(fs::exists(data() / "account.json"));
  EXPECT_FALSE(fs::exists(data() / "account-session.json"));
  EXPECT_EQ(net->current().account, std::nullopt);
  EXPECT_EQ(logCount("Varnel Code 계정에서 로그아웃했어요"), 1u);
}

// A sign-in handed over with a refresh token carries the e-mail the client says; the first
// refresh tells whose it is, and one of another account is not kept. A one-time code is
// checked at once.
TEST_F(AccountSideTest, AnAdoptedSignInOfAnotherAccountIsNotKept) {
  const wire::WireAccountSession withRefresh{.service = kService, .supabase = kService, .key = "pk", .refresh = "hr"};
  const wire::WireAccountSession withCode{.service = kService, .supabase = kService, .key = "pk", .code = "one-time"};
  struct Case {
    const char* name;
    wire::WireAccountSession session;
    std::string answered;  // the e-mail in the token answer
    bool kept;
  };
  const Case cases[] = {
      {"refresh token, same account", withRefresh, "kim@example.com", true},
      {"refresh token, same account in other case", withRefresh, "Kim@Example.com", true},
      {"refresh token, another account", withRefresh, "lee@example.com", false},
      {"one-time code, same account", withCode, "kim@example.com", true},
      {"one-time code, another account", withCode, "lee@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    {
      std::lock_guard guard(mutex);
      logs.clear();
      requests.clear();
    }
    const std::string lowered = base::text::asciiLowercased(c.answered);
    answer("/auth/v1/token", {{200, tokens("a1", "r2", 3600, lowered)}});
    answer("/auth/v1/verify", {{200, tokens("a0", "r1", 3600, lowered)}});
    make();
    start();
    EXPECT_EQ(failureOf(perform(Command::LoginLocal{.email = "Kim@example.com", .session = c.session})), std::nullopt);
    const bool code = c.session.code.has_value();
    EXPECT_EQ(seen("/auth/v1/verify").size(), code ? 1u : 0u);
    if (!code) {
      // Kept until its first refresh.
      EXPECT_TRUE(signIn());
      (void)token();
    }
    EXPECT_EQ(signIn().has_value(), c.kept);
    EXPECT_EQ(fs::exists(data() / "account-session.json"), c.kept);
    EXPECT_EQ(net->current().account->remembered, c.kept ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(net->current().account->remote, false);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A call through the remembered sign-in that is refused once is sent again with a new token;
// refused twice, or the account suspended, it ends the sign-in with one INFO line.
TEST_F(AccountSideTest, ACallRefusedOnceIsRetriedWithANewTokenAndRefusedAgainEndsTheSignIn) {
  const std::string local = R"({"account":"kim@example.com","local":true})";
  struct Case {
    const char* name;
    std::vector<AccountAnswer> connect;
    std::size_t calls, refreshes;
    bool kept;
  };
  const Case cases[] = {
      {"refused once", {{401, ""}, {200, local}}, 2, 2, true},
      {"refused twice", {{401, ""}, {401, ""}}, 2, 2, false},
      {"suspended", {{403, R"({"error":{"code":"suspended"}})"}}, 1, 1, false},
      {"unavailable", {{503, ""}}, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    {
      std::lock_guard guard(mutex);
      logs.clear();
      requests.clear();
    }
    signedIn(R"({"email":"kim@example.com","remote":false})");
    answer("/auth/v1/token", {{200, tokens("a1", "r2")}, {200, tokens("a2", "r3")}});
    answer("/api/app/connect", c.connect);
    make();
    start();
    // The this-PC-only account is checked at start; the command below asks again.
    ASSERT_TRUE(test_support::eventually([&] { return seen("/api/app/connect").size() >= 1; }));
    base::blocking(net->executor(), [] {});
    ASSERT_TRUE(test_support::eventually([&] { return seen("/api/app/connect").size() >= c.calls; }));
    base::blocking(net->executor(), net->waitUntilIdle());
    EXPECT_EQ(seen("/api/app/connect").size(), c.calls);
    EXPECT_EQ(seen("/auth/v1/token").size(), c.refreshes);
    const auto connects = seen("/api/app/connect");
    EXPECT_EQ(connects.at(0).headers.at("Authorization"), "Bearer a1");
    if (c.calls == 2) {
      EXPECT_EQ(connects.at(1).headers.at("Authorization"), "Bearer a2");
    }
    EXPECT_EQ(*base::WireJSON::parse(connects.at(0).body).value()["device"]->stringValue(), "작업실 PC");
    ASSERT_TRUE(test_support::eventually([&] { return signIn().has_value() == c.kept; }));
    EXPECT_EQ(logCount("기억한 로그인을 지웠어요: "), c.kept ? 0u : 1u);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A PC with a relay key registers it with the connect at start, also when the helper's
// answer with the key's public half comes after the connect began (a slow helper here).
TEST_F(AccountSideTest, TheConnectAtStartCarriesTheRelayKeyTheHelperAnswersLate) {
  signedIn(R"({"email":"kim@example.com","remote":false})");
  std::ofstream(data() / "relay.key") << "k";
  stepOf("relay", R"(sleep 1; echo '{"public":"K1"}')");
  answer("/auth/v1/token", {{200, tokens("a1", "r2")}});
  answer("/api/app/connect", {{200, R"({"account":"kim@example.com","local":true})"}});
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] { return seen("/api/app/connect").size() >= 1; }));
  const std::string sent = seen("/api/app/connect").at(0).body;
  const auto body = base::WireJSON::parse(sent).value();
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"key", "K1"},
                                   {"node", base::Uuid{}.text()},
                                   {"os", "Linux"}}) {
    SCOPED_TRACE(key);
    ASSERT_NE(body[key], nullptr) << sent;
    ASSERT_NE(body[key]->stringValue(), nullptr);
    EXPECT_EQ(*body[key]->stringValue(), value);
  }
  base::blocking(net->executor(), net->waitUntilIdle());
  // One look at the key serves the start and the connect.
  EXPECT_EQ(runsOf("relay"), 1);
  base::blocking(net->executor(), net->stop());
}

// The owner's share calls go through the remembered sign-in like every app call: a token the
// service calls ended is renewed and the call sent once more; a refusal of the recipient is an
// answer, not a cause to renew. Sharing needs the sign-in and the relay certificate.
TEST_F(AccountSideTest, ShareCallsGoThroughTheRememberedSignInWithOneRetry) {
  signedIn(R"({"email":"kim@example.com","remote":false})");
  answer("/auth/v1/token", {{200, tokens("a1", "r2")}, {200, tokens("a2", "r3")}});
  answer("/api/app/connect", {{200, R"({"account":"kim@example.com","local":true})"}});
  answer("/api/app/shares/lookup",
         {{401, ""}, {200, R"({"account":"C0FFEE00-1111-2222-3333-444455556666","name":"손님"})"},
          {403, R"({"error":{"code":"self"}})"}});
  make();
  start();
  EXPECT_FALSE(base::blocking(net->executor(), net->canShare()));
  std::ofstream(data() / "relay.cert") << "certificate";
  EXPECT_TRUE(base::blocking(net->executor(), net->canShare()));

  const auto found = base::blocking(net->executor(), net->lookupShare("guest@example.com"));
  ASSERT_TRUE(found.isOk());
  EXPECT_EQ(found.value(), (ShareLookup{"c0ffee00-1111-2222-3333-444455556666", "손님"}));
  const auto lookups = seen("/api/app/shares/lookup");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups.at(1).headers.at("Authorization"), "Bearer a2");
  const auto refused = base::blocking(net->executor(), net->lookupShare("kim@example.com"));
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error(), ShareLookupFailure{ShareLookupFailure::Refused{"self"}});
  EXPECT_TRUE(signIn().has_value());

  answer("/api/app/shares", {{200, R"({"owner":"김","shares":[]})"}});
  const auto put = base::blocking(
      net->executor(), net->syncShares(ShareSync{.node = "n", .session = base::Uuid::random(), .shares = {}}));
  ASSERT_TRUE(put.isOk());
  EXPECT_EQ(put.value().owner, "김");
  EXPECT_EQ(seen("/api/app/shares").at(0).headers.at("Authorization"), "Bearer a2");

  // Without a remembered sign-in nothing is sent.
  base::blocking(net->executor(), net->forgetSignIn());
  const std::size_t before = seen("/api/app/shares").size();
  EXPECT_FALSE(base::blocking(net->executor(), net->canShare()));
  const auto held = base::blocking(net->executor(), net->ownerShares("n"));
  ASSERT_TRUE(held.isError());
  EXPECT_EQ(held.error(), AccountFailure{AccountFailure::Kind::SignIn});
  EXPECT_EQ(seen("/api/app/shares").size(), before);
}

// A login moves this PC into the account's network: the account and the sign-in it brings
// are committed when the join is ready, and the record says so.
TEST_F(AccountSideTest, ALoginCommitsItsAccountAndSignInWhenTheJoinIsReady) {
  make();
  start();
  const wire::WireAccountSession session{.service = kService, .supabase = kService, .key = "pk", .refresh = "hr"};
  struct Refusal {
    Command::Login login;
    std::string failure;
  };
  const Refusal refusals[] = {
      {{.invite = "invite", .email = "kim@example.com", .network = "kim-net"},
       "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)"},
      {{.invite = "varnel1.x", .email = "kim", .network = "kim-net"},
       "Varnel Code 계정 정보가 이상해요. 다시 로그인해 주세요."},
      {{.invite = "varnel1.x", .email = "kim@example.com", .network = "Kim Net"},
       "Varnel Code 계정 정보가 이상해요. 다시 로그인해 주세요."},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(failureOf(perform(r.login)), r.failure);
  EXPECT_EQ(runsOf("join"), 0);

  const auto outcome = perform(Command::Login{
      .invite = "  varnel1.code\n", .email = "kim@example.com", .network = "kim-net", .session = session});
  ASSERT_EQ(failureOf(outcome), std::nullopt);
  EXPECT_EQ(AccountRecord::decode(contentOf(data() / "account.json")),
            (AccountRecord{"kim@example.com", "kim-net", std::nullopt}));
  EXPECT_EQ(SignInFile::decode(contentOf(data() / "account-session.json")), remembered("hr"));
  const wire::WireNet record = net->current();
  ASSERT_TRUE(record.account);
  EXPECT_EQ(*record.account, (wire::WireNet::Account{.email = "kim@example.com", .remembered = true}));
  EXPECT_EQ(record.phase, wire::WireNet::Phase::Joined);
  EXPECT_EQ(logCount("Varnel Code 계정으로 로그인했어요 (기기 네트워크 kim-net)"), 1u);
  // No request: a refresh token is remembered as it came.
  EXPECT_TRUE(seen("/auth/v1/token").empty());
  // Signed in: this PC is no control PC of its own.
  EXPECT_EQ(failureOf(perform(Command::StartControl{})),
            "Varnel Code 계정으로 로그인한 기기는 제어 PC로 켤 수 없어요. 직접 운영하려면 먼저 로그아웃해 주세요.");

  // A leave forgets both files.
  EXPECT_EQ(failureOf(perform(Command::Leave{})), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "account.json"));
  EXPECT_FALSE(fs::exists(data() / "account-session.json"));
  EXPECT_EQ(net->current().account, std::nullopt);
}

// What the start reads of the sign-in file: the five members, a sign-in that passes the rules,
// and an e-mail.
TEST_F(AccountSideTest, TheStartKeepsOnlyAWellFormedSignIn) {
  struct Case {
    const char* name;
    std::string file;
    bool kept;
  };
  const Case cases[] = {
      {"as written", SignInFile::encode(remembered()), true},
      {"no e-mail",
       R"({"service":"https://a.example","supabase":"https://b.example","key":"pk","refresh":"r"})", false},
      {"http off loopback",
       R"({"service":"http://10.0.0.2","supabase":"https://b.example","key":"pk","refresh":"r","email":"k@e.x"})",
       false},
      {"key with a space",
       R"({"service":"https://a.example","supabase":"https://b.example","key":"p k","refresh":"r","email":"k@e.x"})",
       false},
      {"refresh with a line break",
       R"({"service":"https://a.example","supabase":"https://b.example","key":"pk","refresh":"r\nx","email":"k@e.x"})",
       false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    std::ofstream(data() / "account.json") << R"({"email":"k@e.x","remote":false})";
    std::ofstream(data() / "account-session.json") << c.file;
    answer("/api/app/connect", {{503, ""}});
    make();
    start();
    EXPECT_EQ(signIn().has_value(), c.kept);
    EXPECT_EQ(net->current().account->remembered, c.kept ? std::optional<bool>(true) : std::nullopt);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A member whose join keeps saying it lost its membership asks for a rejoin on its second
// failed exit, and not again within 600 s; the control server not answering changes nothing.
TEST_F(AccountSideTest, TheSecondLostMembershipExitAsksTheControlServerAndNotAgainWithin600Seconds) {
  member(kService);
  signedIn();
  stepOf("join", R"(echo "{\"event\":\"error\",\"message\":\"기기 네트워크에 붙지 못했어요: run $n\"}"; exit 1)");
  answer("/health", {{503, ""}});
  make();
  start();
  auto exited = [&](int run) {
    const std::string message = "기기 네트워크에 붙지 못했어요: run " + std::to_string(run);
    EXPECT_TRUE(test_support::eventually([&] { return net->current().message == message; })) << run;
    // The relaunch's pause starts on the clock before it moves.
    base::blocking(net->executor(), [] {});
    base::blocking(net->executor(), [] {});
  };
  exited(1);
  EXPECT_TRUE(seen("/health").empty());
  // Relaunched after 2 s: the second exit asks whether the control server answers.
  advance(2s);
  exited(2);
  ASSERT_TRUE(test_support::eventually([&] { return seen("/health").size() == 1; }));
  ASSERT_TRUE(test_support::eventually(
      [&] { return logCount("제어 서버에 닿지 않아 다시 합류하지 않아요 (인터넷 연결을 기다려요)") == 1; }));
  EXPECT_EQ(seen("/health").at(0).url, std::string(kService) + "/health");
  // Exits at 6, 14, 30 and 60 s, then every 30 s: none asks again before 600 s have passed.
  int run = 2;
  base::Clock::Duration at = 2s;
  for (const auto pause : {4s, 8s, 16s, 30s}) {
    advance(pause);
    at += pause;
    exited(++run);
  }
  while (at < 600s) {
    advance(30s);
    at += 30s;
    exited(++run);
  }
  EXPECT_EQ(seen("/health").size(), 1u);
  advance(30s);
  exited(++run);
  EXPECT_TRUE(test_support::eventually([&] { return seen("/health").size() == 2; }));
  EXPECT_TRUE(seen("/api/app/connect").empty());
}

// The same against the hosted service's stand-in, over the real client: twenty callers cost
// the sign-in service one refresh, and a revoked sign-in is forgotten with one INFO line.
TEST_F(AccountSideTest, AgainstTheStandInTwentyCallersCostOneRefreshAndARevokedSignInIsForgotten) {
  test_support::HostedStandin service;
  ASSERT_TRUE(service.started());
  service.control("account", R"({"email":"kim@example.com","network":"kim-net"})");
  const RememberedSignIn signInAtStart{
      .service = service.origin(),
      .supabase = service.origin(),
      .key = std::string(test_support::HostedStandin::kKey),
      .refresh = service.text("session", R"({"email":"kim@example.com"})", "refresh_token"),
      .email = "kim@example.com"};
  fs::create_directories(data());
  std::ofstream(data() / "account.json") << R"({"email":"kim@example.com","network":"kim-net"})";
  std::ofstream(data() / "account-session.json") << SignInFile::encode(signInAtStart);
  live = AccountService{AccountHTTP::live(pool, http::CurlHTTP::Settings{})};
  make();
  start();
  std::atomic<int> done{0};
  std::mutex results;
  std::set<std::string> tokensSeen;
  for (int i = 0; i < 20; ++i)
    base::spawn(net->executor(), "caller", [&]() -> base::Task<void> {
      auto asking = net->accessToken();
      auto got = co_await asking;
      std::lock_guard guard(results);
      tokensSeen.insert(got.isOk() ? got.value() : "(failed)");
      ++done;
    });
  ASSERT_TRUE(test_support::eventually([&] { return done.load() == 20; }));
  EXPECT_EQ(service.count("refreshes"), 1);
  ASSERT_EQ(tokensSeen.size(), 1u);
  EXPECT_NE(*tokensSeen.begin(), "(failed)");
  // The rotated token is the one on disk: the one the node started with is spent.
  const auto stored = SignInFile::decode(contentOf(data() / "account-session.json"));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->refresh, signInAtStart.refresh);

  service.control("revoke", R"({"email":"kim@example.com"})");
  advance(3600s);
  const auto got = token();
  ASSERT_TRUE(got.isError());
  EXPECT_EQ(got.error().kind, AccountFailure::Kind::SignIn);
  EXPECT_EQ(service.count("refreshes"), 2);
  EXPECT_FALSE(fs::exists(data() / "account-session.json"));
  EXPECT_EQ(logCount("기억한 로그인이 끝나 지웠어요: "), 1u);
  EXPECT_EQ(net->current().account->remembered, std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
