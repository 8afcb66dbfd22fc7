// Test support, for test programs only: the hosted service's loopback stand-in
// (tests/hosted/hosted_standin.py) started for one test, and its control API. Header-only.
//
//   test_support::HostedStandin service;                  // http://127.0.0.1:<port>
//   auto session = service.control("session", R"({"email":"me@example.com"})");
//   service.script("/api/app/connect", 503, "");          // the next connect answers 503
//   service.log();                                        // what the stand-in was asked
//
// The stand-in ends with this object (SIGTERM, then waited for), also when an assertion
// leaves the test early. With `tls` (certificate and key files) it serves HTTPS and the
// control calls trust `tls.ca`.
//
// Thread safety: a plain value; make, use and end it on one thread (the stand-in itself
// answers any number of clients at once).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/testing/peer_process.h"
#include "http/client/curl_http.h"

namespace varnel::test_support {

class HostedStandin {
 public:
  static constexpr std::string_view kKey = "standin-publishable-key";

  struct Tls {
    std::string cert, key, ca;
  };
  // One request as the stand-in logged it (no values of headers or bodies: no secrets).
  struct Logged {
    std::string method, path;
    std::map<std::string, std::string> query;
    std::vector<std::string> headers;                  // lower case, sorted
    std::optional<std::vector<std::string>> bodyKeys;  // sorted; none: no JSON object
    bool hasBody = false;
  };

  explicit HostedStandin(std::vector<std::string> arguments = {},
                         std::optional<Tls> tls = std::nullopt)
      : tls_(std::move(tls)), process_(command(arguments, tls_)) {
    if (const auto line = process_.readLine())
      port_ = static_cast<std::uint16_t>(std::atoi(line->c_str()));
  }

  static std::string program() {
    return std::string(VARNEL_SOURCE_DIR) + "/tests/hosted/hosted_standin.py";
  }

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or https with `tls`.
  std::string origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // POST /_standin/<name> with a JSON body; the answer's JSON (null when it does not read).
  base::WireJSON control(std::string_view name, const std::string& body = "{}") const {
    return exchange("POST", name, body);
  }
  std::string text(std::string_view name, const std::string& body, std::string_view member) const {
    const base::WireJSON answer = control(name, body);
    const std::string* found = answer[member] ? answer[member]->stringValue() : nullptr;
    return found ? *found : std::string();
  }
  // The next answers of `path` (every one when `times` is none).
  void script(std::string_view path, int status, const std::string& body,
              std::optional<int> times = 1, std::map<std::string, std::string> headers = {}) const {
    base::WireJSON request = base::WireJSON::object();
    request.set("path", base::WireJSON::string(std::string(path)));
    request.set("status", base::WireJSON::integer(status));
    request.set("body", base::WireJSON::string(body));
    if (times) request.set("times", base::WireJSON::integer(*times));
    base::WireJSON named = base::WireJSON::object();
    for (const auto& [name, value] : headers) named.set(name, base::WireJSON::string(value));
    request.set("headers", named);
    control("script", base::writeJson(request).value());
  }
  // The next answer of `path` holds the request unanswered ("noAnswer") or drops it ("drop").
  void withhold(std::string_view path, std::string_view how) const {
    control("script", R"({"path":")" + std::string(path) + R"(",")" + std::string(how) +
                          R"(":true,"times":1})");
  }

  std::vector<Logged> log() const {
    std::vector<Logged> out;
    const base::WireJSON answer = exchange("GET", "log", std::nullopt);
    if (!answer.arrayValue()) return out;
    for (const base::WireJSON& entry : *answer.arrayValue()) {
      Logged logged;
      logged.method = textOf(entry, "method");
      logged.path = textOf(entry, "path");
      if (const base::WireJSON* query = entry["query"]; query && query->objectValue()) {
        for (const auto& member : *query->objectValue()) {
          logged.query[member.key] = member.value.stringValue() ? *member.value.stringValue() : "";
        }
      }
      logged.headers = textsOf(entry["headers"]);
      if (const base::WireJSON* keys = entry["bodyKeys"]; keys && keys->arrayValue())
        logged.bodyKeys = textsOf(keys);
      logged.hasBody = entry["hasBody"] && entry["hasBody"]->boolValue().value_or(false);
      out.push_back(std::move(logged));
    }
    return out;
  }
  // How often a path was served ("refreshes", "verifies", "logouts", "connects", "handoffs").
  std::int64_t count(std::string_view name) const {
    const base::WireJSON answer = exchange("GET", "stats", std::nullopt);
    const base::WireJSON* value = answer[name];
    return value && value->integerValue() ? *value->integerValue() : 0;
  }

 private:
  static std::string command(const std::vector<std::string>& arguments,
                             const std::optional<Tls>& tls) {
    std::string line = "python3 " + program();
    for (const std::string& argument : arguments) line += " '" + argument + "'";
    if (tls) line += " --tls-cert '" + tls->cert + "' --tls-key '" + tls->key + "'";
    return line;
  }
  static std::string textOf(const base::WireJSON& entry, std::string_view key) {
    const base::WireJSON* value = entry[key];
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }
  static std::vector<std::string> textsOf(const base::WireJSON* array) {
    std::vector<std::string> out;
    if (!array || !array->arrayValue()) return out;
    for (const base::WireJSON& item : *array->arrayValue()) {
      if (item.stringValue()) out.push_back(*item.stringValue());
    }
    return out;
  }
  base::WireJSON exchange(std::string_view method, std::string_view name,
                          std::optional<std::string> body) const {
    const std::string url = origin() + "/_standin/" + std::string(name);
    const auto target = http::CurlHTTP::Target::from(url);
    if (!target || !started()) return {};
    http::CurlHTTP::Settings settings;  // no proxies: the stand-in is on loopback
    if (tls_) settings.caFile = tls_->ca;
    const auto answer = http::CurlHTTP::perform({.url = url,
                                                 .method = std::string(method),
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .body = std::move(body),
                                                 .timeout = kPatienceSeconds},
                                                *target, settings);
    if (!answer) return {};
    auto parsed = base::WireJSON::parse(answer->body);
    return parsed.isError() ? base::WireJSON() : std::move(parsed).value();
  }

  std::optional<Tls> tls_;
  PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace varnel::test_support
