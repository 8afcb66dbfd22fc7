/*
 * Runs an account request as a blocking CurlHTTP exchange on a pool thread and gives the result
 * back to the awaiting task.
 */
#include "node/kit/account/account_http.h"

#include <memory>
#include <utility>

namespace varnel::kit {

namespace {

base::Task<std::optional<AccountAnswer>> exchangeOnPool(
    base::BlockingPool* pool, std::shared_ptr<const http::CurlHTTP::Settings> settings,
    AccountRequest request) {
  // Overrides whatever the caller set, so `live` never follows a redirect.
  request.redirects = http::CurlHTTP::Redirects::Refuse;
  auto exchange = base::offThread(
      *pool, [settings, request = std::move(request)]() -> std::optional<AccountAnswer> {
        const auto target = http::CurlHTTP::Target::from(request.url);
        if (!target) return std::nullopt;
        return http::CurlHTTP::perform(request, *target, *settings);
      });
  co_return co_await exchange;
}

}  // namespace

AccountHTTP AccountHTTP::live(base::BlockingPool& pool, http::CurlHTTP::Settings settings) {
  auto shared = std::make_shared<const http::CurlHTTP::Settings>(std::move(settings));
  // Only forwards to a coroutine function whose parameters live in its own frame, so a started
  // exchange does not need this closure to stay alive.
  return AccountHTTP{[pool = &pool, shared](AccountRequest request) {
    return exchangeOnPool(pool, shared, std::move(request));
  }};
}

}  // namespace varnel::kit
