/*
 * Runs the three share calls against a scripted transport and checks both the request that goes
 * out and the result made from the answer. A test sets the next answer, then calls through a
 * helper that blocks on the executor, and the transport records the request before giving the
 * answer back. The answer stays in place until it is replaced, so repeated calls see the same one.
 * No socket is opened, which lets a case use any status and body, or no answer at all.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/json/wire_json.h"
#include "node/kit/account/account_service.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = AccountFailure::Kind;
using Refused = ShareLookupFailure::Refused;
using wire::WireShareRole;
using wire::WireShareState;

// Lower case on purpose: this is the spelling lookupShare returns, whatever case the service used.
const char* const kAccount = "c0ffee00-1111-2222-3333-444455556666";
// Written in upper case to show that ids compare by value and are sent in lower case. The literal
// must stay a valid UUID, as the parse result is dereferenced unchecked.
const base::Uuid kSession = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-000000000001");

// The service's answers from a script; every request kept.
class ShareCallsTest : public ::testing::Test {
 protected:
  // Builds a new service for each call. The transport captures the fixture, so every service made
  // here shares one script and one request log.
  AccountService account() {
    return AccountService{AccountHTTP{[this](AccountRequest request) -> base::Task<std::optional<AccountAnswer>> {
      // The transport runs as part of a task on the executor, while the test body runs on its own
      // thread. The helpers block until the call ends, so the test touches the log and the answer
      // only between calls.
      const std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
      co_return answer;
    }}};
  }
  void reply(int status, std::string body = "") { answer = AccountAnswer{status, std::move(body)}; }
  auto lookup() {
    return base::blocking(executor, account().lookupShare("tok", "https://svc.example/x", "kim@example.com"));
  }
  auto put(ShareSync sync) { return base::blocking(executor, account().putShares("tok", "https://svc.example", sync)); }
  auto owner() { return base::blocking(executor, account().ownerShares("tok", "https://svc.example", "node-1")); }

  base::SystemClock clock;
  base::SerialExecutor executor{"share-calls", clock};
  std::mutex mutex;
  std::vector<AccountRequest> requests;
  // Empty means the exchange got no answer, which the calls report as Network. reply() can't
  // express this; a test assigns or resets the field itself.
  std::optional<AccountAnswer> answer;
};

TEST_F(ShareCallsTest, LookupAnswersByStatusAndReason) {
  struct Case {
    const char* what;
    std::optional<AccountAnswer> answer;
    base::Result<ShareLookup, ShareLookupFailure> result;
  };
  const std::string upper = std::string(R"({"account": "C0FFEE00-1111-2222-3333-444455556666", "name": "김"})");
  const Case cases[] = {
      {"an upper-case id comes back lower case", AccountAnswer{200, upper}, ShareLookup{kAccount, "김"}},
      {"an account that is no UUID", AccountAnswer{200, R"({"account": "kim", "name": "김"})"},
       ShareLookupFailure{AccountFailure::unexpected()}},
      {"no name", AccountAnswer{200, R"({"account": "c0ffee00-1111-2222-3333-444455556666"})"},
       ShareLookupFailure{AccountFailure::unexpected()}},
      {"429 whatever the body", AccountAnswer{429, R"({"error": {"code": "self"}})"}, ShareLookupFailure{Refused{"limit"}}},
      {"403 self", AccountAnswer{403, R"({"error": {"code": "self"}})"}, ShareLookupFailure{Refused{"self"}}},
      {"403 noAccount", AccountAnswer{403, R"({"error": {"code": "noAccount"}})"}, ShareLookupFailure{Refused{"noAccount"}}},
      {"403 pending", AccountAnswer{403, R"({"error": {"code": "pending"}})"},
       ShareLookupFailure{Refused{"pending"}}},
      {"403 with another code and a message", AccountAnswer{403, R"({"error": {"code": "other", "message": "안 돼요"}})"},
       ShareLookupFailure{AccountFailure::unexpected("안 돼요")}},
      {"401", AccountAnswer{401, ""}, ShareLookupFailure{AccountFailure{Kind::SignIn}}},
      {"no answer", std::nullopt, ShareLookupFailure{AccountFailure{Kind::Network}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set directly rather than through reply(), because one case has no answer at all.
    answer = c.answer;
    EXPECT_EQ(lookup(), c.result);
  }
  // Any entry would do, since the cases differ only in their answers; the first is the upper-case
  // one.
  const AccountRequest& sent = requests.front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://svc.example/api/app/shares/lookup");
  EXPECT_EQ(sent.timeout, AccountService::kAppTimeout);
  EXPECT_EQ(sent.headers.at("Authorization"), "Bearer tok");
  // Compared as parsed JSON, so spacing in the sent text does not matter.
  EXPECT_EQ(base::WireJSON::parse(*sent.body).value(), base::WireJSON::parse(R"({"email": "kim@example.com"})").value());
}

TEST_F(ShareCallsTest, PutSendsTheListAndReadsStatesStrictly) {
  const ShareSync sync{.node = "node-1", .session = kSession, .title = "작업", .machine = "작업실 PC",
                       .shares = {{kAccount, WireShareRole::Write}}};
  // The row leaves out one optional field, which must read as nullopt in the expected value below.
  reply(200, R"({"owner": "주인", "shares": [{"account": "c0ffee00-1111-2222-3333-444455556666", "name": "김", "state": "paused"}]})");
  const auto answered = put(sync);
  ASSERT_TRUE(answered.isOk());
  EXPECT_EQ(answered.value(), (ShareSyncReply{.owner = "주인",
                                              .shares = {{kAccount, "김", std::nullopt, WireShareState::Paused}}}));
  const AccountRequest& sent = requests.back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.url, "https://svc.example/api/app/shares");
  EXPECT_EQ(sent.timeout, AccountService::kReadWriteTimeout);
  EXPECT_EQ(sent.headers.at("Content-Type"), "application/json");
  // The session is expected in lower case although kSession was written in upper case.
  EXPECT_EQ(base::WireJSON::parse(*sent.body).value(), base::WireJSON::parse(R"({
    "node": "node-1", "session": "9a8b7c6d-0000-4000-8000-000000000001", "title": "작업",
    "machine": "작업실 PC", "shares": [{"account": "c0ffee00-1111-2222-3333-444455556666", "role": "write"}]})").value());

  struct Case {
    const char* what;
    int status;
    std::string body;
    AccountFailure failure;
  };
  const Case cases[] = {
      // An unknown state would otherwise read as paused (or be dropped and taken as gone).
      {"a state the node does not know", 200, R"({"owner": "o", "shares": [{"account": "a", "state": "frozen"}]})",
       AccountFailure::unexpected()},
      {"no owner", 200, R"({"shares": []})", AccountFailure::unexpected()},
      {"403 without a body", 403, "", AccountFailure{Kind::BadRequest}},
      {"409 with a message", 409, R"({"error": {"message": "충돌"}})", AccountFailure{Kind::BadRequest}},
      {"401", 401, "", AccountFailure{Kind::SignIn}},
      {"404 without a body", 404, "", AccountFailure{Kind::Unsupported}},
      {"500 without a body", 500, "", AccountFailure{Kind::Unavailable}},
      {"403 pending", 403, R"({"error": {"code": "pending"}})", AccountFailure{Kind::Pending}},
  };
  // The same sync is sent each time, so a difference in failure comes from the status and body
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.status, c.body);
    const auto result = put(sync);
    // Ends the test on an unexpected success, before error() is read from a result that has none.
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error(), c.failure);
  }
}

TEST_F(ShareCallsTest, OwnerListKeepsTheRowsThatReadStrictly) {
  // Of the four shares only "d" survives: "a" has the role "owner", "b" the state "gone" and "c" a
  // session that is no UUID. In "left", "e" is kept, its upper-case session equal to kSession, and
  // "f" is dropped for having no session.
  reply(200, R"({"shares": [
      {"session": "9a8b7c6d-0000-4000-8000-000000000001", "account": "a", "role": "owner", "state": "active"},
      {"session": "9a8b7c6d-0000-4000-8000-000000000001", "account": "b", "role": "write", "state": "gone"},
      {"session": "not-a-uuid", "account": "c", "role": "read", "state": "active"},
      {"session": "9a8b7c6d-0000-4000-8000-000000000001", "account": "d", "name": "디", "role": "read", "state": "paused"}],
    "left": [{"session": "9A8B7C6D-0000-4000-8000-000000000001", "account": "e"}, {"account": "f"}]})");
  const auto answered = owner();
  ASSERT_TRUE(answered.isOk());
  EXPECT_EQ(answered.value(),
            (OwnerShares{.shares = {{kSession, "d", "디", std::nullopt, WireShareRole::Read, WireShareState::Paused}},
                         .left = {{kSession, "e"}}}));
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().url, "https://svc.example/api/app/shares?node=node-1");
  EXPECT_FALSE(requests.back().body.has_value());

  // A missing list reads as empty, but one that is present with the wrong type, such as "left": 3,
  // fails the whole answer in the loop below.
  reply(200, "{}");
  EXPECT_EQ(owner().value(), OwnerShares{});
  for (const char* body : {"[]", R"({"shares": {}})", R"({"left": 3})", "not json"}) {
    SCOPED_TRACE(body);
    reply(200, body);
    ASSERT_TRUE(owner().isError());
    EXPECT_EQ(owner().error(), AccountFailure::unexpected());
  }
  // With no answer the result must be Network, not the Unexpected of an unreadable body.
  answer.reset();
  EXPECT_EQ(owner().error(), AccountFailure{Kind::Network});
}

TEST_F(ShareCallsTest, ABadServiceAddressSendsNothing) {
  const std::size_t before = requests.size();
  // No answer is scripted here, so a request that did go out would come back as Network. Getting
  // Unexpected shows that the address itself was refused.
  EXPECT_EQ(base::blocking(executor, account().lookupShare("tok", "not an address", "k@e.com")),
            (base::Result<ShareLookup, ShareLookupFailure>(ShareLookupFailure{AccountFailure::unexpected()})));
  EXPECT_TRUE(base::blocking(executor, account().putShares("tok", "ftp://x", ShareSync{})).isError());
  EXPECT_TRUE(base::blocking(executor, account().ownerShares("tok", "", "n")).isError());
  // The two checks above accept any error, so the unchanged count is what proves that those calls
  // stopped before the transport.
  EXPECT_EQ(requests.size(), before);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
