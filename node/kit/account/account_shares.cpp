// The owner's share calls of AccountService (declared in account_service.h; records in
// share_calls.h).
#include <utility>

#include "base/json/wire_json.h"
#include "node/kit/account/account_service.h"

namespace varnel::kit {

namespace {

using ShareCallFailure = AccountFailure;

// The app API's read-and-write form: Bearer token, "Accept-Language: ko", 30 s.
AccountRequest readWriteRequest(std::string url, std::string method, const std::string& access,
                                std::optional<std::string> body) {
  // The redirect setting makes a 3xx come back as an answer of its own. The callers take only 200
  // as success, so it ends as a failure and the Bearer token goes to no second address.
  AccountRequest request{.url = std::move(url),
                         .method = std::move(method),
                         .headers = {{"Authorization", "Bearer " + access}, {"Accept-Language", "ko"}},
                         .body = std::move(body),
                         .timeout = AccountService::kReadWriteTimeout,
                         .redirects = http::CurlHTTP::Redirects::Refuse};
  // Reads the request's own body, since the parameter has been moved from by now. A GET passes
  // nullopt and so carries no Content-Type.
  if (request.body) request.headers["Content-Type"] = "application/json";
  return request;
}

// Sorts an answer into three outcomes: a found account, a refusal that concerns the share itself,
// or a general account failure. The order matters: the body is read only once the status says how
// to read it.
base::Result<ShareLookup, ShareLookupFailure> lookupAnswer(const std::optional<AccountAnswer>& answer) {
  using Refused = ShareLookupFailure::Refused;
  if (!answer) return ShareLookupFailure{ShareCallFailure{ShareCallFailure::Kind::Network}};
  // Decided by status alone, so a 429 whose body says "self" still reads as the limit.
  if (answer->status == 429) return ShareLookupFailure{Refused{std::string(wire::WireShareResult::Reason::limit)}};
  if (answer->status == 403) {
    const auto code = AccountService::errorCode(answer->body);
    // Only the listed codes become a refusal. A 403 with code "other" falls through to
    // serviceFailure, which keeps the service's message.
    if (code && ShareLookupFailure::recipientReasons().contains(*code)) return ShareLookupFailure{Refused{*code}};
    return ShareLookupFailure{AccountService::serviceFailure(answer->status, answer->body)};
  }
  if (answer->status != 200) return ShareLookupFailure{AccountService::serviceFailure(answer->status, answer->body)};
  auto parsed = base::WireJSON::parse(answer->body);
  if (parsed.isError() || !parsed.value().isObject()) return ShareLookupFailure{ShareCallFailure::unexpected()};
  const base::WireJSON& object = parsed.value();
  const base::WireJSON* account = object["account"];
  const base::WireJSON* name = object["name"];
  // Both fields are required. The null checks come first because a missing key gives a null
  // pointer.
  if (!account || !account->isString() || !name || !name->isString())
    return ShareLookupFailure{ShareCallFailure::unexpected()};
  // Normalises the id: "C0FFEE00-..." comes out as "c0ffee00-...", so one account has one spelling
  // wherever ids are compared as text. Text that is no UUID fails the whole lookup.
  const auto id = base::Uuid::parse(*account->stringValue());
  if (!id) return ShareLookupFailure{ShareCallFailure::unexpected()};
  return ShareLookup{.account = id->lowerText(), .name = *name->stringValue()};
}

}  // namespace

base::Task<base::Result<ShareLookup, ShareLookupFailure>> AccountService::lookupShare(
    std::string access, std::string service, std::string email) const {
  // A copy held in the coroutine's frame: after the co_await nothing here reads the service
  // object.
  const AccountHTTP transport = http;
  auto url = supabaseURL(service, "/api/app/shares/lookup");
  // An address that gives no URL ends the call before anything is sent.
  if (!url) co_return ShareLookupFailure{ShareCallFailure::unexpected()};
  std::map<std::string, std::string> body;
  body["email"] = email;
  AccountRequest request = serviceRequest(std::move(*url), access, body);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return lookupAnswer(answer);
}

base::Task<AccountService::Outcome<ShareSyncReply>> AccountService::putShares(std::string access,
                                                                             std::string service,
                                                                             ShareSync sync) const {
  const AccountHTTP transport = http;
  auto url = supabaseURL(service, "/api/app/shares");
  if (!url) co_return ShareCallFailure::unexpected();
  AccountRequest request = readWriteRequest(std::move(*url), "PUT", access, sync.encode());
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return ShareCallFailure{ShareCallFailure::Kind::Network};
  // Only 200 is decoded. A 200 with an unreadable body returns Unexpected here, before the 4xx
  // rule below can turn it into BadRequest.
  if (answer->status == 200) {
    auto reply = ShareSyncReply::decode(answer->body);
    if (!reply) co_return ShareCallFailure::unexpected();
    co_return std::move(*reply);
  }
  // Kinds that serviceFailure recognises survive the next step: 401 stays SignIn, 404 Unsupported,
  // 500 Unavailable. A 409 with a message starts as Unexpected and becomes a bare BadRequest,
  // without the message.
  Failure failure = serviceFailure(answer->status, answer->body);
  // A refusal of what was sent, not a passing trouble: the sync leaves it to the next
  // reconciliation instead of sending it again every minute.
  if (answer->status >= 400 && answer->status <= 499 && failure.kind == ShareCallFailure::Kind::Unexpected)
    failure = ShareCallFailure{ShareCallFailure::Kind::BadRequest};
  co_return failure;
}

base::Task<AccountService::Outcome<OwnerShares>> AccountService::ownerShares(std::string access,
                                                                            std::string service,
                                                                            std::string node) const {
  const AccountHTTP transport = http;
  // The node id goes in as a query item, so "node-1" ends the URL as "?node=node-1".
  const std::optional<QueryItems> query = QueryItems{{"node", node}};
  auto url = supabaseURL(service, "/api/app/shares", query);
  if (!url) co_return ShareCallFailure::unexpected();
  AccountRequest request = readWriteRequest(std::move(*url), "GET", access, std::nullopt);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return ShareCallFailure{ShareCallFailure::Kind::Network};
  // Unlike putShares, a 4xx keeps the kind serviceFailure gave it; a 409 is not turned into
  // BadRequest.
  if (answer->status != 200) co_return serviceFailure(answer->status, answer->body);
  // Decoding drops single rows it can't read, but a body of the wrong shape fails the whole call.
  auto shares = OwnerShares::decode(answer->body);
  if (!shares) co_return ShareCallFailure::unexpected();
  co_return std::move(*shares);
}

}  // namespace varnel::kit
