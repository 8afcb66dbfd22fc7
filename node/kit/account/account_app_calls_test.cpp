/*
 * Runs the account service's push, group and feedback calls against a scripted transport, so no
 * network is used. A test sets the one answer the script holds, runs a call to its end on the
 * fixture's executor, then compares the result, the notes and the recorded request. The answer
 * must be set before the call, because the transport reads it while sending, and it stays in force
 * for later calls until it is replaced. Most cases are tables that pair a status and body with the
 * expected result.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/json/wire_json.h"
#include "node/kit/account/account_service.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = AccountFailure::Kind;
using Reply = AccountService::PushReply;
using Feedback = AccountService::FeedbackOutcome;
using Save = AccountService::GroupsSave;

// A transport that records each request and answers from a script (nothing: no answer).
struct Script {
  // Held while the transport records a request and reads the answer. The tests touch the script
  // only between blocking calls and take no lock.
  std::mutex mutex;
  std::vector<AccountRequest> requests;
  // Empty stands for a request that got no answer at all, which the calls report as a network
  // failure.
  std::optional<AccountAnswer> answer;
};

// The lock spans no suspension point, so it is released on the thread that took it.
base::Task<std::optional<AccountAnswer>> scripted(Script* script, AccountRequest request) {
  const std::lock_guard lock(script->mutex);
  script->requests.push_back(std::move(request));
  co_return script->answer;
}

// Has upper-case letters on purpose, so that the lower-casing in pushSeen shows in the body.
const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// Carries a path and a query that must both be gone from the request URLs.
constexpr const char* kService = "https://svc.example/some/path?x=1";

class AppCallsTest : public ::testing::Test {
 protected:
  // Makes a new service for each call, with all of them sharing this fixture's script. The
  // temporary lives to the end of the full expression, and run() blocks inside that expression, so
  // it outlasts the call.
  AccountService account() {
    return AccountService{AccountHTTP{[this](AccountRequest request) { return scripted(&script, std::move(request)); }}};
  }
  void answer(int status, std::string body) { script.answer = AccountAnswer{status, std::move(body)}; }
  void noAnswer() { script.answer.reset(); }
  template <class T>
  T run(base::Task<T> task) {
    // Returns only when the task has finished, so the script and the notes can be read right after
    // it.
    return base::blocking(executor, std::move(task));
  }
  AccountService::Outcome<Reply> push() {
    base::WireJSON body = base::WireJSON::object();
    body.set("title", base::WireJSON::string("t"));
    return run(account().push("tok", kService, body, [this](std::string line) { notes.push_back(line); }));
  }
  AccountService::Outcome<Reply> pushSeen() {
    return run(account().pushSeen("tok", kService, kNode, "n-7", [this](std::string line) { notes.push_back(line); }));
  }
  // There must have been a request already, since back() on an empty vector is undefined.
  const AccountRequest& last() { return script.requests.back(); }

  // Declared before the executor that is built with it: members are constructed in this order and
  // destroyed in reverse.
  base::SystemClock clock;
  base::SerialExecutor executor{"app-calls-test", clock};
  Script script;
  std::vector<std::string> notes;
};

TEST_F(AppCallsTest, PushRequestAndAnswers) {
  struct Case {
    int status;
    std::string body;
    AccountService::Outcome<Reply> result;
    std::string note;
  };
  // The 503 rows differ only in the code, which alone decides between not configured and a
  // failure. Where the exact mapping of a status is not the point, as with 201, the expected value
  // comes from serviceFailure itself.
  const std::vector<Case> cases = {
      {200, R"({"sent": 2})", Reply{.phones = 2}, "서비스 푸시 답: 200, 보낸 폰 2대"},
      {200, "", Reply{.phones = 0}, "서비스 푸시 답: 200, 보낸 폰 0대 (throttled 또는 받을 폰 없음)"},
      {200, "not json", Reply{.phones = 0}, "서비스 푸시 답: 200, 보낸 폰 0대 (throttled 또는 받을 폰 없음)"},
      {503, R"({"error": {"code": "notConfigured"}})", Reply{.kind = Reply::Kind::NotConfigured},
       "서비스 푸시 답: 503 notConfigured"},
      {503, R"({"error": {"code": "busy"}})", AccountService::serviceFailure(503, R"({"error": {"code": "busy"}})"),
       "서비스 푸시 답: 503 busy"},
      {503, "", AccountFailure{Kind::Unavailable}, "서비스 푸시 답: 503"},
      {401, "", AccountFailure{Kind::SignIn}, "서비스 푸시 답: 401"},
      {404, "", AccountFailure{Kind::Unsupported}, "서비스 푸시 답: 404"},
      {400, R"({"error": {"code": "badRequest"}})", AccountFailure{Kind::BadRequest}, "서비스 푸시 답: 400 badRequest"},
      {201, "", AccountService::serviceFailure(201, ""), "서비스 푸시 답: 201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Cleared for each row, so the comparison below also proves that a call makes exactly one
    // note.
    notes.clear();
    answer(c.status, c.body);
    EXPECT_EQ(push(), c.result);
    EXPECT_EQ(notes, std::vector<std::string>{c.note});
  }
  // Refers into the vector of requests, so it is good only until the next call, whose push_back
  // may move the elements.
  const AccountRequest& request = last();
  EXPECT_EQ(request.url, "https://svc.example/api/app/push");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout, 20);
  EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(request.headers.at("Accept-Language"), "ko");
  EXPECT_EQ(request.body, R"({"title":"t"})");
  EXPECT_EQ(request.redirects, http::CurlHTTP::Redirects::Refuse);

  noAnswer();
  EXPECT_EQ(push(), AccountService::Outcome<Reply>(AccountFailure{Kind::Network}));
  // Counted before the call with an unusable address. The count must not change, which shows that
  // the address is checked before the transport is reached.
  const std::size_t sent = script.requests.size();
  EXPECT_EQ(run(account().push("tok", "http://192.168.0.2", base::WireJSON::object(), {})),
            AccountService::Outcome<Reply>(AccountFailure::unexpected()));
  EXPECT_EQ(script.requests.size(), sent) << "an unusable address sends nothing";
}

TEST_F(AppCallsTest, PushSeen) {
  struct Case {
    int status;
    std::string body;
    AccountService::Outcome<Reply> result;
  };
  // Both 503 rows give the same reply, as the body is not looked at. The 204 row shows that no
  // other 2xx counts as sent.
  const std::vector<Case> cases = {
      {200, "", Reply{.phones = 0}},
      {503, R"({"error": {"code": "whatever"}})", Reply{.kind = Reply::Kind::NotConfigured}},
      {503, "", Reply{.kind = Reply::Kind::NotConfigured}},
      {204, "", AccountService::serviceFailure(204, "")},
      {401, "", AccountFailure{Kind::SignIn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    notes.clear();
    answer(c.status, c.body);
    EXPECT_EQ(pushSeen(), c.result);
    EXPECT_EQ(notes, std::vector<std::string>{"서비스 푸시 확인함 답: " + std::to_string(c.status)});
  }
  // The members come out sorted by name, although the code sets node, kind and id in that order.
  EXPECT_EQ(last().body, R"({"id":"n-7","kind":"seen","node":"00112233-4455-6677-8899-aabbccddeeff"})");
  EXPECT_FALSE(last().headers.contains("Accept-Language"));
}

TEST_F(AppCallsTest, GroupsReadAndSave) {
  const std::string list = R"({"version": 6, "groups": [{"id": "g1", "name": "일", "items": []}]})";
  // The decoded form of the text above. It serves as the list read, the list saved and the list
  // that wins a conflict.
  const wire::WireSessionGroups six{.version = 6, .groups = {{.id = "g1", .name = "일", .items = {}}}};

  answer(200, list);
  EXPECT_EQ(run(account().groups("tok", kService)), AccountService::Outcome<wire::WireSessionGroups>(six));
  EXPECT_EQ(last().url, "https://svc.example/api/app/groups");
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().timeout, 30);
  // A 200 whose "groups" is a number: valid JSON, but no group list.
  answer(200, R"({"groups": 1})");
  EXPECT_EQ(run(account().groups("tok", kService)),
            AccountService::Outcome<wire::WireSessionGroups>(AccountFailure::unexpected()));
  answer(401, "");
  EXPECT_EQ(run(account().groups("tok", kService)),
            AccountService::Outcome<wire::WireSessionGroups>(AccountFailure{Kind::SignIn}));

  struct Case {
    int status;
    std::string body;
    AccountService::Outcome<Save> result;
  };
  const std::string refused(wire::session_group_texts::kListRefused);
  // The 400 rows cover a message to be trimmed, one beside a code, a blank one and a body that is
  // no JSON. The last two fall back to the fixed text. The 409 without a body is a failure,
  // because there is no current list to hand over.
  const std::vector<Case> cases = {
      {200, list, Save{Save::Saved{six}}},
      {200, "{}", AccountFailure::unexpected()},
      {409, R"({"current": )" + list + "}", Save{Save::Conflict{six}}},
      {409, "", AccountService::serviceFailure(409, "")},
      {400, R"({"error": {"message": "  이름이 길어요 \n"}})", Save{Save::Rejected{"이름이 길어요"}}},
      {400, R"({"error": {"code": "badRequest", "message": "많아요"}})", Save{Save::Rejected{"많아요"}}},
      {400, R"({"error": {"message": "   "}})", Save{Save::Rejected{refused}}},
      {400, "nope", Save{Save::Rejected{refused}}},
      {500, "", AccountService::serviceFailure(500, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    // Saves on base version 5 while the scripted answer holds version 6, so a result built from
    // the request would not match.
    EXPECT_EQ(run(account().saveGroups("tok", kService, six.groups, 5)), c.result);
  }
  EXPECT_EQ(last().method, "PUT");
  // The body names only the base version and the groups. An empty item list is still written out.
  EXPECT_EQ(last().body, R"({"baseVersion":5,"groups":[{"id":"g1","items":[],"name":"일"}]})");
  EXPECT_EQ(last().headers.at("Content-Type"), "application/json");
}

TEST_F(AppCallsTest, FeedbackRequestAndOutcomes) {
  // Fills both optional members, while the second feedback leaves them out. Neither request id may
  // appear in a body.
  const wire::WireFeedback full{.request = "r1", .kind = "bug", .body = "글", .platform = "web",
                                .appVersion = "1.2", .os = "Linux"};
  const wire::WireFeedback bare{.request = "r2", .kind = "idea", .body = "b", .platform = "ios"};
  answer(204, "");
  EXPECT_EQ(run(account().feedback("tok", kService, full)), AccountService::Outcome<Feedback>(Feedback{.ok = true}));
  EXPECT_EQ(last().url, "https://svc.example/api/app/feedback");
  EXPECT_EQ(last().body, R"({"appVersion":"1.2","body":"글","kind":"bug","os":"Linux","platform":"web"})");
  EXPECT_FALSE(last().headers.contains("Accept-Language"));
  EXPECT_EQ(last().timeout, 20);
  EXPECT_TRUE(run(account().feedback("tok", kService, bare)).isOk());
  EXPECT_EQ(last().body, R"({"body":"b","kind":"idea","platform":"ios"})");

  struct Case {
    int status;
    std::string body;
    Feedback outcome;  // as the client is told
  };
  // The suspended row loses its message, because that code becomes a failure kind on the way. The
  // "tooMany" row keeps its own. The 400 row has no code, so its outcome comes from the status.
  const std::vector<Case> cases = {
      {200, "", {.ok = true}},
      {403, R"({"error": {"code": "suspended", "message": "정지"}})", {.ok = false, .code = "suspended"}},
      {401, R"({"error": {"code": "signIn"}})", {.ok = false, .code = "signIn"}},
      {429, R"({"error": {"code": "tooMany", "message": "잠시 뒤에"}})",
       {.ok = false, .code = "tooMany", .message = "잠시 뒤에"}},
      {400, R"({"error": {"message": "no code"}})", {.ok = false, .code = "badRequest"}},
      {500, "", {.ok = false, .code = "unavailable", .message = AccountService::serviceFailure(500, "").message()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    // Compared after of(), so that failures and refusals are checked in the same form.
    EXPECT_EQ(Feedback::of(run(account().feedback("tok", kService, full))), c.outcome);
  }
  noAnswer();
  EXPECT_EQ(Feedback::of(run(account().feedback("tok", kService, full))), (Feedback{.ok = false, .code = "network"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
