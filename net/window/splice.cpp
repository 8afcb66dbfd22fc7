/*
 * Reads an answer's head to learn how its body ends, then carries the answer from one descriptor
 * to another without passing on anything beyond that end. answerFraming turns head and method into
 * a framing; BodyEnd counts body bytes by it and leaves chunked bodies to ChunkedEnd. passAnswer
 * drives them in one loop on the caller's thread: bytes read from `from` land in `pending`, and
 * nothing more is read until `pending` is fully sent, so a slow receiver holds back the sender.
 * The final head has to be complete first, as no byte can be assigned to a body without its
 * framing.
 */
#include "net/window/splice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "http/parse/http_request_parser.h"

namespace varnel::net {

namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for most negative values, so each char is made unsigned first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view headerTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Finds where a chunked body ends as its bytes arrive, without keeping them.
class ChunkedEnd {
 public:
  // How many of `bytes` belong to the body: fewer than all once its end is among them.
  std::size_t feed(std::string_view bytes) {
    // State carries over between calls, so the body may be cut at any byte. For
    // "4\r\nwiki\r\n0\r\n\r\n" the size line sets left_ to 4, the data is skipped by count, the
    // empty line after it leads back to Size, the 0 leads to Trailer and the last empty line sets
    // done_: 14 bytes are taken, and whatever follows is not counted.
    std::size_t i = 0;
    while (i < bytes.size() && !done_ && !malformed_) {
      if (at_ == At::Data) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
        i += take;
        left_ -= take;
        if (left_ == 0) at_ = At::DataEnd;
        continue;
      }
      const char c = bytes[i++];
      if (c != '\n') {
        // Bounds line_, which is kept across calls until a newline comes.
        if (line_.size() >= 4096) malformed_ = true;
        line_ += c;
        continue;
      }
      endLine();
    }
    return i;
  }
  bool done() const { return done_; }
  bool malformed() const { return malformed_; }

 private:
  // Size and Trailer wait for a line, Data for left_ bytes, DataEnd for the empty line that closes
  // a chunk's data.
  enum class At { Size, Data, DataEnd, Trailer };

  void endLine() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (at_ == At::DataEnd) {
      if (!line.empty()) malformed_ = true;
      at_ = At::Size;
    } else if (at_ == At::Trailer) {
      if (line.empty()) done_ = true;
    } else {
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (const char c : line) {
        const int value = std::isxdigit(static_cast<unsigned char>(c))
                              ? (std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                              : -1;
        // Parsing stops at the first character that is no hex digit, so a chunk extension is
        // ignored: "1a;x" gives 1 * 16 + 10 = 26.
        if (value < 0) break;
        // The next digit shifts size by four bits; with one of the top four set it would wrap, and
        // the body's end would be misplaced.
        if (size > (UINT64_MAX >> 4)) {
          malformed_ = true;
          break;
        }
        size = size * 16 + static_cast<std::uint64_t>(value);
        ++digits;
      }
      if (digits == 0) malformed_ = true;
      left_ = size;
      at_ = size == 0 ? At::Trailer : At::Data;
    }
    line_.clear();
  }

  At at_ = At::Size;
  std::string line_;
  std::uint64_t left_ = 0;
  bool done_ = false;
  bool malformed_ = false;
};

// What of an answer's bytes after its head belongs to the body, as they arrive.
class BodyEnd {
 public:
  explicit BodyEnd(const AnswerFraming& framing) : framing_(framing), left_(framing.length) {}
  // How many of `bytes` to pass on; the rest came past the body's end.
  std::size_t take(std::string_view bytes) {
    switch (framing_.body) {
      case AnswerFraming::Body::None:
        return 0;
      case AnswerFraming::Body::Length: {
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        left_ -= taken;
        return taken;
      }
      case AnswerFraming::Body::Chunked:
        return chunks_.feed(bytes);
      case AnswerFraming::Body::UntilClose:
        return bytes.size();
    }
    return 0;
  }
  bool done() const {
    switch (framing_.body) {
      case AnswerFraming::Body::None:
        return true;
      case AnswerFraming::Body::Length:
        return left_ == 0;
      case AnswerFraming::Body::Chunked:
        return chunks_.done();
      case AnswerFraming::Body::UntilClose:
        // Only the sender's close ends this body; passAnswer handles that where recv returns 0.
        return false;
    }
    return true;
  }
  bool malformed() const { return chunks_.malformed(); }
  // The most to read next, so that a length-framed body is never read past.
  std::size_t readLimit(std::size_t chunk) const {
    if (framing_.body != AnswerFraming::Body::Length) return chunk;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk));
  }

 private:
  AnswerFraming framing_;
  std::uint64_t left_;
  ChunkedEnd chunks_;
};

}  // namespace

// Works by fixed positions: a space at index 8 and digits at 9 to 11, hence the minimum of 12
// characters. What follows the digits is not looked at.
std::optional<int> responseStatus(const std::string& head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace varnel::net

namespace varnel::net {

std::optional<AnswerFraming> answerFraming(const std::string& head, const std::string& method) {
  const std::optional<int> status = responseStatus(head);
  if (!status) return std::nullopt;
  const bool oneOne = head.starts_with("HTTP/1.1 ");
  std::vector<std::string> connection;
  std::string coding;
  std::optional<std::uint64_t> length;
  std::size_t at = head.find("\r\n");
  // `at` sits on the line break before the next header line, so the status line is skipped and the
  // loop ends at the break of the closing empty line.
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    const std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowerCase(headerTrimmed(line.substr(0, colon)));
    const std::string value = lowerCase(headerTrimmed(line.substr(colon + 1)));
    if (name == "connection") {
      std::size_t from = 0;
      while (from <= value.size()) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        connection.emplace_back(headerTrimmed(std::string_view(value).substr(from, comma - from)));
        from = comma + 1;
      }
    } else if (name == "transfer-encoding") {
      coding = value;
    } else if (name == "content-length") {
      std::uint64_t parsed = 0;
      // 18 digits stay below 10^18 and fit 64 bits, so the loop needs no overflow check.
      if (value.empty() || value.size() > 18) return std::nullopt;
      for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Repeated lengths pass only when they agree, as two different ones leave the body's end
      // undecided.
      if (length && *length != parsed) return std::nullopt;
      length = parsed;
    }
  }
  const auto said = [&](std::string_view token) {
    return std::find(connection.begin(), connection.end(), token) != connection.end();
  };
  AnswerFraming framing;
  framing.status = *status;
  framing.keepAlive = oneOne ? !said("close") : said("keep-alive");
  // The order of the cases matters: these answers have no body whatever their headers say, and a
  // transfer coding outranks a length. With neither, the framing keeps its default, UntilClose.
  if (method == "HEAD" || *status < 200 || *status == 204 || *status == 304) {
    framing.body = AnswerFraming::Body::None;
  } else if (!coding.empty()) {
    const std::size_t comma = coding.rfind(',');
    const std::string_view last =
        headerTrimmed(comma == std::string::npos ? std::string_view(coding)
                                           : std::string_view(coding).substr(comma + 1));
    // Only a final chunked marks its own end: "gzip, chunked" is Chunked, while "gzip" alone runs
    // until the close.
    framing.body = last == "chunked" ? AnswerFraming::Body::Chunked : AnswerFraming::Body::UntilClose;
  } else if (length) {
    framing.body = AnswerFraming::Body::Length;
    framing.length = *length;
  }
  // A body ended by the close uses up the connection, and after a 101 it belongs to another
  // protocol.
  if (framing.body == AnswerFraming::Body::UntilClose || *status == 101) framing.keepAlive = false;
  return framing;
}

std::string withConnection(const std::string& head, const std::string& connection) {
  std::string out;
  out.reserve(head.size() + 24);
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string_view line = std::string_view(head).substr(at, end - at);
    at = std::min(end + 2, head.size());
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // `out` is empty only at the first line, so the status line stays even when its reason holds a
    // colon.
    if (colon != std::string_view::npos && !out.empty()) {
      const std::string name = lowerCase(headerTrimmed(line.substr(0, colon)));
      if (name == "connection" || name == "keep-alive") continue;
    }
    out.append(line);
    out += "\r\n";
  }
  if (!connection.empty()) out += "Connection: " + connection + "\r\n";
  return out + "\r\n";
}

PassedAnswer passAnswer(int from, int to, const PassOptions& options) {
  using Clock = std::chrono::steady_clock;
  PassedAnswer out;
  const auto stall = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.writeStall));
  http::HeadBuffer head;  // the head being read
  std::string pending;  // bytes for `to`
  std::size_t sent = 0;
  std::optional<BodyEnd> body;  // once the final head is read
  bool overrun = false;
  bool upgraded = false;
  // Time of the last progress, read or write. Reads happen only with nothing pending, so each
  // batch starts with the full writeStall.
  auto since = Clock::now();
  std::string piece;
  bool toldWhole = false;
  const auto failed = [&](std::string why) {
    out.end = PassedAnswer::End::Failed;
    out.error = std::move(why);
    return out;
  };
  const auto gone = [&](std::string why) {
    out.receiverGone = true;
    return failed(std::move(why));
  };
  // Takes the answer's bytes after the head: the body's part is passed on.
  const auto takeBody = [&](std::string_view bytes) {
    const std::size_t taken = body->take(bytes);
    pending.append(bytes.substr(0, taken));
    if (taken < bytes.size()) overrun = true;
  };
  const auto cleanEnd = [&] {
    return !upgraded && !overrun && out.framing.body != AnswerFraming::Body::UntilClose;
  };
  for (;;) {
    // Runs while the last bytes may still wait in `pending`, before the write below. An UntilClose
    // body is never done and an upgrade is excluded, so neither is reported here.
    if (!toldWhole && options.readWhole && body && !upgraded && body->done()) {
      toldWhole = true;
      options.readWhole(cleanEnd(), out.framing);
    }
    if (sent < pending.size()) {
      // Rounded up, so that less than a millisecond left still waits 1 ms instead of counting as a
      // stall.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(since + stall - Clock::now());
      if (left.count() <= 0) return gone("받는 쪽이 읽지 않아요");
      pollfd entry{to, static_cast<short>(POLLOUT | POLLRDHUP), 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failed("연결이 끊겼어요");
      if (ready == 0) continue;
      if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
        return gone("받는 쪽이 연결을 끊었어요");
      // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, which by
      // default ends the process; MSG_DONTWAIT keeps a full socket from blocking past the stall
      // time.
      const ssize_t n = ::send(to, pending.data() + sent, pending.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        out.wroteAny = true;
        since = Clock::now();
        if (sent == pending.size()) {
          pending.clear();
          sent = 0;
        }
      } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
        return gone("받는 쪽이 연결을 끊었어요");
      }
      continue;
    }
    // Reached only with nothing pending, so the answer has been written whole. It has to come
    // before the poll, which has no timeout: a finished answer may be followed by silence.
    if (body && (upgraded || body->done())) break;
    std::array<pollfd, 2> entries{pollfd{from, POLLIN, 0}, pollfd{to, POLLRDHUP, 0}};
    const int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed("연결이 끊겼어요");
    if ((entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return gone("받는 쪽이 연결을 끊었어요");
    if (entries[0].revents == 0) continue;
    // A length-framed body has at least one byte left here, as a finished one broke out above; a
    // recv of size 0 would return 0 and look like a close.
    piece.resize(body ? body->readLimit(options.chunk) : options.chunk);
    ssize_t n;
    do {
      n = ::recv(from, piece.data(), piece.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return failed(fillText("연결이 끊겼어요 (오류 {})", errno));
    // A close is a proper end only for UntilClose; before the final head, or inside a counted or
    // chunked body, it means the answer was cut off.
    if (n == 0) {
      if (body && out.framing.body == AnswerFraming::Body::UntilClose) break;
      return failed("연결이 끊겼어요");
    }
    out.readAny = true;
    since = Clock::now();
    if (body) {
      takeBody(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      if (body->malformed()) return failed("답이 이상해요");
      continue;
    }
    head.append(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    // Interim answers (100 Continue) pass on, and the final head follows them.
    while (!body) {
      const std::size_t headBytes = head.headEnd();
      if (headBytes == std::string::npos || headBytes > options.maxHead) {
        if (headBytes != std::string::npos || head.size() > options.maxHead)
          return failed("답의 머리가 너무 길어요");
        break;
      }
      const std::string first = head.take(headBytes);
      auto framing = answerFraming(first, options.method);
      if (!framing) return failed("답이 이상해요");
      // Interim heads go out as read, without rewriteHead. One read may hold several heads, hence
      // the loop.
      if (framing->status < 200 && framing->status != 101) {
        pending += first;
        continue;
      }
      const std::string rest = head.release();
      out.framing = *framing;
      pending += options.rewriteHead ? options.rewriteHead(first, *framing) : first;
      body.emplace(*framing);
      // Bytes behind a 101 head belong to the new protocol, so they go to the caller in `leftover`
      // and not through takeBody.
      if (framing->status == 101) {
        upgraded = true;
        out.leftover = rest;
      } else {
        takeBody(rest);
        if (body->malformed()) return failed("답이 이상해요");
      }
    }
  }
  out.end = upgraded ? PassedAnswer::End::Upgraded : PassedAnswer::End::Whole;
  out.clean = cleanEnd();
  return out;
}

}  // namespace varnel::net
