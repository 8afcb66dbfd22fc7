#include "http/parse/http_request_parser.h"

#include <charconv>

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

// An optional sign and decimal digits, nothing else.
bool parseDecimal(std::string_view text, long long& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

HTTPRequestParser::HeadResult HTTPRequestParser::parseHead(std::string_view buffer) {
  HeadResult result;
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    result.status = buffer.size() > maxHeaderBytes ? Status::Invalid : Status::Incomplete;
    return result;
  }
  const std::string_view head = buffer.substr(0, end);
  result.status = Status::Invalid;
  if (!base::text::isValidUtf8(head)) return result;

  std::size_t lineStart = 0;
  bool first = true;
  HTTPRequest& request = result.head.request;
  while (lineStart <= head.size()) {
    std::size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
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
      if (count != 3) return result;
      request.method = std::string(pieces[0]);
      request.path = std::string(pieces[1]);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[base::text::asciiLowercased(trimSpaceTab(line.substr(0, colon)))] =
        std::string(trimSpaceTab(line.substr(colon + 1)));
  }

  result.head.headBytes = end + 4;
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
    long long value = 0;
    if (!parseDecimal(length->second, value) || value < 0 ||
        value > static_cast<long long>(maxBodyBytes)) {
      return result;
    }
    result.head.contentLength = static_cast<std::size_t>(value);
  }
  result.status = Status::Complete;
  return result;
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
