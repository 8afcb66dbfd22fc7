/*
 * Makes the signed-in account's calls to two hosts, the sign-in server and the service itself, and
 * turns their answers into values or AccountFailures. A call builds its URL from the origin of the
 * given address, builds a request, awaits the transport and passes the answer to a parser; an
 * address that is refused ends the call before anything is sent. The parsers share one order: no
 * answer is Network, then the status is judged, and only a 200 body is read for its result.
 * Sign-in answers are judged by status alone, service answers by their error code first. Nothing
 * is kept between calls, so new tokens go back to the caller to store.
 */
#include "node/kit/account/account_service.h"

#include <ostream>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/kit/account/relay_certificate.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

namespace {

using base::WireJSON;
using Failure = AccountFailure;

// Builds the request bodies. Values go in as JSON strings, so quotes and control characters in
// them are escaped by the writer.
std::string jsonObjectOf(const std::map<std::string, std::string>& members) {
  WireJSON object = WireJSON::object();
  for (const auto& [name, value] : members) object.set(name, WireJSON::string(value));
  // Text members only: writing cannot fail.
  auto text = base::writeJson(object);
  return text.isError() ? std::string("{}") : std::move(text).value();
}

// The parsed object of a body, or nothing for a body that is no JSON object.
std::optional<WireJSON> objectOf(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  return std::move(parsed).value();
}

// A member that must be text: nothing when absent, null or of another kind.
const std::string* textMember(const WireJSON& object, std::string_view key) {
  // The pointer refers into `object` and is valid only while that object lives; callers copy the
  // text before it goes.
  const WireJSON* value = object[key];
  return value ? value->stringValue() : nullptr;
}

// Whether an optional text member is absent (or null) or text.
bool isOptionalText(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  return !value || value->isNull() || value->isString();
}

// Read from {"error": {"code": text, "message": text}}, where either member may be missing.
struct ErrorAnswer {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// The service's error answer; a body that does not read as one counts as one without
// "error" (so without code or message).
ErrorAnswer errorAnswerOf(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return {};
  const WireJSON* error = (*object)["error"];
  if (!error || error->isNull()) return {};
  // One member of the wrong kind discards both: with {"code": "pending", "message": 5} the code is
  // not used either, and the status alone decides.
  if (!error->isObject() || !isOptionalText(*error, "code") || !isOptionalText(*error, "message"))
    return {};
  ErrorAnswer answer;
  if (const std::string* code = textMember(*error, "code")) answer.code = *code;
  if (const std::string* message = textMember(*error, "message")) answer.message = *message;
  return answer;
}

// Matches exactly, case included. Unexpected, Unsupported and Network have no code here, and a
// code not listed leaves the decision to the status. A new code of the service needs a line here
// to get its own kind.
std::optional<Failure::Kind> knownCode(std::string_view code) {
  if (code == "signIn") return Failure::Kind::SignIn;
  if (code == "pending") return Failure::Kind::Pending;
  if (code == "suspended") return Failure::Kind::Suspended;
  if (code == "badRequest") return Failure::Kind::BadRequest;
  if (code == "unavailable") return Failure::Kind::Unavailable;
  return std::nullopt;
}

// Replaces the path of `service` with `path` on its origin; nothing when the address is refused.
std::optional<std::string> appURL(std::string_view service, std::string path) {
  auto origin = RememberedSignIn::origin(service);
  if (!origin) return std::nullopt;
  origin->path = std::move(path);
  return origin->text();
}

// Reads the answers of the sign-in server for both a refresh and a verified code.
AccountService::Outcome<AccountService::Tokens> tokenAnswer(
    const std::optional<AccountAnswer>& answer) {
  if (!answer) return Failure{Failure::Kind::Network};
  const int status = answer->status;
  if (status != 200) {
    // The error body is not read. A 400 counts as an ended sign-in here, because it means the
    // token or code was refused, whereas `serviceFailure` takes a 400 as BadRequest.
    if (status == 400 || status == 401 || status == 403) return Failure{Failure::Kind::SignIn};
    // Passing trouble is kept apart from SignIn, so a 429 or 503 does not tell the user to sign in
    // again.
    if (status == 408 || status == 429 || status >= 500) return Failure{Failure::Kind::Unavailable};
    return Failure::unexpected();
  }
  const auto object = objectOf(answer->body);
  if (!object) return Failure::unexpected();
  const std::string* access = textMember(*object, "access_token");
  const std::string* refresh = textMember(*object, "refresh_token");
  // Both tokens are required and must not be empty; an access token alone is not a usable sign-in.
  if (!access || !refresh || access->empty() || refresh->empty()) return Failure::unexpected();
  AccountService::Tokens tokens{.access = *access, .refresh = *refresh};
  // Absent or null keeps the default lifetime of Tokens. A present value that is no number makes
  // the whole answer Unexpected.
  if (const WireJSON* expires = (*object)["expires_in"]; expires && !expires->isNull()) {
    const auto seconds = expires->numberValue();
    if (!seconds) return Failure::unexpected();
    tokens.lifetime = *seconds;
  }
  // The user and the email are optional too, but a value of the wrong kind fails the answer even
  // when the tokens are fine.
  if (const WireJSON* user = (*object)["user"]; user && !user->isNull()) {
    if (!user->isObject() || !isOptionalText(*user, "email")) return Failure::unexpected();
    if (const std::string* email = textMember(*user, "email"))
      tokens.email = base::text::lowercased(*email);
  }
  return tokens;
}

// Tells two successful answers apart: a local account, which needs only an email, and a network to
// join with an invite.
AccountService::Outcome<AccountService::Connection> connectAnswer(
    const std::optional<AccountAnswer>& answer) {
  if (!answer) return Failure{Failure::Kind::Network};
  if (answer->status != 200) return AccountService::serviceFailure(answer->status, answer->body);
  const auto object = objectOf(answer->body);
  if (!object) return Failure::unexpected();
  // The local answer first: {"account": text, "local": boolean}, both required.
  const std::string* account = textMember(*object, "account");
  const WireJSON* local = (*object)["local"];
  // Only a JSON true selects the local answer. With "local" false, missing or of another kind, the
  // members of the network answer are required instead.
  if (account && local && local->isBool() && *local->boolValue()) {
    if (!wire::WireNet::Account::isEmail(*account)) return Failure::unexpected();
    return AccountService::LocalAccount{*account};
  }
  const std::string* invite = textMember(*object, "invite");
  const std::string* network = textMember(*object, "network");
  // `web` may be missing or null, but a value that is not text fails the answer; text that is no
  // certificate is merely dropped further down.
  if (!invite || !account || !network || !isOptionalText(*object, "web"))
    return Failure::unexpected();
  // Checked here so that a caller never gets an invite, email or network name of the wrong form.
  if (!invite->starts_with("varnel1.") || !wire::WireNet::Account::isEmail(*account) ||
      !wire::WireNet::Account::isNetworkName(*network)) {
    return Failure::unexpected();
  }
  AccountService::Connected connected{
      .invite = *invite, .web = std::nullopt, .email = *account, .network = *network};
  // A malformed certificate is dropped, not a failure: the PC can still join.
  if (const std::string* web = textMember(*object, "web"); web && RelayCertificate::payload(*web)) {
    connected.web = *web;
  }
  return connected;
}

// `origin` is the service's origin from before the request; the link in the answer is compared
// with it.
AccountService::Outcome<std::string> handoffAnswer(const std::optional<AccountAnswer>& answer,
                                                   const std::optional<AccountURL>& origin) {
  if (!answer) return Failure{Failure::Kind::Network};
  if (answer->status != 200) return AccountService::serviceFailure(answer->status, answer->body);
  const auto object = objectOf(answer->body);
  if (!object) return Failure::unexpected();
  const std::string* url = textMember(*object, "url");
  if (!url || !origin) return Failure::unexpected();
  const auto link = AccountURL::parse(*url);
  // A signed-in link is handed on only for the remembered service's own origin.
  if (!link || !link->scheme || !link->host || link->user ||
      base::text::asciiLowercased(*link->scheme) != *origin->scheme ||
      base::text::asciiLowercased(*link->host) != base::text::asciiLowercased(*origin->host) ||
      link->port != origin->port) {
    return Failure::unexpected();
  }
  // Returned exactly as the service wrote it, not rebuilt from the parsed parts.
  return *url;
}

}  // namespace

// Like `appURL`, but for the sign-in server and with an optional query, which `accountQuery` turns
// into text.
std::optional<std::string> AccountService::supabaseURL(std::string_view base, std::string_view path,
                                                       const std::optional<QueryItems>& query) {
  auto origin = RememberedSignIn::origin(base);
  if (!origin) return std::nullopt;
  origin->path = std::string(path);
  if (query) origin->query = accountQuery(*query);
  return origin->text();
}

// For the sign-in server, which takes the publishable key in `apikey`; no access token is sent.
// The refresh token or code goes in the JSON body.
AccountRequest AccountService::post(std::string url, const std::string& key,
                                    const std::map<std::string, std::string>& json) {
  return AccountRequest{.url = std::move(url),
                        .method = "POST",
                        .headers = {{"apikey", key}, {"Content-Type", "application/json"}},
                        .body = jsonObjectOf(json),
                        .timeout = kSignInTimeout,
                        .redirects = http::CurlHTTP::Redirects::Refuse};
}

// For the service, which takes the access token as a bearer token. Accept-Language asks for Korean
// because an error message from the service may be shown to the user as it is.
AccountRequest AccountService::serviceRequest(std::string url, const std::string& access,
                                              const std::map<std::string, std::string>& json) {
  return AccountRequest{.url = std::move(url),
                        .method = "POST",
                        .headers = {{"Authorization", "Bearer " + access},
                                    {"Content-Type", "application/json"},
                                    {"Accept-Language", "ko"}},
                        .body = jsonObjectOf(json),
                        .timeout = kAppTimeout,
                        .redirects = http::CurlHTTP::Redirects::Refuse};
}

// Chooses the kind in a fixed order: a known code, then the status, then the message. So a 503
// with code "pending" is Pending, a bare 503 is Unavailable, and a 500 with a message is
// Unexpected with that message.
AccountFailure AccountService::serviceFailure(int status, std::string_view body) {
  const ErrorAnswer answer = errorAnswerOf(body);
  if (answer.code) {
    if (const auto kind = knownCode(*answer.code)) return Failure{*kind};
  }
  std::optional<std::string> message;
  if (answer.message) {
    const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(*answer.message);
    // A message of only whitespace counts as none; otherwise a 500 carrying it would show the user
    // a blank text.
    if (!trimmed.empty()) message = std::string(trimmed);
  }
  // A 404 without a code is taken as a path the service does not have, even if a message came with
  // it. With an unknown code it goes on to Unexpected.
  if (status == 404 && !answer.code) return Failure{Failure::Kind::Unsupported};
  if (status != 404) {
    // For 400 and 401 the service's message is dropped, and the fixed text of the kind is shown.
    if (status == 400) return Failure{Failure::Kind::BadRequest};
    if (status == 401) return Failure{Failure::Kind::SignIn};
  }
  if (status >= 500 && !message) return Failure{Failure::Kind::Unavailable};
  // The rest, such as a 403 or 429 without a known code. With no message the user sees the general
  // text.
  return Failure::unexpected(std::move(message));
}

// Gives the raw code, including ones `knownCode` does not list, such as the "notFound" that
// `leaveReceived` looks for.
std::optional<std::string> AccountService::errorCode(std::string_view body) {
  return errorAnswerOf(body).code;
}

// Trades the stored refresh token for new tokens. The answer carries its own refresh token, and
// the caller must store it, as nothing here does.
base::Task<AccountService::Outcome<AccountService::Tokens>> AccountService::refresh(
    RememberedSignIn signIn) const {
  // Copied into the coroutine's frame, so the service object is not read again after the await.
  const AccountHTTP transport = http;
  const std::optional<QueryItems> query = QueryItems{{"grant_type", "refresh_token"}};
  auto url = supabaseURL(signIn.supabase, "/auth/v1/token", query);
  if (!url) co_return Failure::unexpected();
  std::map<std::string, std::string> body;
  body["refresh_token"] = signIn.refresh;
  AccountRequest request = post(std::move(*url), signIn.key, body);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return tokenAnswer(answer);
}

// Trades a one-time code for tokens; the answer is read just like that of `refresh`.
base::Task<AccountService::Outcome<AccountService::Tokens>> AccountService::verify(
    std::string code, std::string supabase, std::string key) const {
  const AccountHTTP transport = http;
  auto url = supabaseURL(supabase, "/auth/v1/verify");
  if (!url) co_return Failure::unexpected();
  std::map<std::string, std::string> body;
  body["type"] = "magiclink";
  body["token_hash"] = code;
  AccountRequest request = post(std::move(*url), key, body);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return tokenAnswer(answer);
}

// Best effort: a refused address, a failed exchange and an error status all end the same way, and
// the caller is not told. Local sign-out must not depend on it.
base::Task<void> AccountService::endSession(std::string access, std::string supabase,
                                            std::string key) const {
  const AccountHTTP transport = http;
  // Asks to end only this session, leaving the account's sessions on other devices signed in.
  const std::optional<QueryItems> query = QueryItems{{"scope", "local"}};
  auto url = supabaseURL(supabase, "/auth/v1/logout", query);
  if (!url) co_return;
  AccountRequest request{.url = std::move(*url),
                         .method = "POST",
                         .headers = {{"apikey", key}, {"Authorization", "Bearer " + access}},
                         .body = std::nullopt,
                         .timeout = kSignOutTimeout,
                         .redirects = http::CurlHTTP::Redirects::Refuse};
  (void)co_await transport.send(std::move(request));
}

// Sends a request the caller has already built, and reads the answer as a token answer.
base::Task<AccountService::Outcome<AccountService::Tokens>> AccountService::tokens(
    AccountRequest request) const {
  const AccountHTTP transport = http;
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return tokenAnswer(answer);
}

base::Task<AccountService::Outcome<AccountService::Connection>> AccountService::connect(
    std::string access, std::string service, std::string device,
    std::optional<WebRequest> web) const {
  const AccountHTTP transport = http;
  auto url = appURL(service, "/api/app/connect");
  if (!url) co_return Failure::unexpected();
  std::map<std::string, std::string> body;
  body["device"] = device;
  // The three members go together: either key, node and os are sent, or only the device name.
  if (web) {
    body["key"] = web->key;
    body["node"] = web->node.text();
    body["os"] = web->os;
  }
  AccountRequest request = serviceRequest(std::move(*url), access, body);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return connectAnswer(answer);
}

// Asks the service for a signed-in link that leads to `next`, and accepts it only on the service's
// own origin.
base::Task<AccountService::Outcome<std::string>> AccountService::handoff(std::string access,
                                                                         std::string service,
                                                                         std::string next) const {
  const AccountHTTP transport = http;
  const auto origin = RememberedSignIn::origin(service);
  auto url = appURL(service, "/api/app/handoff");
  if (!url) co_return Failure::unexpected();
  std::map<std::string, std::string> body;
  body["next"] = next;
  AccountRequest request = serviceRequest(std::move(*url), access, body);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  co_return handoffAnswer(answer, origin);
}

// Unlike the other URL builders, this keeps the path of the address and adds to it: a path of
// "/base/" becomes "/base/health", and "/" becomes "/health". Only http and https with a host are
// accepted.
std::optional<std::string> AccountService::controlHealthURL(std::string_view address) {
  auto url = AccountURL::parse(address);
  if (!url || !url->scheme || !url->host || url->host->empty()) return std::nullopt;
  const std::string scheme = base::text::asciiLowercased(*url->scheme);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  // Drops one trailing slash, so that joining does not give "//health".
  if (url->path.ends_with('/')) url->path.pop_back();
  url->path += "/health";
  // A query or fragment belongs to the given address, not to the health check.
  url->query.reset();
  url->fragment.reset();
  return url->text();
}

// A yes or no probe without credentials: a bad address, no answer and any status but 200 are all
// false. As redirects are refused, a 3xx is false too.
base::Task<bool> AccountService::controlAnswers(std::string address) const {
  const AccountHTTP transport = http;
  auto url = controlHealthURL(address);
  if (!url) co_return false;
  AccountRequest request{.url = std::move(*url),
                         .method = "GET",
                         .headers = {},
                         .body = std::nullopt,
                         .timeout = kControlTimeout,
                         .redirects = http::CurlHTTP::Redirects::Refuse};
  const auto answer = co_await transport.send(std::move(request));
  co_return answer && answer->status == 200;
}

// The tokens themselves are never written, so a value can go into a log or test output; the email
// is written in full.
std::ostream& operator<<(std::ostream& out, const AccountService::Tokens& tokens) {
  out << "Tokens{access: <redacted>, refresh: <redacted>, lifetime: " << tokens.lifetime
      << ", email: " << tokens.email.value_or("none") << "}";
  return out;
}

// The invite is hidden, and for `web` only its presence is shown, which tells whether a
// certificate was kept.
std::ostream& operator<<(std::ostream& out, const AccountService::Connected& connected) {
  return out << "Connected{invite: <redacted>, web: " << (connected.web ? "<redacted>" : "none")
             << ", email: " << connected.email << ", network: " << connected.network << "}";
}

std::ostream& operator<<(std::ostream& out, const AccountService::LocalAccount& local) {
  return out << "LocalAccount{email: " << local.email << "}";
}

}  // namespace varnel::kit
