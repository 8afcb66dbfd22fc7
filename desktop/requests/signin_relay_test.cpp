/*
 * Checks the sign-in relay in two ways: table-driven cases call the pure functions on literal
 * text, and one test runs the blocking relay on its own thread over real loopback sockets. The
 * request builder feeds both, so a buffer judged in memory has the same form as bytes sent to the
 * listener. In the threaded test one mutex guards what the relay threads report, and a condition
 * variable tells the test thread when a relay has returned. The inbox is checked last, on a single
 * thread.
 */
#include "desktop/requests/signin_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

// The table pins which pairs carry a sign-in: account needs local=1 beside it, while web or invite
// is enough alone. Keys are case-sensitive, an unknown pair is dropped without refusing the rest,
// and kept values stay percent-encoded. The last two rows sit on the size limit: "web=1&reason="
// is 13 bytes, so 8192 - 13 fillers make exactly 8192 bytes and pass, and one more is refused.
TEST(SignInRelay, AcceptanceRule) {
  struct Case {
    std::string body;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"#account=abc&local=1", "account=abc&local=1"},
      {"  ##account=abc&local=1\r\n", "account=abc&local=1"},
      {"account=abc&local=true", std::nullopt},
      {"local=1", std::nullopt},
      {"web=1", "web=1"},
      {"invite=x", "invite=x"},
      {"invite=x&foo=<>", "invite=x"},
      {"account=a b&local=1", std::nullopt},
      {"account=&local=1", std::nullopt},
      {"account=a=b&local=1", std::nullopt},
      {"account&local=1", std::nullopt},
      {"&&web=1&", "web=1"},
      {"reason=x&web=1&session=y", "reason=x&web=1&session=y"},
      {"web=%2Fa+b-c.d_e~", "web=%2Fa+b-c.d_e~"},
      {"Web=1", std::nullopt},
      {"", std::nullopt},
      {"###", std::nullopt},
      {"web=1&reason=" + std::string(8192 - 13, 'r'),
       "web=1&reason=" + std::string(8192 - 13, 'r')},
      {"web=1&reason=" + std::string(8192 - 12, 'r'), std::nullopt},
  };
  // The message is cut to 40 characters so that a failing 8 KB body does not flood the log.
  for (const Case& c : cases) EXPECT_EQ(acceptedSignIn(c.body), c.result) << c.body.substr(0, 40);
}

TEST(SignInRelay, ConnectLinks) {
  struct Case {
    const char* link;
    bool connect;
  };
  const Case cases[] = {
      {"https://account.varnel.dev/connect", true},
      {"https://account.varnel.dev:8443/connect//?a=1#x", true},
      {"http://account.varnel.dev/connect", false},
      {"https://other.varnel.dev/connect", false},
      {"https://account.varnel.dev/connect/more", false},
      {"https://account.varnel.dev/", false},
  };
  // The parse result is dereferenced unchecked, so a link added to the table must be one that
  // parseUrl accepts.
  for (const Case& c : cases) EXPECT_EQ(isConnectLink(*parseUrl(c.link)), c.connect) << c.link;
  // The old return pair goes, the new one lands after b and before the fragment, and the plus in
  // x+y survives the decoding and re-encoding of the query.
  EXPECT_EQ(connectLinkWithReturn("https://h/connect?a=1&return=old&b=x+y#frag",
                                  "http://127.0.0.1:5/signin/n/"),
            "https://h/connect?a=1&b=x+y&return=http%3A%2F%2F127.0.0.1%3A5%2Fsignin%2Fn%2F#frag");
  EXPECT_EQ(connectLinkWithReturn("https://h/connect", "r"), "https://h/connect?return=r");
}

// An empty lengthHeader means a correct Content-Length computed from the body. Any other text is
// inserted as it stands, so it must bring its own line end; this is how cases declare a wrong or
// malformed length.
std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view lengthHeader = "") {
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  head += lengthHeader.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                               : std::string(lengthHeader);
  return head + "\r\n" + std::string(body);
}

TEST(SignInRelay, Answers) {
  const std::string page = "/signin/0123456789abcdef0123456789abcdef/";
  struct Case {
    const char* what;
    std::string buffer;
    bool ended;
    std::string status;  // "" : needs more
    bool accepted;
  };
  // Length cases differ in what they wait for: 9 declared with 5 bytes present needs more, 16385
  // is refused before any body arrives, and letters count as 0, so the post is judged as empty
  // instead of waiting.
  const Case cases[] = {
      {"the page", request("GET", page, ""), false, "200 OK", false},
      {"an accepted post", request("POST", page + "done", "#web=1"), false, "200 OK", true},
      {"a refused post", request("POST", page + "done", "local=1"), false, "400 Bad Request",
       false},
      {"get without the slash", request("GET", page.substr(0, page.size() - 1), ""), false,
       "404 Not Found", false},
      {"get with a query", request("GET", page + "?a", ""), false, "404 Not Found", false},
      {"lower-case method", request("get", page, ""), false, "404 Not Found", false},
      {"post on the page", request("POST", page, "web=1"), false, "404 Not Found", false},
      {"a length in letters is 0",
       request("POST", page + "done", "web=1", "Content-Length: five\r\n"), false,
       "400 Bad Request", false},
      {"length 16385", request("POST", page + "done", "", "content-length:  16385 \r\n"), false,
       "400 Bad Request", false},
      {"a head alone", "GET " + page + " HTTP/1.1\r\n", false, "", false},
      {"the peer ended early", "GET " + page + " HTTP/1.1\r\n", true, "400 Bad Request", false},
      {"the body to come", request("POST", page + "done", "web=1", "Content-Length: 9\r\n"), false,
       "", false},
      {"one word", "GET\r\n\r\n", false, "400 Bad Request", false},
      {"too much", request("POST", page + "done", std::string(16400, 'a')), false,
       "400 Bad Request", false},
      {"a body that is not UTF-8", request("POST", page + "done", "web=\xff"), false,
       "400 Bad Request", false},
  };
  for (const Case& c : cases) {
    RelayAnswer answer = relayAnswer(c.buffer, page, false, c.ended);
    EXPECT_EQ(answer.needMore, c.status.empty()) << c.what;
    if (!c.status.empty()) {
      // "HTTP/1.1 " is 9 characters, so for "200 OK" the first 15 characters are compared and the
      // headers are left out.
      EXPECT_EQ(answer.response.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << c.what;
    }
    EXPECT_EQ(answer.accepted.has_value(), c.accepted) << c.what;
  }
  // Compares the whole response byte for byte, so changing a header, its order or the body text (9
  // bytes, as Content-Length says) fails here.
  EXPECT_EQ(relayAnswer(request("GET", "/x", ""), page, true, false).response,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; "
            "script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'\r\n"
            "Connection: close\r\n\r\nNot found");
  const std::string korean = relayPage(false);
  EXPECT_NE(korean.find("<html lang=\"ko\">"), std::string::npos);
  EXPECT_NE(korean.find(R"({"lang":"ko","title":"Varnel Code 로그인","finishing")"),
            std::string::npos);
  // The page may hold no percent sign at all, so even a percentage in its styles would fail this.
  EXPECT_EQ(korean.find('%'), std::string::npos);
}

// Sends one request on a new connection and reads until the peer closes, so it relies on the relay
// closing after its answer. A failed connect gives an empty string.
std::string roundTrip(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// Cuts the fixed prefix and lets stoi stop at the slash: "40123/signin/..." gives 40123.
std::uint16_t portOf(const SignInAttempt& attempt) {
  return static_cast<std::uint16_t>(
      std::stoi(attempt.returnAddress.substr(std::string("http://127.0.0.1:").size())));
}

// Real sockets: a refused post leaves the relay waiting, an accepted one ends it with the
// result; a newer attempt ends an older one.
TEST(SignInRelay, ServesUntilAcceptedOrSuperseded) {
  std::atomic<std::uint64_t> generation{0};
  auto first = openSignInAttempt(generation);
  ASSERT_TRUE(first.isOk());
  // "/signin/" is 8 characters, the nonce 32 and the closing slash 1.
  EXPECT_EQ(first.value().pagePath.size(), 41u);
  // Port and path are copied out now because the attempt is moved into the relay's thread below.
  const std::uint16_t port = portOf(first.value());
  const std::string page = first.value().pagePath;
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> result;
  bool ended = false;
  std::thread relay([&, attempt = std::move(first.value())]() mutable {
    runSignInRelay(
        std::move(attempt), generation, [] { return true; },
        [&](std::string text) {
          std::lock_guard hold(lock);
          result = std::move(text);
        });
    // Set after the relay has returned, so whoever sees ended also sees the result stored before
    // it.
    std::lock_guard hold(lock);
    ended = true;
    changed.notify_all();
  });
  EXPECT_NE(roundTrip(port, request("GET", page, "")).find("Finishing sign-in…"),
            std::string::npos);
  EXPECT_NE(roundTrip(port, request("POST", page + "done", "local=1")).find("don't match"),
            std::string::npos);
  EXPECT_EQ(roundTrip(port, request("POST", page + "done", "#account=abc&local=1")).substr(0, 15),
            "HTTP/1.1 200 OK");
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return ended; }));
    EXPECT_EQ(result, "account=abc&local=1");
  }
  relay.join();
  // The join comes first: once the relay is gone the connect is refused, which reads as an empty
  // answer.
  EXPECT_EQ(roundTrip(port, request("GET", page, "")), "");  // the listener is closed

  auto second = openSignInAttempt(generation);
  // Opening the third attempt moves the generation on before the second's relay starts, so that
  // relay has to end with no connection made to it.
  auto third = openSignInAttempt(generation);
  ASSERT_TRUE(second.isOk() && third.isOk());
  bool secondEnded = false;
  std::thread older([&, attempt = std::move(second.value())]() mutable {
    runSignInRelay(
        std::move(attempt), generation, [] { return false; }, [](std::string) {});
    std::lock_guard hold(lock);
    secondEnded = true;
    changed.notify_all();
  });
  std::unique_lock hold(lock);
  EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return secondEnded; }));
  // The older thread needs this lock to report its end; joining while holding it could deadlock
  // after a timed-out wait.
  hold.unlock();
  older.join();
}

TEST(SignInInbox, ANewerResultReplacesAndTakingIsOnce) {
  SignInInbox inbox;
  EXPECT_EQ(inbox.peek(), std::nullopt);
  inbox.put("web=1");
  inbox.put("web=2");
  // Peeking leaves the text in place, as the later peek at the same value shows; taken is what
  // removes it.
  EXPECT_EQ(inbox.peek(), "web=2");
  inbox.taken("web=1");  // an older delivery does not take the newer result
  EXPECT_EQ(inbox.peek(), "web=2");
  inbox.taken("web=2");
  EXPECT_EQ(inbox.peek(), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
