/*
 * Checks the URL, header, time-out and proxy rules as plain functions, then real transfers against
 * servers on loopback. CurlPeerTest starts an HTTP server for each test, and its handler picks the
 * answer by path, so a test chooses a behaviour by the URL it asks for. The redirect test adds a
 * second server to see what reaches another host, and the HTTPS test starts a Python peer with a
 * fresh certificate. Transfers expected to succeed get generous time-outs, so that a loaded
 * machine does not fail them.
 */
#include "http/client/curl_http.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/testing/eventually.h"
#include "base/testing/peer_process.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using test_support::kPatienceSeconds;
// The largest value timeoutMilliseconds lets through; a higher one would be cut back to 600
// seconds.
constexpr double kSlowTransferSeconds = 600;

TEST(CurlHTTP, Targets) {
  struct Case {
    std::optional<std::string> url;
    std::optional<CurlHTTP::Target> target;
  };
  // Covers the default ports 443 and 80, a scheme in capitals, a query kept with its path and
  // escapes left encoded. Ports 0 and 70000 lie just outside and well outside the accepted range.
  const Case cases[] = {
      {"https://example.com", CurlHTTP::Target{true, "example.com", 443, "/"}},
      {"http://example.com/a%20b?x=1", CurlHTTP::Target{false, "example.com", 80, "/a%20b?x=1"}},
      {"HTTPS://example.com:8443/p", CurlHTTP::Target{true, "example.com", 8443, "/p"}},
      {"https://example.com:0/", std::nullopt},
      {"https://example.com:70000/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"not a url", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    EXPECT_EQ(CurlHTTP::Target::from(c.url), c.target);
  }
}

TEST(CurlHTTP, HeaderLinesAndTimeouts) {
  EXPECT_EQ(CurlHTTP::headerLines(std::nullopt), "");
  // "Host" and "content-length" differ in case to show that the match ignores it. The three values
  // with breaks cover a one-byte, a three-byte and a two-byte form (0A, E2 80 A8, C2 85). X-A
  // comes out before X-B because the map sorts by name.
  EXPECT_EQ(CurlHTTP::headerLines(std::map<std::string, std::string>{
                {"Host", "evil"}, {"content-length", "9"}, {"X-B", "2"}, {"X-A", "1"},
                {"X-Split", "a\nb"}, {"X-Sep", "a\u2028b"}, {"X-Nel", "a\u0085b"}}),
            "X-A: 1\r\nX-B: 2\r\n");
  // 0.5 is raised to the minimum, 1 sits on it, 5 is simply multiplied, and 3600 is cut to the
  // maximum.
  const std::pair<double, long> timeouts[] = {{0.5, 1000}, {1, 1000}, {5, 5000}, {3600, 600000}};
  for (const auto& [seconds, ms] : timeouts) EXPECT_EQ(CurlHTTP::timeoutMilliseconds(seconds), ms);
}

TEST(CurlHTTP, ProxiesFromTheEnvironment) {
  const CurlHTTP::Target secure{true, "h", 443, "/"};
  const CurlHTTP::Target plain{false, "h", 80, "/"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    CurlHTTP::Target target;
    CurlHTTP::Proxy proxy;
  };
  // The second row sets both spellings to different proxies, so it shows that the lower-case one
  // wins. The last row finds the proxy in upper case and the bypass list in lower case, as the two
  // are looked up separately.
  const Case cases[] = {
      {"none", {}, secure, {}},
      {"https_proxy", {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://q:2"}}, secure, {"http://p:1", ""}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://q:2"}}, secure, {"http://q:2", ""}},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, plain, {"http://p:1", ""}},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "http://evil:1"}}, plain, {}},
      {"all_proxy fallback", {{"ALL_PROXY", "socks5://s:3"}, {"no_proxy", "localhost"}}, secure,
       {"socks5://s:3", "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurlHTTP::proxyFor(c.target, c.environment), c.proxy);
  }
}

// Our own server as the far end (plain HTTP on loopback).
class CurlPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this, so the server must not outlive the fixture; the unique_ptr member
    // sees to that.
    server = std::make_unique<HTTPServer>(HTTPServer::Options{}, [this](std::shared_ptr<HTTPConnection> connection,
                                                                        HTTPServer::Request request) {
      if (request.path == "/echo") {
        // The echo puts method, body and headers into one string, each header as "|name=value", so
        // tests can search for exactly what arrived. Status 201 differs from the other routes'
        // 200, which shows that the status is passed on.
        std::string seen = request.method + " " + request.body;
        for (const auto& [name, value] : request.headers) seen += "|" + name + "=" + value;
        connection->respond(HTTPServer::Response::text(seen, 201));
      } else if (request.path == "/size") {
        connection->respond(HTTPServer::Response::text(std::string(std::stoul(request.query["n"]), 'x'), 200));
      } else if (request.path == "/redirect") {
        HTTPServer::Response response = HTTPServer::Response::text("", 302);
        response.headers["Location"] = "/final";
        connection->respond(response);
      } else if (request.path == "/elsewhere") {
        HTTPServer::Response response = HTTPServer::Response::text("moved", 307);
        response.headers["Location"] = request.query["to"];
        connection->respond(response);
      } else if (request.path == "/final" || request.path == "/plain") {
        connection->respond(HTTPServer::Response::text("final " + request.headers["host"], 200));
      } else {
        // Paths without a route of their own end here. The proxy test relies on it: the Host
        // header then names the target the client wanted, not this server.
        connection->respond(HTTPServer::Response::text("via proxy to " + request.headers["host"], 200));
      }
    });
    // The port is known only after the start, so url() must not be called before this.
    port = server->start().value();
  }
  // Nothing can mean a refused URL or a failed transfer, and a test that expects nothing cannot
  // tell the two apart.
  std::optional<CurlHTTP::Answer> perform(CurlHTTP::Request request, CurlHTTP::Settings settings = {}) {
    auto target = CurlHTTP::Target::from(request.url);
    if (!target) return std::nullopt;
    return CurlHTTP::perform(request, *target, settings);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::unique_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(CurlPeerTest, SendsMethodBodyAndHeaders) {
  auto answer = perform({.url = url("/echo"), .method = "PUT", .headers = {{"X-Keep", "1"}, {"X-Drop", "a\rb"}},
                         .body = "payload", .timeout = kPatienceSeconds});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(answer->body.starts_with("PUT payload|")) << answer->body;
  // The server hands header names over in lower case, hence "x-keep" for the "X-Keep" that was
  // sent.
  EXPECT_NE(answer->body.find("|x-keep=1"), std::string::npos);
  EXPECT_EQ(answer->body.find("x-drop"), std::string::npos);
  EXPECT_NE(answer->body.find("|user-agent=Varnel Code node/1.30.0"), std::string::npos);
  // The bare "Expect:" entry in transfer() takes the header out. The search covers the whole echo,
  // so the request's own body and headers must not contain the word.
  EXPECT_EQ(answer->body.find("expect"), std::string::npos);

  // A POST without a body must still announce a length of 0. It takes the same branch as a request
  // with a body, using an empty string.
  auto empty = perform({.url = url("/echo"), .method = "POST", .timeout = kPatienceSeconds});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->body.find("|content-length=0"), std::string::npos);
}

TEST_F(CurlPeerTest, BodyCap) {
  // The time limit only has to be long enough for 16 MiB on a slow, loaded machine under a
  // sanitizer; the cap, not the clock, must end the second transfer.
  auto exact = perform({.url = url("/size?n=16777216"), .timeout = kSlowTransferSeconds});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 16777216u);
  EXPECT_FALSE(perform({.url = url("/size?n=16777217"), .timeout = kSlowTransferSeconds}));
}

// A stream has no cap: the parts add up to the whole body with the announced length; only a
// 2xx body is handed on; the receiver can stop it.
TEST_F(CurlPeerTest, StreamsABodyPastTheCapInParts) {
  // 84 bytes past the limit of perform, so a cap applied here by mistake would show in the count.
  auto target = CurlHTTP::Target::from(url("/size?n=16777300"));
  ASSERT_TRUE(target);
  std::uint64_t received = 0;
  std::size_t parts = 0;
  std::optional<std::uint64_t> announced;
  auto got = CurlHTTP::stream({.url = url("/size?n=16777300"), .timeout = kSlowTransferSeconds}, *target, {},
                              [&](std::string_view part, std::optional<std::uint64_t> total) {
                                received += part.size();
                                ++parts;
                                announced = total;
                                // Also checks the content: a byte other than 'x' stops the
                                // transfer, and the failure expected to be empty would then read
                                // "stopped".
                                return part.find_first_not_of('x') == std::string_view::npos;
                              });
  EXPECT_EQ(got.failure, std::nullopt);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(received, 16777300u);
  // libcurl hands the body to its callback in limited pieces, so one this large cannot arrive in a
  // single call.
  EXPECT_GT(parts, 1u);
  EXPECT_EQ(announced, 16777300u);

  // The 307 carries the body "moved", so a callback that ignored the status would set handed. The
  // assignment in the lambda also returns true, which keeps the receiver from stopping the
  // transfer.
  CurlHTTP::Request refused{.url = url("/elsewhere?to=/x"), .timeout = kPatienceSeconds,
                            .redirects = CurlHTTP::Redirects::Refuse};
  bool handed = false;
  auto redirect = CurlHTTP::stream(refused, *CurlHTTP::Target::from(refused.url), {},
                                   [&](std::string_view, std::optional<std::uint64_t>) { return handed = true; });
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.failure, std::nullopt);
  EXPECT_FALSE(handed);

  // The receiver refuses the first part. The failure must name the stop and not libcurl's write
  // error.
  auto stopped = CurlHTTP::stream({.url = url("/size?n=100000"), .timeout = kPatienceSeconds},
                                  *CurlHTTP::Target::from(url("/size?n=100000")), {},
                                  [](std::string_view, std::optional<std::uint64_t>) { return false; });
  EXPECT_EQ(stopped.failure, "stopped");
}

TEST_F(CurlPeerTest, FollowsPlainRedirects) {
  auto answer = perform({.url = url("/redirect"), .timeout = kPatienceSeconds});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The Location was the relative "/final", so the second request has to go to the same host and
  // port.
  EXPECT_EQ(answer->body, "final 127.0.0.1:" + std::to_string(port));
}

// A 307 keeps method, headers and body: followed, a key or token would go to the host it
// names. Refused, that host sees nothing and the caller gets the 307 itself.
TEST_F(CurlPeerTest, RefusedRedirectsReachNoOtherHost) {
  // Declared before the server whose handler refers to them, so they are destroyed after it. The
  // count is atomic and the key has a mutex because the handler may run on another thread than the
  // test.
  std::atomic<int> seen{0};
  std::string seenKey;
  std::mutex seenMutex;
  HTTPServer other(HTTPServer::Options{}, [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    {
      const std::lock_guard lock(seenMutex);
      seenKey = request.headers["apikey"];
    }
    ++seen;
    connection->respond(HTTPServer::Response::text("other", 200));
  });
  const std::uint16_t otherPort = other.start().value();
  const std::string elsewhere = url("/elsewhere?to=http://127.0.0.1:" + std::to_string(otherPort) + "/take");
  const CurlHTTP::Request refused{.url = elsewhere, .method = "POST", .headers = {{"apikey", "k-1"}},
                                  .body = "{\"refresh_token\":\"r\"}", .timeout = kPatienceSeconds,
                                  .redirects = CurlHTTP::Redirects::Refuse};
  auto answer = perform(refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(answer->body, "moved");
  // Must be checked before the followed request below, since the count runs on through both.
  EXPECT_EQ(seen.load(), 0);

  // A copy that differs in the redirect rule alone, so the rule must be what makes the other host
  // see the request.
  CurlHTTP::Request followed = refused;
  followed.redirects = CurlHTTP::Redirects::Follow;
  answer = perform(followed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "other");
  EXPECT_EQ(seen.load(), 1);
  const std::lock_guard lock(seenMutex);
  EXPECT_EQ(seenKey, "k-1") << "the followed 307 carries the key: the reason to refuse it";
}

TEST_F(CurlPeerTest, ProxyFromTheGivenEnvironment) {
  // Nothing listens on the target's port: only the proxy can answer.
  const std::string target = "http://127.0.0.1:9/x";
  CurlHTTP::Settings settings;
  settings.environment = {{"http_proxy", "http://127.0.0.1:" + std::to_string(port)}};
  auto answer = perform({.url = target, .timeout = kPatienceSeconds}, settings);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "via proxy to 127.0.0.1:9");
  // With the bypass the request goes straight to the closed port and fails. The short time-out
  // limits the wait should the connection hang instead of being refused.
  settings.environment["no_proxy"] = "127.0.0.1";
  EXPECT_FALSE(perform({.url = target, .timeout = 2}, settings));
}

// HTTPS with a certificate made for the test, served by Python's ssl module.
TEST_F(CurlPeerTest, HttpsRedirectsNeverDropToPlainHttp) {
  const test_support::TempFolder temporary("varnel-https");
  const std::filesystem::path& folder = temporary.path();
  const std::string cert = (folder / "cert.pem").string();
  const std::string key = (folder / "key.pem").string();
  // The -nodes option leaves the key without a passphrase, so the peer can load it unattended. The
  // subjectAltName must hold the IP, because the client connects by IP and checks the certificate
  // against it.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                           " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string command = std::string("python3 ") + VARNEL_HTTP_TESTDATA + "/https_redirect_server.py " + cert +
                              " " + key + " " + std::to_string(port);
  test_support::PeerProcess peer(command);
  // The peer's first line is its port, needed before a URL can be built. Reading it also makes the
  // test wait until the peer has got that far.
  const auto line = peer.readLine();
  ASSERT_TRUE(line);
  const std::string base = "https://127.0.0.1:" + *line;

  CurlHTTP::Settings trusting;
  // The certificate signs itself, so naming it as the CA file is enough to make it verify.
  trusting.caFile = cert;
  auto followed = perform({.url = base + "/to-secure", .timeout = kPatienceSeconds}, trusting);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "secure final");
  // The same server and trust as the successful request above, so the refused step down to plain
  // http is what makes this one fail.
  EXPECT_FALSE(perform({.url = base + "/to-plain", .timeout = kPatienceSeconds}, trusting));
  // Without trusting the test's certificate nothing is fetched.
  EXPECT_FALSE(perform({.url = base + "/final", .timeout = kPatienceSeconds}));

  // The request must come before the wait, as it is what asks the peer to end. Its answer does not
  // matter and is ignored.
  perform({.url = base + "/quit", .timeout = kPatienceSeconds}, trusting);
  peer.wait();
}

}  // namespace
}  // namespace varnel::http
