// The guest side's calls of AccountService: the shares this account received, the passes
// that reach their owners' nodes, and leaving one share.
#include "base/text/case_mapping.h"
#include "node/kit/account/account_service.h"

namespace varnel::kit {

namespace {

using GuestFailure = AccountFailure;

std::optional<std::string> guestShareURL(std::string_view service, std::string path) {
  auto origin = RememberedSignIn::origin(service);
  if (!origin) return std::nullopt;
  origin->path = std::move(path);
  return origin->text();
}

}  // namespace

// For the calls without a body (GET and DELETE), hence no Content-Type. Redirects are refused
// because the header carries the access token.
AccountRequest AccountService::readWriteRequest(std::string url, std::string method, const std::string& access) {
  return AccountRequest{.url = std::move(url),
                        .method = std::move(method),
                        .headers = {{"Authorization", "Bearer " + access}, {"Accept-Language", "ko"}},
                        .body = std::nullopt,
                        .timeout = kReadWriteTimeout,
                        .redirects = http::CurlHTTP::Redirects::Refuse};
}

base::Task<AccountService::Outcome<std::vector<ReceivedRow>>> AccountService::receivedShares(
    std::string access, std::string service) const {
  // The copy lives in the coroutine's frame, so nothing after this line, including what follows
  // the await, reads the service object again.
  const AccountHTTP transport = http;
  auto url = guestShareURL(service, "/api/app/shares/received");
  if (!url) co_return GuestFailure::unexpected();
  const std::optional<AccountAnswer> answer =
      co_await transport.send(readWriteRequest(std::move(*url), "GET", access));
  if (!answer) co_return GuestFailure{GuestFailure::Kind::Network};
  // The status is judged before the body, so an error answer is never read as a list of shares.
  if (answer->status != 200) co_return serviceFailure(answer->status, answer->body);
  auto rows = ReceivedRow::list(answer->body);
  // Nothing means the body holds no list at all. Single rows that do not decode are left out by
  // `list`, and an empty list is a success.
  if (!rows) co_return GuestFailure::unexpected();
  co_return std::move(*rows);
}

base::Task<AccountService::Outcome<std::vector<SharePass>>> AccountService::sharePasses(std::string access,
                                                                                        std::string service,
                                                                                        std::string key) const {
  const AccountHTTP transport = http;
  auto url = guestShareURL(service, "/api/app/shares/pass");
  if (!url) co_return GuestFailure::unexpected();
  std::map<std::string, std::string> body;
  body["key"] = std::move(key);
  const std::optional<AccountAnswer> answer = co_await transport.send(serviceRequest(std::move(*url), access, body));
  if (!answer) co_return GuestFailure{GuestFailure::Kind::Network};
  if (answer->status != 200) co_return serviceFailure(answer->status, answer->body);
  // Stricter than the list of shares: one element without text for node or cert makes the whole
  // answer Unexpected.
  auto passes = SharePass::answer(answer->body);
  if (!passes) co_return GuestFailure::unexpected();
  // Runs after decoding, so an empty node or cert costs only that pass. Of {n1, ""}, {n2, c2} and
  // {"", c3} only n2 remains; a result with no passes is still a success.
  std::erase_if(*passes, [](const SharePass& pass) { return pass.node.empty() || pass.cert.empty(); });
  co_return std::move(*passes);
}

base::Task<AccountService::Outcome<std::monostate>> AccountService::leaveReceived(std::string access,
                                                                                  std::string service,
                                                                                  std::string id) const {
  const AccountHTTP transport = http;
  // The id becomes part of the URL path, so only the text of a parsed UUID goes in, never the
  // caller's string. Anything else fails as BadRequest with no request sent.
  const auto share = base::Uuid::parse(id);
  if (!share) co_return GuestFailure{GuestFailure::Kind::BadRequest};
  // The service is sent the id in lower case, whatever case the caller used.
  auto url = guestShareURL(service, "/api/app/shares/received/" + base::text::asciiLowercased(share->text()));
  if (!url) co_return GuestFailure{GuestFailure::Kind::BadRequest};
  const std::optional<AccountAnswer> answer =
      co_await transport.send(readWriteRequest(std::move(*url), "DELETE", access));
  if (!answer) co_return GuestFailure{GuestFailure::Kind::Network};
  if (answer->status == 200) co_return std::monostate{};
  // The service no longer knows the share: it is left already.
  if (answer->status == 404 && errorCode(answer->body) == "notFound") co_return std::monostate{};
  // A 404 with no error code ends here as Unsupported, since it does not show that the share is
  // gone.
  co_return serviceFailure(answer->status, answer->body);
}

}  // namespace varnel::kit
