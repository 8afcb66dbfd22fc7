#include "desktop/local_node/node_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/json/wire_json.h"
#include "desktop/local_node/node_files.h"

namespace varnel::desktop {
namespace {

class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ~ClosingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error unreadable() { return base::Error::fromMessage("HTTP 답을 읽지 못했어요"); }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Result<int> connectWithin(std::uint16_t port, int milliseconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::fromErrno("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      const int code = errno;
      ::close(fd);
      return base::Error::fromErrno("connect", code);
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&waiting, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      ::close(fd);
      return base::Error::fromMessage("connection timed out");
    }
    int code = 0;
    socklen_t length = sizeof code;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length);
    if (code != 0) {
      ::close(fd);
      return base::Error::fromErrno("connect", code);
    }
  }
  // Blocking from here on, with the send and receive time-outs.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
  return fd;
}

}  // namespace

std::string requestHead(std::uint16_t port, std::string_view method, std::string_view path,
                        const std::optional<std::string>& secret) {
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "Connection: close\r\nContent-Length: 0\r\n";
  if (secret) head += "X-Varnel-Admin: " + *secret + "\r\n";
  head += "\r\n";
  return head;
}

base::Result<HttpAnswer> parseHttpResponse(std::string_view bytes) {
  const std::size_t separator = bytes.find("\r\n\r\n");
  if (separator == std::string_view::npos) return unreadable();
  std::string_view head = bytes.substr(0, separator);
  // The second word of the status line.
  const std::size_t firstEnd = head.find_first_of(" \t\r\n");
  if (firstEnd == std::string_view::npos) return unreadable();
  const std::size_t wordStart = head.find_first_not_of(" \t\r\n", firstEnd);
  if (wordStart == std::string_view::npos) return unreadable();
  std::string_view word = head.substr(wordStart);
  word = word.substr(0, word.find_first_of(" \t\r\n"));
  if (word.starts_with('+')) word.remove_prefix(1);
  unsigned status = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (word.empty() || error != std::errc() || end != word.data() + word.size() || status > 65535)
    return unreadable();
  return HttpAnswer{static_cast<std::uint16_t>(status), std::string(bytes.substr(separator + 4))};
}

base::Result<HttpAnswer> nodeHttpRequest(std::uint16_t port, std::string_view method,
                                         std::string_view path,
                                         const std::optional<std::string>& secret) {
  auto connected = connectWithin(port, 800);
  if (connected.isError()) return connected.error();
  ClosingFd socket(connected.value());
  const std::string head = requestHead(port, method, path, secret);
  std::string_view rest = head;
  while (!rest.empty()) {
    const ssize_t sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return base::Error::fromErrno("send", errno);
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  std::vector<char> buffer(16 * 1024);
  while (true) {
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Error::fromErrno("recv", errno);
    if (got == 0) break;
    answer.append(buffer.data(), static_cast<std::size_t>(got));
    if (answer.size() > kAnswerLimit) return base::Error::fromMessage("HTTP 답이 너무 커요");
  }
  return parseHttpResponse(answer);
}

ProbeKind judgeInfo(const HttpAnswer& answer, const std::optional<std::string>& expectedId,
                    std::optional<std::string>* version) {
  if (answer.status != 200) return ProbeKind::None;
  auto parsed = base::WireJSON::parse(answer.body);
  if (parsed.isError()) return ProbeKind::Other;
  const base::WireJSON* id = parsed.value()["nodeID"];
  if (!id || !id->stringValue()) return ProbeKind::Other;
  if (!expectedId || !equalIgnoringAsciiCase(*expectedId, *id->stringValue()))
    return ProbeKind::Other;
  if (version) {
    const base::WireJSON* text = parsed.value()["version"];
    if (text && text->stringValue()) *version = *text->stringValue();
  }
  return ProbeKind::Ours;
}

NodeProbe identifyNode(const std::filesystem::path& dataDir) {
  NodeProbe probe;
  probe.port = rememberedPort(dataDir);
  auto answer = nodeHttpRequest(probe.port, "GET", "/api/info", std::nullopt);
  if (answer.isError()) return probe;
  probe.kind = judgeInfo(answer.value(), readExpectedNodeId(dataDir), &probe.version);
  return probe;
}

std::optional<std::int64_t> busyCount(std::string_view body) {
  auto parsed = base::WireJSON::parse(body);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* value = parsed.value()["busy"];
  if (!value) value = parsed.value()["running"];
  if (!value) return std::nullopt;
  const auto* number = value->numberPayload();
  if (!number || !number->hasExact || number->exact < 0) return std::nullopt;
  return number->exact;
}

std::optional<std::int64_t> busySessions(const std::filesystem::path& dataDir, std::uint16_t port) {
  auto secret = readAdminSecret(dataDir);
  if (!secret) return std::nullopt;
  auto answer = nodeHttpRequest(port, "GET", "/api/admin/sessions", secret);
  if (answer.isError() || answer.value().status != 200) return std::nullopt;
  return busyCount(answer.value().body);
}

}  // namespace varnel::desktop
