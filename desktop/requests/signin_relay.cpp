#include "desktop/requests/signin_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/json/json_writer.h"
#include "base/text/utf8.h"
#include "base/uuid.h"

namespace varnel::desktop {
namespace {

constexpr std::size_t kMaxRequestBytes = 16384;
constexpr std::size_t kMaxSignInBytes = 8192;

std::string formEncoded(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmedAscii(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool validValue(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (!(std::isalnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_' || c == '~'))
      return false;
  return true;
}

// The content length of a head: 0 when there is none or it is not a plain number.
std::size_t contentLengthOf(std::string_view head) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trimmedAscii(line.substr(0, colon)));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") {
        std::string_view value = trimmedAscii(line.substr(colon + 1));
        if (!value.empty() && value.front() == '+') value.remove_prefix(1);
        if (value.empty()) return 0;
        std::size_t length = 0;
        auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || next != value.data() + value.size()) return 0;
        return length;
      }
    }
    start = end;
  }
  return 0;
}

struct RelayTexts {
  const char* key;
  const char* korean;
  const char* english;
};

constexpr RelayTexts kPageTexts[] = {
    {"lang", "ko", "en"},
    {"title", "Varnel Code 로그인", "Varnel Code sign-in"},
    {"finishing", "로그인을 마치는 중이에요…", "Finishing sign-in…"},
    {"handing", "Varnel Code에 로그인 정보를 넘기고 있어요.",
     "Passing your sign-in to Varnel Code."},
    {"missing", "로그인 정보를 받지 못했어요", "Didn't receive the sign-in details"},
    {"retry_in_app", "Varnel Code 창에서 다시 시도해 주세요.",
     "Please try again from the Varnel Code window."},
    {"done", "로그인했어요", "You're signed in"},
    {"close_tab", "이 탭을 닫고 Varnel Code로 돌아가세요.",
     "Close this tab and go back to Varnel Code."},
    {"failed", "로그인을 마치지 못했어요", "Couldn't finish signing in"},
    {"no_answer", "Varnel Code가 답하지 않아요", "Varnel Code isn't responding"},
    {"no_answer_detail", "Varnel Code 창에서 다시 시도해 주세요. 로그인 시도는 15분 동안 기다려요.",
     "Please try again from the Varnel Code window. A sign-in attempt stays open for 15 minutes."},
};

std::string pageText(std::string_view key, bool english) {
  for (const RelayTexts& text : kPageTexts)
    if (key == text.key) return english ? text.english : text.korean;
  return "";
}

constexpr std::string_view kPageTemplate = R"(<!doctype html>
<html lang="%LANG%"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%TITLE%</title>
<style>
:root { color-scheme: light dark; font-family: system-ui, -apple-system, "Segoe UI", "Malgun Gothic", sans-serif; }
body { display: grid; place-items: center; min-height: 100vh; margin: 0; padding: 16px; box-sizing: border-box; }
main { max-width: 420px; margin: 0 auto; }
h1 { font-size: 22px; margin: 0 0 8px; }
p { line-height: 1.6; opacity: 0.8; }
</style></head>
<body><main role="status"><h1 id="title">%FINISHING%</h1><p id="detail">%HANDING%</p></main>
<script>
(() => {
  const t = %TEXT%;
  const show = (title, detail) => {
    document.getElementById('title').textContent = t[title];
    document.getElementById('detail').textContent = t[detail];
  };
  const fragment = location.hash.replace(/^#/, '');
  history.replaceState(null, '', location.pathname);
  if (!fragment) { show('missing', 'retry_in_app'); return; }
  fetch(location.pathname + 'done', { method: 'POST', body: fragment })
    .then((answer) => answer.ok ? show('done', 'close_tab') : show('failed', 'retry_in_app'),
          () => show('no_answer', 'no_answer_detail'));
})();
</script></body></html>
)";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string plainAnswer(std::string_view status, bool english, const char* korean,
                        const char* inEnglish) {
  return relayResponse(status, "text/plain; charset=utf-8", english ? inEnglish : korean);
}

std::string malformed(bool english) {
  return plainAnswer("400 Bad Request", english, "잘못된 요청이에요", "Bad request");
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// One connection to its end; the accepted result, if the post was accepted.
std::optional<std::string> serveConnection(int fd, std::string_view pagePath, bool english) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    const bool ended = got <= 0;
    if (!ended) buffer.append(chunk, static_cast<std::size_t>(got));
    RelayAnswer answer = relayAnswer(buffer, pagePath, english, ended);
    if (answer.needMore) continue;
    // The head and the body go out in two writes (the body is what a reader waits for).
    const std::size_t split = answer.response.find("\r\n\r\n") + 4;
    sendAll(fd, std::string_view(answer.response).substr(0, split));
    sendAll(fd, std::string_view(answer.response).substr(split));
    return answer.accepted;
  }
}

}  // namespace

bool isConnectLink(const Url& link, std::string_view accountOrigin) {
  auto origin = parseUrl(accountOrigin);
  if (!origin || link.scheme != "https" || link.host != origin->host) return false;
  std::string_view path = link.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == "/connect";
}

std::string connectLinkWithReturn(std::string_view link, std::string_view returnAddress) {
  std::string_view rest = link;
  std::string fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string out(rest);
  out += '?';
  bool first = true;
  for (auto& [key, value] : queryPairs(query)) {
    if (key == "return") continue;
    if (!first) out += '&';
    out += formEncoded(key) + "=" + formEncoded(value);
    first = false;
  }
  if (!first) out += '&';
  out += "return=" + formEncoded(returnAddress);
  return out + fragment;
}

std::optional<std::string> acceptedSignIn(std::string_view body) {
  std::string_view text = trimmedAscii(body);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.empty() || text.size() > kMaxSignInBytes) return std::nullopt;
  bool account = false, local = false, onItsOwn = false;
  std::string kept;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    std::string_view key = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : piece.substr(equals + 1);
    if (key != "account" && key != "local" && key != "invite" && key != "web" && key != "network" &&
        key != "session" && key != "reason")
      continue;
    if (!validValue(value)) return std::nullopt;
    account = account || key == "account";
    local = local || (key == "local" && value == "1");
    onItsOwn = onItsOwn || key == "invite" || key == "web";
    if (!kept.empty()) kept += '&';
    kept += std::string(key) + "=" + std::string(value);
  }
  if (!((account && local) || onItsOwn)) return std::nullopt;
  return kept;
}

std::string relayResponse(std::string_view status, std::string_view contentType,
                          std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out +=
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; connect-src 'self'\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string relayPage(bool english) {
  base::WireJSON texts = base::WireJSON::object();
  for (const RelayTexts& text : kPageTexts)
    texts.set(text.key, base::WireJSON::string(english ? text.english : text.korean));
  auto written = base::writeJson(texts, {.keyOrder = base::KeyOrder::AsWritten});
  std::string page(kPageTemplate);
  page = replaced(page, "%LANG%", pageText("lang", english));
  page = replaced(page, "%TITLE%", pageText("title", english));
  page = replaced(page, "%FINISHING%", pageText("finishing", english));
  page = replaced(page, "%HANDING%", pageText("handing", english));
  page = replaced(page, "%TEXT%", written.isError() ? "{}" : written.value());
  return page;
}

RelayAnswer relayAnswer(std::string_view buffer, std::string_view pagePath, bool english,
                        bool ended) {
  if (buffer.size() > kMaxRequestBytes) return {.response = malformed(english)};
  const std::size_t end = buffer.size() < 4 ? std::string_view::npos : buffer.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return ended ? RelayAnswer{.response = malformed(english)} : RelayAnswer{.needMore = true};
  const std::string head = base::text::decodeUtf8Lossy(buffer.substr(0, end));
  const std::size_t length = contentLengthOf(head);
  if (length > kMaxRequestBytes) return {.response = malformed(english)};
  if (buffer.size() < end + 4 + length)
    return ended ? RelayAnswer{.response = malformed(english)} : RelayAnswer{.needMore = true};

  std::string_view requestLine = std::string_view(head).substr(0, head.find("\r\n"));
  std::string words[2];
  std::size_t count = 0;
  for (std::size_t i = 0; i < requestLine.size() && count < 2;) {
    while (i < requestLine.size() && isBlank(requestLine[i])) ++i;
    const std::size_t start = i;
    while (i < requestLine.size() && !isBlank(requestLine[i])) ++i;
    if (i > start) words[count++] = std::string(requestLine.substr(start, i - start));
  }
  if (count < 2) return {.response = malformed(english)};
  const std::string_view body = buffer.substr(end + 4, length);
  if (!base::text::isValidUtf8(body)) return {.response = malformed(english)};

  const std::string posting = std::string(pagePath) + "done";
  if (words[0] == "POST" && words[1] == posting) {
    auto result = acceptedSignIn(body);
    if (!result)
      return {.response = plainAnswer("400 Bad Request", english, "로그인 정보가 맞지 않아요",
                                      "The sign-in details don't match")};
    return {.response = plainAnswer("200 OK", english, "ok", "ok"), .accepted = std::move(result)};
  }
  if (words[0] == "GET" && words[1] == pagePath)
    return {.response = relayResponse("200 OK", "text/html; charset=utf-8", relayPage(english))};
  return {.response = plainAnswer("404 Not Found", english, "없는 주소예요", "Not found")};
}

base::Result<SignInAttempt> openSignInAttempt(std::atomic<std::uint64_t>& generation) {
  SignInAttempt attempt;
  attempt.listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!attempt.listener.isValid()) return base::Error::fromErrno("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(attempt.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::Error::fromErrno("bind", errno);
  if (::listen(attempt.listener.get(), 128) != 0) return base::Error::fromErrno("listen", errno);
  socklen_t size = sizeof address;
  if (::getsockname(attempt.listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return base::Error::fromErrno("getsockname", errno);
  std::string nonce = base::Uuid::random().lowerText();
  std::erase(nonce, '-');
  attempt.pagePath = "/signin/" + nonce + "/";
  attempt.returnAddress =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + attempt.pagePath;
  attempt.number = generation.fetch_add(1) + 1;
  return attempt;
}

void runSignInRelay(SignInAttempt attempt, const std::atomic<std::uint64_t>& generation,
                    const std::function<bool()>& english,
                    const std::function<void(std::string)>& accepted,
                    std::chrono::seconds lifetime) {
  const int listener = attempt.listener.get();
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  while (std::chrono::steady_clock::now() < deadline && generation.load() == attempt.number) {
    base::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.isValid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    auto result = serveConnection(connection.get(), attempt.pagePath, english());
    if (result) {
      connection.reset();
      attempt.listener.reset();
      accepted(std::move(*result));
      return;
    }
  }
}

void SignInInbox::put(std::string result) {
  std::lock_guard lock(lock_);
  result_ = std::move(result);
}

std::optional<std::string> SignInInbox::peek() const {
  std::lock_guard lock(lock_);
  return result_;
}

void SignInInbox::taken(const std::string& delivered) {
  std::lock_guard lock(lock_);
  if (result_ == delivered) result_.reset();
}

}  // namespace varnel::desktop
