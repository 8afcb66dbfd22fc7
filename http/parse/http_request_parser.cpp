#include "http/parse/http_request_parser.h"

#include <utility>

#include "base/text/case_mapping.h"
#include "base/text/utf8.h"
#include "http/parse/chunked_decoder.h"

namespace varnel::http {

namespace {

std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only: a sign or a list is a length a front-end may read otherwise.
bool parseLength(std::string_view text, std::size_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Lines are cut at CR LF, so a CR or LF left in one stands alone; with NUL, each is read
// as a line's end or a string's by some other parser on the way.
bool hasBareBreakOrNul(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "HTTP/1.0" or "HTTP/1.1" (or a later 1.x): the framing read here is HTTP/1's.
bool isHTTP1Version(std::string_view text) {
  return text.size() == 8 && text.starts_with("HTTP/1.") && text[7] >= '0' && text[7] <= '9';
}

}  // namespace

std::size_t HeadBuffer::headEnd() {
  // The terminator may straddle the old end: look again at its last three bytes.
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const std::size_t at = bytes_.find("\r\n\r\n", from);
  if (at == std::string::npos) {
    scanned_ = bytes_.size();
    return std::string::npos;
  }
  scanned_ = at;
  return at + 4;
}

std::string HeadBuffer::take(std::size_t count) {
  std::string taken = bytes_.substr(0, count);
  bytes_.erase(0, count);
  scanned_ = 0;
  return taken;
}

std::string HeadBuffer::release() {
  scanned_ = 0;
  return std::exchange(bytes_, std::string());
}

HTTPRequestParser::HeadResult HTTPRequestParser::parseHeadEndingAt(std::string_view buffer, std::size_t headBytes) {
  HeadResult result;
  if (headBytes == std::string_view::npos) {
    result.status = buffer.size() > maxHeaderBytes ? Status::Invalid : Status::Incomplete;
    return result;
  }
  result.status = Status::Invalid;
  if (headBytes > maxHeaderBytes) return result;
  const std::string_view head = buffer.substr(0, headBytes - 4);
  if (!base::text::isValidUtf8(head)) return result;

  std::size_t lineStart = 0;
  bool first = true;
  bool sawLength = false;
  HTTPRequest& request = result.head.request;
  while (lineStart <= head.size()) {
    std::size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (hasBareBreakOrNul(line)) return result;
    if (first) {
      first = false;
      std::string_view pieces[3];
      int count = 0;
      std::size_t at = 0;
      while (at < line.size()) {
        if (line[at] == ' ') {
          ++at;
          continue;
        }
        const std::size_t stop = std::min(line.find(' ', at), line.size());
        if (count == 3) return result;
        pieces[count++] = line.substr(at, stop - at);
        at = stop;
      }
      if (count != 3 || !isHTTP1Version(pieces[2])) return result;
      request.method = std::string(pieces[0]);
      request.path = std::string(pieces[1]);
      continue;
    }
    // No colon, a name that is not a token (a space before the colon, a line folded onto
    // the one before): each is read as another header, or none, by some parser on the way.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return result;
    std::string name = base::text::asciiLowercased(line.substr(0, colon));
    if (name == "content-length") {
      if (sawLength) return result;
      sawLength = true;
    }
    request.headers[std::move(name)] = std::string(trimSpaceTab(line.substr(colon + 1)));
  }

  result.head.headBytes = headBytes;
  if (const auto coding = request.headers.find("transfer-encoding"); coding != request.headers.end()) {
    if (base::text::asciiLowercased(coding->second) != "chunked") {
      result.status = Status::LengthRequired;
      return result;
    }
    result.head.framing = BodyFraming::Chunked;
    result.status = Status::Complete;
    return result;
  }
  if (const auto length = request.headers.find("content-length"); length != request.headers.end()) {
    std::size_t value = 0;
    if (!parseLength(length->second, value) || value > maxBodyBytes) return result;
    result.head.contentLength = value;
  }
  result.status = Status::Complete;
  return result;
}

HTTPRequestParser::HeadResult HTTPRequestParser::parseHead(std::string_view buffer) {
  const std::size_t at = buffer.find("\r\n\r\n");
  return parseHeadEndingAt(buffer, at == std::string_view::npos ? at : at + 4);
}

HTTPRequestParser::HeadResult HTTPRequestParser::parseHead(HeadBuffer& buffer) {
  const std::size_t headBytes = buffer.headEnd();
  return parseHeadEndingAt(buffer.bytes(), headBytes);
}

HTTPRequestParser::Result HTTPRequestParser::parse(std::string_view buffer) {
  HeadResult head = parseHead(buffer);
  Result result;
  result.status = head.status;
  if (head.status != Status::Complete) return result;
  const std::string_view rest = buffer.substr(head.head.headBytes);
  if (head.head.framing == BodyFraming::Chunked) {
    ChunkedDecoder decoder(maxBodyBytes);
    if (decoder.feed(rest).isError()) {
      result.status = Status::Invalid;
      return result;
    }
    if (!decoder.done()) {
      result.status = Status::Incomplete;
      return result;
    }
    result.request = std::move(head.head.request);
    result.request.body = decoder.takeBody();
    return result;
  }
  if (rest.size() < head.head.contentLength) {
    result.status = Status::Incomplete;
    return result;
  }
  result.request = std::move(head.head.request);
  result.request.body = std::string(rest.substr(0, head.head.contentLength));
  return result;
}

}  // namespace varnel::http
