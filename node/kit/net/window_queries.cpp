/*
 * Asks varnel-net's local window over HTTP for its status, shares, logout and peer details, and
 * probes a control server's health address. Except for logout and the health probe, the window
 * requests go through WindowQuery::exchange, which adds the mesh header and turns a status other
 * than 200 into a failure. The body that comes back is decoded through the field tables below,
 * each tied to its record by a wireDecode overload. Status reports its failures as text, while the
 * share and peer queries reduce theirs to nullopt. Nothing is retried or cached between calls.
 */
#include "node/kit/net/window_queries.h"

#include <algorithm>

#include "base/json/record_coding.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "http/client/curl_http.h"
#include "node/kit/net/gateway.h"
#include "node/wire/net/power_info.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

namespace {

// In this and the tables below, the quoted strings are the keys on the wire. Renaming a C++ member
// leaves the format alone, but changing a string breaks agreement with the sender.
const auto kControlFields = base::recordFields<JoinWatchdog::Control>(
    base::need("online", &JoinWatchdog::Control::online),
    base::maybe("offlineFor", &JoinWatchdog::Control::offlineFor),
    base::maybe("resumedAt", &JoinWatchdog::Control::resumedAt),
    base::maybe("slept", &JoinWatchdog::Control::slept));

const auto kPeerFields = base::recordFields<WindowStatus::Peer>(
    base::need("id", &WindowStatus::Peer::id), base::need("hostname", &WindowStatus::Peer::hostname),
    base::maybe("os", &WindowStatus::Peer::os), base::need("online", &WindowStatus::Peer::online),
    base::maybe("direct", &WindowStatus::Peer::direct), base::maybe("relay", &WindowStatus::Peer::relay),
    base::maybe("hardware", &WindowStatus::Peer::hardware));

// `peers` and `control` hold records of their own, decoded by the overloads for WindowStatus::Peer
// and JoinWatchdog::Control.
const auto kStatusFields = base::recordFields<WindowStatus>(
    base::need("id", &WindowStatus::id), base::need("hostname", &WindowStatus::hostname),
    base::maybe("user", &WindowStatus::user), base::need("peers", &WindowStatus::peers),
    base::maybe("control", &WindowStatus::control));

const auto kSharedFields = base::recordFields<SharedNodeStatus>(
    base::need("node", &SharedNodeStatus::node), base::need("owner", &SharedNodeStatus::owner),
    base::need("online", &SharedNodeStatus::online), base::need("exp", &SharedNodeStatus::exp));

const auto kShareWindowFields = base::recordFields<ShareWindow>(base::need("key", &ShareWindow::key),
                                                                base::need("shares", &ShareWindow::shares));

// The answer to PUT /shares. It is read for its list alone, whereas the answer to GET /shares is
// read as a ShareWindow, which also needs a `key`.
struct PassesAnswer {
  std::vector<SharedNodeStatus> shares;
};
const auto kPassesAnswerFields = base::recordFields<PassesAnswer>(base::need("shares", &PassesAnswer::shares));
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, PassesAnswer& out) {
  kPassesAnswerFields.decode(v, o, out);
}

struct PeerName {
  std::string name;
};
const auto kPeerNameFields = base::recordFields<PeerName>(base::need("name", &PeerName::name));
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, PeerName& out) {
  kPeerNameFields.decode(v, o, out);
}

// Writes the high four bits first, then the low four, in upper-case hex: ':' is 0x3A, so digits 3
// and 10 give "%3A". The byte must be unsigned, since a negative char would index outside kDigits.
void percentEscape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// Decides what namePath leaves unescaped. Punctuation and symbols fall to the default, so '-', '_'
// and '.' are escaped too, though URLs commonly carry them bare.
bool isLetterMarkOrNumber(char32_t scalar) {
  using base::text::GeneralCategory;
  switch (base::text::generalCategory(scalar)) {
    case GeneralCategory::UppercaseLetter:
    case GeneralCategory::LowercaseLetter:
    case GeneralCategory::TitlecaseLetter:
    case GeneralCategory::ModifierLetter:
    case GeneralCategory::OtherLetter:
    case GeneralCategory::NonspacingMark:
    case GeneralCategory::SpacingMark:
    case GeneralCategory::EnclosingMark:
    case GeneralCategory::DecimalNumber:
    case GeneralCategory::LetterNumber:
    case GeneralCategory::OtherNumber:
      return true;
    default:
      return false;
  }
}

// Folds a failed request, a status other than 200 and a body that doesn't decode into the same
// nullopt, so callers can't tell them apart.
template <class T>
std::optional<T> decoded(const http::HTTPClient::Outcome<std::string>& body) {
  if (body.isError()) return std::nullopt;
  auto record = base::decodeJson<T>(body.value(), {});
  if (record.isError()) return std::nullopt;
  return record.releaseValue();
}

}  // namespace

// These overloads stand in the namespace of their record types so that argument-dependent lookup
// can find them from the generic JSON decoder.
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, JoinWatchdog::Control& out) {
  kControlFields.decode(v, o, out);
}
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, WindowStatus::Peer& out) {
  kPeerFields.decode(v, o, out);
}
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, WindowStatus& out) {
  kStatusFields.decode(v, o, out);
}
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, SharedNodeStatus& out) {
  kSharedFields.decode(v, o, out);
}
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, ShareWindow& out) {
  kShareWindowFields.decode(v, o, out);
}

// `headers` is taken by value so the secret can be added without touching the caller's map. Any
// other status, even 204, comes back as a malformed failure and its number is lost.
http::HTTPClient::Outcome<std::string> WindowQuery::exchange(const NetWindow& window, const std::string& secret,
                                                             const std::string& method, const std::string& target,
                                                             std::map<std::string, std::string> headers,
                                                             std::string_view body, double timeout) {
  // Assignment, not insertion: a value the caller already put under this key is replaced by the
  // secret.
  headers[kMeshHeader] = secret;
  auto response = http::HTTPClient::send(window.host, window.port, method, target, headers, body, timeout);
  if (response.isError()) return response.error();
  if (response.value().status != 200) return http::HTTPClientFailure::malformed();
  return std::move(response.value().body);
}

// Sends directly instead of through exchange because the caller gets the status itself, whatever
// it is. Only a request that brought no response gives nullopt.
std::optional<int> WindowQuery::logout(const NetWindow& window, const std::string& secret) {
  auto response = http::HTTPClient::send(window.host, window.port, "POST", "/logout", {{kMeshHeader, secret}}, {},
                                         kLogoutTimeout);
  if (response.isError()) return std::nullopt;
  return response.value().status;
}

base::Result<WindowStatus, std::string> WindowStatus::decode(std::string_view body) {
  auto status = base::decodeJson<WindowStatus>(body, {});
  if (status.isError()) return status.error().description();
  return status.releaseValue();
}

// The error text may come from the request or from decoding the body; both share one string.
base::Result<WindowStatus, std::string> WindowStatus::fetch(const NetWindow& window, const std::string& secret) {
  auto body = WindowQuery::exchange(window, secret, "GET", "/status", {}, {}, WindowQuery::kStatusTimeout);
  if (body.isError()) return body.error().description();
  return decode(body.value());
}

// Takes exactly 32 lower-case hex digits. Upper-case digits are refused, so "AB…" and "ab…" can't
// both pass as spellings of one tag.
bool isHardwareTag(std::string_view tag) {
  return tag.size() == 32 &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ShareWindow> ShareWindow::fetch(const NetWindow& window, const std::string& secret) {
  return decoded<ShareWindow>(
      WindowQuery::exchange(window, secret, "GET", "/shares", {}, {}, WindowQuery::kShareTimeout));
}

// Sends the whole list in one object: passes "a" and "b" go out as an array of two under "passes",
// and no passes as an empty array. An empty list in return is a successful answer, unlike nullopt.
// After nullopt the window may still have taken the list, since an unreadable answer gives the
// same result.
std::optional<std::vector<SharedNodeStatus>> ShareWindow::setPasses(const NetWindow& window, const std::string& secret,
                                                                    const std::vector<std::string>& passes) {
  base::WireJSON list = base::WireJSON::array();
  for (const std::string& pass : passes) list.push(base::WireJSON::string(pass));
  base::WireJSON object = base::WireJSON::object();
  object.set("passes", std::move(list));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  if (text.isError()) return std::nullopt;
  auto answer = decoded<PassesAnswer>(WindowQuery::exchange(window, secret, "PUT", "/shares",
                                                            {{"Content-Type", "application/json"}}, text.value(),
                                                            WindowQuery::kPassesTimeout));
  if (!answer) return std::nullopt;
  return std::move(answer->shares);
}

// Builds the path with the id as a single segment: "nodekey:b" becomes
// "/peer/nodekey%3Ab/api/info". A '/' in the id turns into "%2F" and so can't start a new segment,
// and '%' into "%25". An id that isn't valid UTF-8 gets no path.
std::optional<std::string> PeerInfo::namePath(std::string_view id) {
  if (!base::text::isValidUtf8(id)) return std::nullopt;
  std::string out = "/peer/";
  for (base::text::Scalar scalar : base::text::Utf8Scalars(id)) {
    // Slices the original bytes, so a letter of several bytes is copied whole and never
    // re-encoded.
    const std::string_view bytes = id.substr(scalar.offset, scalar.length);
    if (isLetterMarkOrNumber(scalar.value)) {
      out += bytes;
    } else {
      // Escapes every byte of the scalar, not its code point: '€' is E2 82 AC in UTF-8 and becomes
      // "%E2%82%AC".
      for (char byte : bytes) percentEscape(out, static_cast<unsigned char>(byte));
    }
  }
  out += "/api/info";
  return out;
}

// The path comes from Gateway::peerPath, so a change to the escaping in namePath doesn't reach it.
std::string PeerInfo::lanPath(std::string_view id, std::string_view rest) { return Gateway::peerPath(id, rest); }

// An id without a path returns before any request is sent. The name is the peer's own claim, so it
// passes through validName before a caller sees it.
std::optional<std::string> PeerInfo::name(std::string_view id, const NetWindow& window, const std::string& secret) {
  const std::optional<std::string> path = namePath(id);
  if (!path) return std::nullopt;
  auto answer =
      decoded<PeerName>(WindowQuery::exchange(window, secret, "GET", *path, {}, {}, WindowQuery::kPeerTimeout));
  if (!answer) return std::nullopt;
  return platform::NodeIdentity::validName(answer->name);
}

// An empty list means the peer answered with no entries; nullopt means there was no usable answer.
std::optional<std::vector<wire::WireLAN>> PeerInfo::lan(std::string_view id, const NetWindow& window,
                                                       const std::string& secret) {
  auto answer = decoded<wire::PowerInfo>(WindowQuery::exchange(window, secret, "GET", lanPath(id, "/api/power/info"),
                                                               {}, {}, WindowQuery::kPeerTimeout));
  if (!answer) return std::nullopt;
  return std::move(answer->lan);
}

// True only for a status of exactly 200; an address that can't be parsed is false without a
// request.
bool controlAnswers(const std::string& url, const std::map<std::string, std::string>& environment) {
  // The query and fragment go first, because only then do the slashes before them stand at the
  // end: "/base//?a=1" becomes "/base//", then "/base", then "/base/health". With neither present,
  // find_first_of gives npos and substr keeps the whole string.
  std::string root = url.substr(0, url.find_first_of("?#"));
  while (root.ends_with('/')) root.pop_back();
  const std::string health = root + "/health";
  const auto target = http::CurlHTTP::Target::from(health);
  if (!target) return false;
  http::CurlHTTP::Settings settings;
  settings.environment = environment;
  const auto answer = http::CurlHTTP::perform(
      {.url = health, .method = "GET", .headers = {}, .body = std::nullopt, .timeout = WindowQuery::kHealthTimeout},
      *target, settings);
  return answer && answer->status == 200;
}

}  // namespace varnel::kit
