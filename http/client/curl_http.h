#pragma once
// CurlHTTP: the client for calls to hosted services over HTTPS (or HTTP), on libcurl. One
// request (URL, method, headers, body, time-out) → one response (status and body) or
// nothing; failures are not classified.
//
//   auto target = CurlHTTP::Target::from("https://api.example.com/v1/x?y=1");
//   if (!target) return std::nullopt;
//   auto answer = CurlHTTP::perform(request, *target, {.environment = environment});
//
// Rules: the time-out (seconds, at most 600, at least 1) bounds the connect and every stall
// of the transfer; bodies over 16 MiB give nothing; "Host", "Content-Length" and headers
// holding a line break are never sent. Redirects are followed (at most 10) but never from
// https to plain http, unless the request refuses them (`Redirects::Refuse`): then the
// redirect answer itself comes back, and no header or body of the request ever reaches the
// host it names (calls that carry keys or tokens refuse them). Proxies come from the environment handed in (https_proxy /
// HTTPS_PROXY for https, http_proxy for http, then all_proxy / ALL_PROXY; no_proxy /
// NO_PROXY), never from the process's variables behind the caller's back. Certificates are
// verified.
//
//   auto got = CurlHTTP::stream(request, *target, settings,
//                               [&](std::string_view part, auto total) { return save(part); });
//
// Thread safety: stateless; perform and stream block their thread and may run on many threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::http {

class CurlHTTP {
 public:
  struct Target {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string path;  // percent-encoded path ("/" when empty), "?" and the query
    bool operator==(const Target&) const = default;

    // Nothing for another scheme, no host, or a port outside 1-65535.
    static std::optional<Target> from(const std::optional<std::string>& url);
  };

  enum class Redirects { Follow, Refuse };

  struct Request {
    std::string url;
    std::optional<std::string> method;  // GET when absent
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    double timeout = 60;
    Redirects redirects = Redirects::Follow;
  };

  struct Answer {
    int status = 0;
    std::string body;
    bool operator==(const Answer&) const = default;
  };

  struct Proxy {
    std::string url;      // empty: no proxy
    std::string noProxy;  // hosts that bypass it, as the environment lists them
    bool operator==(const Proxy&) const = default;
  };

  struct Settings {
    std::map<std::string, std::string> environment;
    std::string userAgent = "Varnel Code node/1.30.0";
    std::optional<std::string> caFile;  // the system's trust store when absent
  };

  static constexpr std::size_t kMaxBodyBytes = 16777216;

  // The header block: host, content-length and line-break holders left out, sorted by name,
  // each "name: value" CR LF.
  static std::string headerLines(const std::optional<std::map<std::string, std::string>>& headers);
  // The time-out in milliseconds: seconds × 1000, at least 1000, at most 600000.
  static long timeoutMilliseconds(double seconds);
  static Proxy proxyFor(const Target& target, const std::map<std::string, std::string>& environment);
  // Blocks until done; nothing on any failure.
  static std::optional<Answer> perform(const Request& request, const Target& target, const Settings& settings);

  // `perform` for an answer too large to hold (a download): the body of a 2xx answer goes to
  // `onBody` in the parts it arrives in, with the length the server announced when it did
  // (false stops the transfer); another status's body is dropped. No size limit. The status,
  // or on a failure libcurl's own text (or "stopped" when `onBody` stopped it).
  using BodyPart = std::function<bool(std::string_view part, std::optional<std::uint64_t> total)>;
  struct Streamed {
    int status = 0;
    std::optional<std::string> failure;
  };
  static Streamed stream(const Request& request, const Target& target, const Settings& settings,
                         const BodyPart& onBody);
};

}  // namespace varnel::http
