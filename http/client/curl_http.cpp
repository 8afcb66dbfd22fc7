/*
 * Turns a URL into a checked target and runs one blocking libcurl transfer against it. Both public
 * calls, perform and stream, go through transfer(), which rebuilds the URL from the target, sets
 * the options and hands the easy handle back through a pointer; the caller then cleans that handle
 * up. They differ in the write callback: collect gathers the body up to the size limit, while
 * handOn passes the parts of a 2xx body to the receiver. Both callbacks end a transfer by
 * returning 0, and a flag in their state records why.
 */
#include "http/client/curl_http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/text/case_mapping.h"

extern char** environ;

namespace varnel::http {

namespace {

bool hasLineBreak(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Read as unsigned because char may be signed, and a negative value would never equal 0xC2 or
    // 0xE2.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
    // U+0085 (C2 85), U+2028 (E2 80 A8), U+2029 (E2 80 A9).
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

// libcurl wants one global initialisation before any thread uses it.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Nothing when the URL lacks the part, as with a port that was not written. The text belongs to
// libcurl, so it is copied and then released with curl_free.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

struct Collected {
  std::string body;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit: exactly 16777216 bytes pass,
  // and one more ends the transfer.
  if (collected->body.size() + bytes > CurlHTTP::kMaxBodyBytes) {
    collected->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  collected->body.append(data, bytes);
  return bytes;
}

std::string variable(const std::map<std::string, std::string>& environment, const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

}  // namespace

std::optional<CurlHTTP::Target> CurlHTTP::Target::from(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  // libcurl reads "https:///x" as host "x"; an authority that is empty means no host.
  if (const auto scheme = url->find("://"); scheme != std::string::npos) {
    // A URL that ends right after "://" gets '/' here and so is refused like an empty authority.
    const char next = scheme + 3 < url->size() ? (*url)[scheme + 3] : '/';
    if (next == '/' || next == '?' || next == '#') return std::nullopt;
  }
  initialiseCurl();
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Target> target;
  // The flag lets schemes libcurl does not support parse as well; the comparison with "https" and
  // "http" below does the real choosing. Text without a scheme fails here, as no default is given.
  if (curl_url_set(handle, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const auto scheme = urlPart(handle, CURLUPART_SCHEME);
    const auto host = urlPart(handle, CURLUPART_HOST);
    const auto port = urlPart(handle, CURLUPART_PORT);
    const auto path = urlPart(handle, CURLUPART_PATH);
    const auto query = urlPart(handle, CURLUPART_QUERY);
    const std::string lowered = scheme ? base::text::asciiLowercased(*scheme) : std::string();
    if ((lowered == "https" || lowered == "http") && host && !host->empty()) {
      Target out;
      out.secure = lowered == "https";
      out.host = *host;
      out.port = out.secure ? 443 : 80;
      bool portOk = true;
      if (port) {
        try {
          std::size_t used = 0;
          const long value = std::stol(*port, &used);
          // stol stops at the first character that is no digit, so used must cover the whole text.
          // Text without a number, or one too big for long, throws and ends in the catch.
          portOk = used == port->size() && value >= 1 && value <= 65535;
          out.port = static_cast<int>(value);
        } catch (...) {
          portOk = false;
        }
      }
      out.path = path && !path->empty() ? *path : "/";
      if (query) out.path += "?" + *query;
      if (portOk) target = out;
    }
  } else {
    // A port curl itself refuses (0, or beyond 65535) lands here too: no target.
  }
  curl_url_cleanup(handle);
  return target;
}

std::string CurlHTTP::headerLines(const std::optional<std::map<std::string, std::string>>& headers) {
  std::string block;
  if (!headers) return block;
  for (const auto& [name, value] : *headers) {
    const std::string lowered = base::text::asciiLowercased(name);
    if (lowered == "host" || lowered == "content-length") continue;
    // A break inside a value would start a header line of its own, and transfer() splits this
    // block at CR LF again.
    if (hasLineBreak(name) || hasLineBreak(value)) continue;
    block += name + ": " + value + "\r\n";
  }
  return block;
}

long CurlHTTP::timeoutMilliseconds(double seconds) {
  // NaN needs its own test, as it compares false with everything and would reach the cast. Zero
  // and negative values become 1000, 2.5 becomes 2500, and 3600 is cut to 600 seconds, giving
  // 600000.
  if (std::isnan(seconds) || seconds <= 1) return 1000;
  return static_cast<long>(std::min(seconds, 600.0) * 1000);
}

// An empty variable counts as unset, so the search moves on to the next name. An empty url at the
// end means a direct connection.
CurlHTTP::Proxy CurlHTTP::proxyFor(const Target& target, const std::map<std::string, std::string>& environment) {
  Proxy proxy;
  // Only the lower-case http_proxy counts for plain http: a CGI-style HTTP_PROXY can be set
  // by a request's "Proxy:" header, which must never redirect our traffic.
  if (target.secure) {
    proxy.url = variable(environment, "https_proxy");
    if (proxy.url.empty()) proxy.url = variable(environment, "HTTPS_PROXY");
  } else {
    proxy.url = variable(environment, "http_proxy");
  }
  if (proxy.url.empty()) proxy.url = variable(environment, "all_proxy");
  if (proxy.url.empty()) proxy.url = variable(environment, "ALL_PROXY");
  proxy.noProxy = variable(environment, "no_proxy");
  if (proxy.noProxy.empty()) proxy.noProxy = variable(environment, "NO_PROXY");
  return proxy;
}

namespace {

// One transfer of `request`, its body written by `write` (libcurl's write callback with
// `user`). The CURLcode, the status and libcurl's error text.
struct Transferred {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// Once *handle is set the caller owns it and must clean it up; it stays untouched when
// curl_easy_init fails. It is stored before the transfer runs because handOn queries it from
// inside the callback.
Transferred transfer(const CurlHTTP::Request& request, const CurlHTTP::Target& target,
                     const CurlHTTP::Settings& settings, curl_write_callback write, void* user,
                     CURL** handle) {
  Transferred out;
  initialiseCurl();
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.code = CURLE_FAILED_INIT;
    out.error = curl_easy_strerror(out.code);
    return out;
  }
  *handle = curl;
  const std::string scheme = target.secure ? "https" : "http";
  // An IPv6 literal needs brackets, or its colons would run into the port. A host that already has
  // them is left alone.
  const std::string host = target.host.find(':') != std::string::npos && target.host.front() != '['
                               ? "[" + target.host + "]"
                               : target.host;
  // Built from the target alone: request.url is not read here, so the caller must pass the target
  // that belongs to the request.
  const std::string url = scheme + "://" + host + ":" + std::to_string(target.port) + target.path;
  const std::string method = request.method.value_or("GET");
  const long timeout = CurlHTTP::timeoutMilliseconds(request.timeout);
  const CurlHTTP::Proxy proxy = CurlHTTP::proxyFor(target, settings.environment);

  curl_slist* headerList = nullptr;
  const std::string block = CurlHTTP::headerLines(request.headers);
  std::size_t start = 0;
  while (start < block.size()) {
    // The search cannot fail, since headerLines ends each line with CR LF.
    const std::size_t end = block.find("\r\n", start);
    headerList = curl_slist_append(headerList, block.substr(start, end - start).c_str());
    start = end + 2;
  }
  // No "Expect: 100-continue" round trip before bodies.
  headerList = curl_slist_append(headerList, "Expect:");

  const std::string noBody;
  const std::string& body = request.body ? *request.body : noBody;  // outlives the transfer
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.redirects == CurlHTTP::Redirects::Follow) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A transfer that starts on https may be redirected to https only; a redirect to plain http
    // then fails the transfer. One that starts on http may move up to https.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, target.secure ? "https" : "http,https");
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Gives up when less than one byte per second arrives for this long. A slow download that keeps
  // moving may therefore run past the time-out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout / 1000));
  // Set even when empty: the empty string tells libcurl to use no proxy, where leaving the option
  // out would let it read the process's own variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
  if (!proxy.noProxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || request.body) {
    // POSTFIELDS already makes the request a POST; other methods replace the verb. It does not
    // copy the body, and the explicit size lets the body hold zero bytes or be empty.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }

  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // The buffer is a local array, while the handle lives on until the caller cleans it up.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // On success this is libcurl's "no error" text, so callers must judge by the code, not by
  // whether the text is empty.
  out.error = *error ? error : curl_easy_strerror(out.code);
  curl_slist_free_all(headerList);
  return out;
}

struct Streaming {
  CURL* curl = nullptr;
  const CurlHTTP::BodyPart* onBody = nullptr;
  bool stopped = false;
};

std::size_t handOn(char* data, std::size_t size, std::size_t count, void* user) {
  auto* streaming = static_cast<Streaming*>(user);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(streaming->curl, CURLINFO_RESPONSE_CODE, &status);
  // Claiming the bytes as handled drops them and lets the transfer finish normally, so the caller
  // still gets the status.
  if (status < 200 || status > 299) return bytes;  // not the body asked for
  curl_off_t length = -1;
  std::optional<std::uint64_t> total;
  if (curl_easy_getinfo(streaming->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    total = static_cast<std::uint64_t>(length);
  if (!(*streaming->onBody)(std::string_view(data, bytes), total)) {
    streaming->stopped = true;
    return 0;  // makes libcurl stop with a write error
  }
  return bytes;
}

}  // namespace

std::optional<CurlHTTP::Answer> CurlHTTP::perform(const Request& request, const Target& target,
                                                  const Settings& settings) {
  Collected collected;
  CURL* curl = nullptr;
  const Transferred done = transfer(request, target, settings, collect, &collected, &curl);
  if (curl) curl_easy_cleanup(curl);
  // An HTTP error status is no failure here: a 404 comes back as an Answer with its body.
  if (done.code != CURLE_OK || collected.tooLarge) return std::nullopt;
  return Answer{static_cast<int>(done.status), std::move(collected.body)};
}

CurlHTTP::Streamed CurlHTTP::stream(const Request& request, const Target& target,
                                    const Settings& settings, const BodyPart& onBody) {
  Streaming streaming{.onBody = &onBody};
  // transfer() stores the handle before the transfer starts: the callback reads it there.
  const Transferred done = transfer(request, target, settings, handOn, &streaming, &streaming.curl);
  if (streaming.curl) curl_easy_cleanup(streaming.curl);
  Streamed out;
  out.status = static_cast<int>(done.status);
  // Tested first because stopping also makes libcurl report a write error, whose text would hide
  // the real reason.
  if (streaming.stopped)
    out.failure = "stopped";
  else if (done.code != CURLE_OK)
    out.failure = done.error;
  return out;
}

}  // namespace varnel::http
