/*
 * Turns a parsed request into the Request a handler sees, and builds Response values and the bytes
 * of their heads. On the way in, Request::from splits the raw target first and percent-decodes the
 * pieces afterwards, falling back to the raw text when either step fails. On the way out, text()
 * and json() fill a Response, and head() serialises its status and headers. The HTTPServer methods
 * at the end keep no state besides core_ and forward to it.
 */
#include "http/server/http_server.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json_writer.h"
#include "base/text/case_mapping.h"
#include "base/text/hex.h"
#include "base/text/utf8.h"
#include "http/server/server_core.h"

namespace varnel::http {

// ---------------------------------------------------------------------------------------
// Request and response values

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = base::text::hexDigitValue(text[i + 1]);
    const int low = base::text::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: "%ED%95%9C" is
  // three bytes but a single character.
  if (!base::text::isValidUtf8(out)) return std::nullopt;
  return out;
}

namespace {

// Characters a URI reference may hold as they are (RFC 3986), "%" checked separately.
bool isUriCharacter(char c) {
  // A raw space, control byte or non-ASCII byte ends in the default below, so "/space here" is not
  // a URI reference.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[':
    case ']': case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// A query without a value means there was no "?"; an empty one means nothing followed it.
struct SplitTarget {
  std::string path;                  // still encoded
  std::optional<std::string> query;  // still encoded
};

// The path and query of a URI reference; nothing when the text is not one.
std::optional<SplitTarget> splitTarget(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!isUriCharacter(target[i])) return std::nullopt;
    // Covers the query and fragment too: one malformed escape anywhere refuses the whole target.
    // "%FF" passes here, being well formed, and fails only when decoded.
    if (target[i] == '%') {
      if (i + 2 >= target.size() || base::text::hexDigitValue(target[i + 1]) < 0 ||
          base::text::hexDigitValue(target[i + 2]) < 0) {
        return std::nullopt;
      }
    }
  }
  std::string_view rest = target;
  // The fragment goes first, so a "?" inside it starts no query: "/frag#x?y=1" leaves "/frag".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // An absolute form ("http://host/path") drops scheme and authority.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos &&
                                            rest.find_first_of("/?") > scheme) {
    rest = rest.substr(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  SplitTarget split;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    split.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  split.path = std::string(rest);
  return split;
}

}  // namespace

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value.
std::map<std::string, std::string> HTTPServer::Request::formQuery(const std::optional<std::string>& text) {
  std::map<std::string, std::string> query;
  if (!text || text->empty()) return query;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto decode = [](std::string_view part) {
      std::string spaced(part);
      // Done before percent-decoding, so that "%2B" still yields a real plus sign.
      for (char& c : spaced) {
        if (c == '+') c = ' ';
      }
      auto decoded = percentDecode(spaced);
      // A part that cannot be decoded is kept with its escapes, but its pluses are already spaces:
      // "%FF+x" becomes "%FF x".
      return decoded ? *decoded : spaced;
    };
    const std::string name = decode(piece.substr(0, eq));
    query[name] = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
  }
  return query;
}

HTTPServer::Request HTTPServer::Request::from(HTTPRequest request) {
  Request out;
  out.method = std::move(request.method);
  // Copied, not moved: request.path is still read by splitTarget and may be moved into the
  // fallback path below.
  out.target = request.path;
  auto split = splitTarget(request.path);
  std::optional<std::string> path;
  if (split) path = percentDecode(split->path);
  if (split && path) {
    out.path = std::move(*path);
    out.query = formQuery(split->query);
  } else {
    // The raw target becomes the path whole, any "?" part included, and the query stays empty:
    // "/a%FF?x=1" is not split.
    out.path = std::move(request.path);
  }
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  return out;
}

HTTPServer::Response HTTPServer::Response::text(std::string_view text, int status) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

HTTPServer::Response HTTPServer::Response::json(const base::WireJSON& value, int status) {
  auto written = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten,
                                         .slashes = base::SlashStyle::Escaped});
  // A failed write is not reported to the caller; only the empty body shows it.
  return Response{status, {{"Content-Type", "application/json"}},
                  written.isOk() ? written.releaseValue() : std::string()};
}

std::string HTTPServer::Response::reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    // Unlisted codes still get a phrase: 503 gives "Server Error", 302 and 411 give "Error".
    default: return status >= 500 ? "Server Error" : "Error";
  }
}

// size() counts bytes, as Content-Length must: "잘못된 요청" is 16, five syllables of three bytes and a
// space.
std::string HTTPServer::Response::head() const { return head(body.size()); }

// Appended in place into one string: every answer writes one, and the sums of temporaries
// it had built were a few percent of a small answer's work on the reactor.
std::string HTTPServer::Response::head(std::uint64_t contentLength) const {
  const std::string reasonText = reason(status);
  // With a three-digit status the fixed text takes 54 bytes, leaving room for a ten-digit length;
  // a longer one only costs another allocation. The 4 per header is ": " and the line end.
  std::size_t size = 64 + reasonText.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonText).append("\r\n");
  for (const auto& [name, value] : headers) {
    // The map's keys are case-sensitive but header names are not, so any spelling must match here,
    // or the head would carry a second, perhaps conflicting, line beside the one appended last.
    const std::string lower = base::text::asciiLowercased(name);
    if (lower == "content-length" || lower == "connection") continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Content-Length: ").append(std::to_string(contentLength)).append("\r\nConnection: close\r\n\r\n");
  return out;
}

HTTPServer::HTTPServer(Options options, Handler handler)
    : core_(detail::makeServerCore(std::move(options), std::move(handler))) {}

// Explicit because core_ is shared: releasing this pointer alone would not end the core while
// another holder remains.
HTTPServer::~HTTPServer() { core_->shutdown(); }

SocketResult<std::uint16_t> HTTPServer::start() { return core_->start(); }

// Unlike the destructor's shutdown(), this leaves open connections being served.
void HTTPServer::stop() { core_->stopAccepting(); }

void HTTPServer::checkDeadlines() { core_->checkDeadlines(); }

IoReactor* HTTPServer::reactor() { return core_->reactor(); }

std::size_t HTTPServer::openConnections() { return core_->openConnections(); }

}  // namespace varnel::http
