// The app API's calls for pushes, session groups and feedback. Each builds one request on
// the service address's origin, sends it and reads the answer; nothing is retried here.
#include "node/kit/account/account_service.h"

#include <utility>

#include "base/json/json_writer.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

std::optional<std::string> appCallURL(std::string_view service, std::string path) {
  auto origin = RememberedSignIn::origin(service);
  if (!origin) return std::nullopt;
  origin->path = std::move(path);
  return origin->text();
}

// A value that cannot be written becomes an empty object, so the caller always has a JSON body to
// send.
std::string compactText(const WireJSON& value) {
  auto text = base::writeJson(value);
  return text.isError() ? std::string("{}") : std::move(text).value();
}

// Common form of every call here. Redirects are refused so that the bearer token goes only to the
// origin the URL was built on.
AccountRequest appCall(std::string url, std::string method, const std::string& access,
                       std::optional<std::string> body, double timeout, bool korean) {
  AccountRequest request{.url = std::move(url),
                         .method = std::move(method),
                         .headers = {{"Authorization", "Bearer " + access}},
                         .body = std::move(body),
                         .timeout = timeout,
                         .redirects = http::CurlHTTP::Redirects::Refuse};
  // Only a request with a body names its type; the GET for the groups has none.
  if (request.body) request.headers["Content-Type"] = "application/json";
  if (korean) request.headers["Accept-Language"] = "ko";
  return request;
}

// The members of the service's answer a push reads: {"sent"?, "error"?: {"code"?}}. A body
// that is no object reads as no answer record.
struct PushAnswer {
  // Empty when the member is missing or no integer, which is kept apart from a real 0 until push
  // decides.
  std::optional<std::int64_t> sent;
  std::optional<std::string> code;
};

// Never fails: whatever cannot be read simply stays empty, so a push that got a 200 is not turned
// into an error by its body.
PushAnswer pushAnswerOf(std::string_view body) {
  PushAnswer answer;
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return answer;
  const WireJSON& object = parsed.value();
  if (const WireJSON* sent = object["sent"]; sent && sent->integerValue()) answer.sent = *sent->integerValue();
  if (const WireJSON* error = object["error"]; error && error->isObject())
    if (const WireJSON* code = (*error)["code"]; code && code->stringValue())
      answer.code = *code->stringValue();
  return answer;
}

// Drops the reason for a decoding failure. The callers report any unreadable answer as unexpected.
template <class T>
std::optional<T> decodedAs(std::string_view body) {
  auto decoded = wire::decodeWire<T>(body);
  if (decoded.isError()) return std::nullopt;
  return std::move(decoded).value();
}

// The error answer's code and message, read leniently (a member of another kind is absent).
struct ServiceError {
  // True once "error" is an object, even an empty one, so {"error": {}} differs from a body
  // without an error record.
  bool hasError = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

ServiceError serviceErrorOf(std::string_view body) {
  ServiceError out;
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return out;
  // Points into parsed, so the strings are copied into the result before this function ends.
  const WireJSON* error = parsed.value()["error"];
  if (!error || !error->isObject()) return out;
  out.hasError = true;
  if (const WireJSON* code = (*error)["code"]; code && code->stringValue()) out.code = *code->stringValue();
  if (const WireJSON* message = (*error)["message"]; message && message->stringValue())
    out.message = *message->stringValue();
  return out;
}

}  // namespace

// Only a status of exactly 200 means sent. Any other answer is noted first and then sorted into
// not configured or a failure. The arguments are taken by value because the coroutine still needs
// them after it has suspended.
base::Task<AccountService::Outcome<AccountService::PushReply>> AccountService::push(
    std::string access, std::string service, WireJSON body, Note note) const {
  // A copy in the coroutine's own frame, so that the transport stays alive during the send and
  // nothing after the suspension reads this object. The calls below do the same.
  const AccountHTTP transport = http;
  auto url = appCallURL(service, "/api/app/push");
  if (!url) co_return AccountFailure::unexpected();
  AccountRequest request = appCall(std::move(*url), "POST", access, compactText(body), kPushTimeout, true);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  // Returns before any note is made: the notes record answers, and here there was none.
  if (!answer) co_return AccountFailure{AccountFailure::Kind::Network};
  const PushAnswer read = pushAnswerOf(answer->body);
  if (answer->status == 200) {
    // An empty or unreadable body counts as 0 phones. {"sent": 2} notes 2 phones, while 0 adds the
    // hint that the push was throttled or had no phone to go to.
    const std::int64_t phones = read.sent.value_or(0);
    std::string line = "서비스 푸시 답: 200, 보낸 폰 " + std::to_string(phones) + "대";
    if (phones == 0) line += " (throttled 또는 받을 폰 없음)";
    if (note) note(std::move(line));
    co_return PushReply{.kind = PushReply::Kind::Sent, .phones = phones};
  }
  std::string line = "서비스 푸시 답: " + std::to_string(answer->status);
  if (read.code) line += " " + *read.code;
  if (note) note(std::move(line));
  // Both parts must match. A 503 with the code "busy", or with no code, is an ordinary service
  // failure.
  if (answer->status == 503 && read.code == "notConfigured")
    co_return PushReply{.kind = PushReply::Kind::NotConfigured};
  co_return serviceFailure(answer->status, answer->body);
}

// Tells the service that a notification was seen. Unlike push it does not read the body on a 503
// and takes each one as not configured.
base::Task<AccountService::Outcome<AccountService::PushReply>> AccountService::pushSeen(
    std::string access, std::string service, base::Uuid node, std::string id, Note note) const {
  const AccountHTTP transport = http;
  auto url = appCallURL(service, "/api/app/push");
  if (!url) co_return AccountFailure::unexpected();
  WireJSON body = WireJSON::object();
  // The service is sent the id in lower case whatever case text() uses: "AABBCCDDEEFF" goes out as
  // "aabbccddeeff".
  body.set("node", WireJSON::string(base::text::asciiLowercased(node.text())));
  body.set("kind", WireJSON::string("seen"));
  body.set("id", WireJSON::string(std::move(id)));
  AccountRequest request = appCall(std::move(*url), "POST", access, compactText(body), kPushTimeout, false);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return AccountFailure{AccountFailure::Kind::Network};
  if (note) note("서비스 푸시 확인함 답: " + std::to_string(answer->status));
  if (answer->status == 503) co_return PushReply{.kind = PushReply::Kind::NotConfigured};
  // Leaves the phone count at its default, as this call does not read one from the answer.
  if (answer->status == 200) co_return PushReply{.kind = PushReply::Kind::Sent};
  co_return serviceFailure(answer->status, answer->body);
}

base::Task<AccountService::Outcome<wire::WireSessionGroups>> AccountService::groups(
    std::string access, std::string service) const {
  const AccountHTTP transport = http;
  auto url = appCallURL(service, "/api/app/groups");
  if (!url) co_return AccountFailure::unexpected();
  AccountRequest request = appCall(std::move(*url), "GET", access, std::nullopt, kReadWriteTimeout, true);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return AccountFailure{AccountFailure::Kind::Network};
  if (answer->status != 200) co_return serviceFailure(answer->status, answer->body);
  auto groups = decodedAs<wire::WireSessionGroups>(answer->body);
  // A 200 that cannot be decoded is a failure and not an empty list, which would look like an
  // account without groups.
  if (!groups) co_return AccountFailure::unexpected();
  co_return std::move(*groups);
}

// Saves the whole list against the version it was edited from. Saved, Conflict and Rejected are
// all successful results that the caller has to tell apart; the failure side is left for sign-in,
// network and other service errors.
base::Task<AccountService::Outcome<AccountService::GroupsSave>> AccountService::saveGroups(
    std::string access, std::string service, std::vector<wire::WireSessionGroups::Group> groups,
    std::int64_t baseVersion) const {
  const AccountHTTP transport = http;
  auto url = appCallURL(service, "/api/app/groups");
  if (!url) co_return AccountFailure::unexpected();
  WireJSON body = WireJSON::object();
  body.set("baseVersion", WireJSON::integer(baseVersion));
  WireJSON list = WireJSON::array();
  // Encoded with the same options that decode the current list of a conflict below, so both
  // directions agree on the format.
  for (const auto& group : groups) list.push(wireEncode(group, wire::WireCoding::kOptions));
  body.set("groups", std::move(list));
  AccountRequest request = appCall(std::move(*url), "PUT", access, compactText(body), kReadWriteTimeout, true);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return AccountFailure{AccountFailure::Kind::Network};
  switch (answer->status) {
    case 200: {
      auto saved = decodedAs<wire::WireSessionGroups>(answer->body);
      if (!saved) co_return AccountFailure::unexpected();
      // Hands back the service's list and not the one sent, so the caller gets the new version to
      // base its next save on.
      co_return GroupsSave{GroupsSave::Saved{std::move(*saved)}};
    }
    // A conflict is reported only with the list that won, since the caller needs it to go on. If
    // "current" is missing or unreadable, the answer is treated as a plain failure by its status.
    case 409: {
      auto parsed = WireJSON::parse(answer->body);
      if (parsed.isOk() && parsed.value().isObject())
        if (const WireJSON* current = parsed.value()["current"]) {
          auto decoded = base::decodeValue<wire::WireSessionGroups>(*current, wire::WireCoding::kOptions);
          if (decoded.isOk()) co_return GroupsSave{GroupsSave::Conflict{std::move(decoded).value()}};
        }
      co_return serviceFailure(answer->status, answer->body);
    }
    // Every 400 is a rejection, whatever its code or body. The service's message is trimmed, and
    // one that is missing or blank is replaced by the fixed text, so the message shown is not left
    // blank by the answer.
    case 400: {
      const ServiceError error = serviceErrorOf(answer->body);
      std::string message;
      if (error.message)
        message = std::string(base::text::trimmingWhitespaceAndNewlines(*error.message));
      if (message.empty()) message = std::string(wire::session_group_texts::kListRefused);
      co_return GroupsSave{GroupsSave::Rejected{std::move(message)}};
    }
    default:
      co_return serviceFailure(answer->status, answer->body);
  }
}

// Folds both sides of a feedback result into the one form the client is told. An outcome passes
// through unchanged, and a failure becomes ok = false with a code.
AccountService::FeedbackOutcome AccountService::FeedbackOutcome::of(
    const Outcome<FeedbackOutcome>& result) {
  if (result.isOk()) return result.value();
  const AccountFailure& failure = result.error();
  switch (failure.kind) {
    case AccountFailure::Kind::SignIn:
      return {.ok = false, .code = "signIn"};
    case AccountFailure::Kind::Suspended:
      return {.ok = false, .code = "suspended"};
    case AccountFailure::Kind::BadRequest:
      return {.ok = false, .code = "badRequest"};
    case AccountFailure::Kind::Network:
      return {.ok = false, .code = "network"};
    // The remaining kinds share one code, so this is the only branch that adds the failure's
    // message to explain itself.
    default:
      return {.ok = false, .code = "unavailable", .message = failure.message()};
  }
}

// Takes any 2xx as success, so a 204 without a body counts too. Refusals with a code of their own
// come back as a successful result holding ok = false.
base::Task<AccountService::Outcome<AccountService::FeedbackOutcome>> AccountService::feedback(
    std::string access, std::string service, wire::WireFeedback feedback) const {
  const AccountHTTP transport = http;
  auto url = appCallURL(service, "/api/app/feedback");
  if (!url) co_return AccountFailure::unexpected();
  // The request member of the feedback is not part of what the service gets.
  WireJSON body = WireJSON::object();
  body.set("kind", WireJSON::string(feedback.kind));
  body.set("body", WireJSON::string(feedback.body));
  body.set("platform", WireJSON::string(feedback.platform));
  // Optional members are left out when absent, not sent as null.
  if (feedback.appVersion) body.set("appVersion", WireJSON::string(*feedback.appVersion));
  if (feedback.os) body.set("os", WireJSON::string(*feedback.os));
  AccountRequest request = appCall(std::move(*url), "POST", access, compactText(body), kPushTimeout, false);
  const std::optional<AccountAnswer> answer = co_await transport.send(std::move(request));
  if (!answer) co_return AccountFailure{AccountFailure::Kind::Network};
  if (answer->status >= 200 && answer->status <= 299) co_return FeedbackOutcome{.ok = true};
  const ServiceError error = serviceErrorOf(answer->body);
  // Without a code there is nothing specific to pass on, so the status decides: a 400 with only a
  // message ends as a bad request.
  if (!error.hasError || !error.code) co_return serviceFailure(answer->status, answer->body);
  // These two are recognised by code and not by status, and become the same failures that other
  // calls give. FeedbackOutcome::of later turns them back into codes, without the service's
  // message.
  if (*error.code == "signIn") co_return AccountFailure{AccountFailure::Kind::SignIn};
  if (*error.code == "suspended") co_return AccountFailure{AccountFailure::Kind::Suspended};
  // Any other code, such as "tooMany", goes to the client as it came, together with its message.
  co_return FeedbackOutcome{.ok = false, .code = error.code, .message = error.message};
}

}  // namespace varnel::kit
