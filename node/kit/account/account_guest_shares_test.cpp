/*
 * Checks the guest side of AccountService without a network: how received shares are decoded, and
 * which requests and failures the three guest calls produce. The fixture gives the service a
 * `send` that records the request and replies with one scripted answer. A test sets that answer,
 * runs a call to its end on the fixture's executor, then looks at both the result and the recorded
 * requests. Recorded requests pile up within a test until it clears them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "node/kit/account/account_service.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = AccountFailure::Kind;

// Upper case on purpose of the leave test, which expects the same id in lower case in the URL.
constexpr const char* kShare = "6F1D0C9A-5B6E-4D7A-9C3E-2B1A0F9E8D7C";
constexpr const char* kNode = "0b9c8d7e-6f5a-4b3c-2d1e-0f9a8b7c6d5e";
constexpr const char* kSession = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

// Pastes its arguments into the JSON without escaping, so they must hold no quotes or backslashes.
// Bad values pass through unchanged, which is how the cases below make rows that must not decode.
std::string row(std::string id, std::string node, std::string role, std::string state) {
  return std::string("{\"id\":\"") + id + "\",\"owner\":\"Kim\",\"node\":\"" + node +
         "\",\"machine\":\"desk\",\"session\":\"" + kSession + "\",\"title\":\"t\",\"role\":\"" + role +
         "\",\"state\":\"" + state + "\"}";
}

// Separates two outcomes: a `shares` array whose rows are partly or wholly unusable still gives a
// list, while a body without such an array gives nothing.
TEST(ReceivedRowList, KeepsTheRowsThatDecodeAndTellsNoListFromAnEmptyOne) {
  struct Case {
    const char* what;
    std::string body;
    // The number of rows that survive, or nothing when `list` itself must return nothing. So 0 and
    // nullopt are different expectations.
    std::optional<std::size_t> rows;
  };
  const Case cases[] = {
      {"two good rows", "{\"shares\":[" + row(kShare, kNode, "read", "active") + "," +
                            row(kShare, kNode, "write", "paused") + "]}",
       2},
      {"a non-UUID id among good ones",
       "{\"shares\":[" + row("nope", kNode, "read", "active") + "," + row(kShare, kNode, "read", "active") + "]}", 1},
      {"a non-UUID node", "{\"shares\":[" + row(kShare, "desk-1", "read", "active") + "]}", 0},
      {"a role outside read and write", "{\"shares\":[" + row(kShare, kNode, "admin", "active") + "]}", 0},
      {"a state outside active and paused", "{\"shares\":[" + row(kShare, kNode, "read", "gone") + "]}", 0},
      {"a key missing", "{\"shares\":[{\"id\":\"" + std::string(kShare) + "\"}]}", 0},
      {"an element that is no object", "{\"shares\":[3," + row(kShare, kNode, "read", "active") + "]}", 1},
      {"an empty list", "{\"shares\":[]}", 0},
      {"no shares key", "{\"rows\":[]}", std::nullopt},
      {"shares not an array", "{\"shares\":{}}", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = ReceivedRow::list(c.body);
    // Compares presence first and stops on a mismatch, so the size check below never reads an
    // empty `c.rows`.
    ASSERT_EQ(rows.has_value(), c.rows.has_value());
    if (rows) {
      EXPECT_EQ(rows->size(), *c.rows);
    }
  }
  // The table counts rows only; this checks that the decoded values arrive, using the less common
  // pair write and paused.
  const auto rows = ReceivedRow::list("{\"shares\":[" + row(kShare, kNode, "write", "paused") + "]}");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].role, wire::WireShareRole::Write);
  EXPECT_EQ((*rows)[0].state, wire::WireShareState::Paused);
  // The row's JSON says nothing about being online, so the converted share starts as offline.
  EXPECT_EQ((*rows)[0].received().online, false);
}

// What the fake transport shares with the test body. Tests touch it without the lock, which works
// because `run` returns only after the call has finished.
struct Script {
  std::mutex mutex;
  std::vector<AccountRequest> requests;
  std::optional<AccountAnswer> answer;
};

class GuestShareCalls : public ::testing::Test {
 protected:
  AccountService account() {
    // This lambda is itself a coroutine and reaches `this` through its closure, so the closure
    // must outlive the task. The copy of the transport in the calling method's frame provides
    // that.
    return AccountService{AccountHTTP{[this](AccountRequest request) -> base::Task<std::optional<AccountAnswer>> {
      const std::lock_guard lock(script.mutex);
      script.requests.push_back(std::move(request));
      co_return script.answer;
    }}};
  }
  void answer(int status, std::string body) { script.answer = AccountAnswer{status, std::move(body)}; }
  // Drives a task to its end on the executor and returns its result, so the assertions can stay in
  // plain, non-coroutine test code.
  template <class T>
  T run(base::Task<T> task) {
    return base::blocking(executor, std::move(task));
  }

  // Must be declared before the executor, which is constructed with it; members are built in this
  // order and destroyed in reverse.
  base::SystemClock clock;
  base::SerialExecutor executor{"guest-share-test", clock};
  Script script;
};

// Covers the shape of the request, then the failures, then an address that must not lead to a
// request.
TEST_F(GuestShareCalls, ListIsAReadWithTheBearerToken) {
  answer(200, "{\"shares\":[" + row(kShare, kNode, "read", "active") + "]}");
  // The extra "/x" shows that only the origin of the service address is used: the expected URL
  // below has no trace of it.
  auto listed = run(account().receivedShares("tok", "https://svc.example/x"));
  ASSERT_TRUE(listed.isOk());
  EXPECT_EQ(listed.value().size(), 1u);
  ASSERT_EQ(script.requests.size(), 1u);
  const AccountRequest& request = script.requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://svc.example/api/app/shares/received");
  EXPECT_EQ(request.timeout, AccountService::kReadWriteTimeout);
  EXPECT_FALSE(request.body.has_value());
  EXPECT_EQ(request.redirects, http::CurlHTTP::Redirects::Refuse);

  struct Case {
    std::optional<AccountAnswer> answer;
    AccountFailure failure;
  };
  // One case for each step that can fail: no answer, a 200 whose body is no list, and an error
  // status. The 503 has an empty body, so no code or message overrides the status and the result
  // is Unavailable.
  const Case failures[] = {
      {std::nullopt, AccountFailure{Kind::Network}},
      {AccountAnswer{200, "not json"}, AccountFailure::unexpected()},
      {AccountAnswer{503, ""}, AccountFailure{Kind::Unavailable}},
  };
  for (const Case& c : failures) {
    script.answer = c.answer;
    auto failed = run(account().receivedShares("tok", "https://svc.example"));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error(), c.failure);
  }
  // A bad service address sends nothing.
  const std::size_t sent = script.requests.size();
  // The scheme is refused while the URL is built, so the count of recorded requests stays as it
  // was.
  auto bad = run(account().receivedShares("tok", "ftp://svc.example"));
  EXPECT_EQ(bad.error(), AccountFailure::unexpected());
  EXPECT_EQ(script.requests.size(), sent);
}

TEST_F(GuestShareCalls, PassesKeepOnlyCompleteOnesAndRejectAnAnswerWithABadElement) {
  // The first pass lacks a cert and the third a node, so only the second is complete.
  answer(200, "{\"passes\":[{\"node\":\"n1\",\"cert\":\"\"},{\"node\":\"n2\",\"cert\":\"c2\"},{\"node\":\"\",\"cert\":\"c3\"}]}");
  auto passes = run(account().sharePasses("tok", "https://svc.example", "key-1"));
  ASSERT_TRUE(passes.isOk());
  EXPECT_EQ(passes.value(), (std::vector<SharePass>{{.node = "n2", .cert = "c2"}}));
  const AccountRequest& request = script.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://svc.example/api/app/shares/pass");
  EXPECT_EQ(request.timeout, AccountService::kAppTimeout);
  // The key travels in the body of a POST and not in the URL.
  EXPECT_EQ(request.body, std::optional<std::string>("{\"key\":\"key-1\"}"));

  // A missing cert, a cert that is a number, a missing `passes` and a body that is no object: each
  // fails the whole answer, where an empty string above only dropped its own pass.
  for (const char* body : {"{\"passes\":[{\"node\":\"n1\"}]}", "{\"passes\":[{\"node\":\"n1\",\"cert\":7}]}",
                           "{\"other\":[]}", "[]"}) {
    SCOPED_TRACE(body);
    answer(200, body);
    auto failed = run(account().sharePasses("tok", "https://svc.example", "key-1"));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error(), AccountFailure::unexpected());
  }
}

TEST_F(GuestShareCalls, LeaveSendsTheIdInLowerCaseAndTakesAGoneShareAsLeft) {
  struct Case {
    const char* what;
    std::optional<AccountAnswer> answer;
    std::optional<AccountFailure> failure;
  };
  // The three 404 cases differ only in the error code: "notFound" counts as left, no code means
  // Unsupported, and another code gives Unexpected with the service's message.
  const Case cases[] = {
      {"200", AccountAnswer{200, "{}"}, std::nullopt},
      {"404 notFound", AccountAnswer{404, R"({"error":{"code":"notFound","message":"없어요"}})"}, std::nullopt},
      {"404 without a body", AccountAnswer{404, ""}, AccountFailure{Kind::Unsupported}},
      {"404 with another code", AccountAnswer{404, R"({"error":{"code":"gone","message":"다른 답"}})"},
       AccountFailure::unexpected("다른 답")},
      {"no answer", std::nullopt, AccountFailure{Kind::Network}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that the check for exactly one request holds.
    script.requests.clear();
    script.answer = c.answer;
    auto left = run(account().leaveReceived("tok", "https://svc.example", kShare));
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_EQ(script.requests[0].method, "DELETE");
    EXPECT_EQ(script.requests[0].url,
              "https://svc.example/api/app/shares/received/6f1d0c9a-5b6e-4d7a-9c3e-2b1a0f9e8d7c");
    if (c.failure) {
      EXPECT_EQ(left.error(), *c.failure);
    } else {
      EXPECT_TRUE(left.isOk());
    }
  }
  // An id that is no UUID must fail before the transport is used.
  script.requests.clear();
  auto bad = run(account().leaveReceived("tok", "https://svc.example", "not-a-uuid"));
  EXPECT_EQ(bad.error(), AccountFailure{Kind::BadRequest});
  EXPECT_TRUE(script.requests.empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
