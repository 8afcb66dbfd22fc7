#pragma once
// AccountHTTP: the transport of the hosted service's client. One request (URL, method,
// header fields, body, time-out) → the status and the whole body, or nothing when no answer
// arrived. A test builds one with a `send` of its own; the node uses `live`.
//
//   AccountHTTP http = AccountHTTP::live(pool, http::CurlHTTP::Settings{.environment = environment});
//   std::optional<AccountAnswer> answer = co_await http.send(request);
//
// `live` runs each exchange on the blocking pool (CurlHTTP), never on the calling task's
// executor, and never follows a redirect: the redirect's own answer comes back as it is, so
// a publishable key, an access token or a refresh token in the request never reaches the
// host a 3xx names.
//
// Thread safety: a copyable value, safe to use from any thread; any number of exchanges may
// run at once.

#include <functional>
#include <optional>

#include "base/async/blocking_pool.h"
#include "base/async/task.h"
#include "http/client/curl_http.h"

namespace varnel::kit {

using AccountRequest = http::CurlHTTP::Request;
using AccountAnswer = http::CurlHTTP::Answer;

struct AccountHTTP {
  using Send = std::function<base::Task<std::optional<AccountAnswer>>(AccountRequest)>;
  Send send;

  // CurlHTTP with `settings` (its environment's proxies, its CA file) on `pool`, which must
  // outlive every exchange. Nothing for every failure: a URL it cannot target, no route, a
  // refused connection, TLS, the time-out, a body over 16 MiB.
  static AccountHTTP live(base::BlockingPool& pool, http::CurlHTTP::Settings settings);
};

}  // namespace varnel::kit
