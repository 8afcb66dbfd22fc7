#pragma once
// HTTPRequestParser: the bytes received so far on one connection → one HTTP/1.1 request,
// "need more bytes", or "can never be an acceptable request".
//
//   auto result = HTTPRequestParser::parse("GET / HTTP/1.1\r\n\r\n");
//   result.status == HTTPRequestParser::Status::Complete;   // result.request.method == "GET"
//
// One request per connection: no pipelining, no continuation lines. Limits: a head longer
// than 16384 bytes with its blank line is invalid however its bytes arrived; a declared body
// over 32 MiB is invalid as soon as the head is complete. Header names are lower-cased,
// values trimmed of spaces and tabs, the last duplicate wins.
//
// What other parsers on the way (a proxy, a front-end) could frame otherwise is invalid (the
// server answers 400): a folded line, a line with no colon, a name that is not a token (a
// space before the colon), a CR, LF or NUL that does not end a line, a version other than
// HTTP/1.x, and a Content-Length that is not plain digits or comes twice.
//
// Bodies sent with "Transfer-Encoding: chunked" are decoded (never read as empty: an empty
// body would empty a file through a PUT route); any other transfer coding gives
// `LengthRequired` (the server answers 411). The server reads heads with `parseHead` and
// decodes bodies incrementally; `parse` is the same rule as one pure function.
//
// Thread safety: pure functions and plain values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace varnel::http {

// HeadBuffer: the bytes read toward a head, with the search for the blank line that ends
// it resumed where the last one stopped, so a head arriving a byte at a time is searched
// once in all. The bytes only grow at their end while it holds them: a caller takes them
// away (a head read, all of them) only through it, and the search then starts over.
class HeadBuffer {
 public:
  void append(std::string_view bytes) { bytes_.append(bytes); }
  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // The head's length with its CR LF CR LF, or npos while it has not ended.
  std::size_t headEnd();
  // The first `count` bytes (a head passed on), leaving the rest.
  std::string take(std::size_t count);
  // All the bytes, leaving it empty.
  std::string release();

 private:
  std::string bytes_;
  std::size_t scanned_ = 0;  // bytes already searched
};

struct HTTPRequest {
  std::string method;                         // as sent, case kept
  std::string path;                           // the request target as sent, query included
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  bool operator==(const HTTPRequest&) const = default;
};

// A status and body answer of a pure request handler.
struct HTTPResponse {
  int status = 200;
  std::string body;
  bool operator==(const HTTPResponse&) const = default;
};

class HTTPRequestParser {
 public:
  static constexpr std::size_t maxHeaderBytes = 16384;
  static constexpr std::size_t maxBodyBytes = 33554432;

  enum class Status { Complete, Incomplete, Invalid, LengthRequired };

  struct Result {
    Status status = Status::Incomplete;
    HTTPRequest request;  // Complete only
    bool operator==(const Result&) const = default;
  };

  enum class BodyFraming { Length, Chunked };

  struct Head {
    HTTPRequest request;          // body empty
    std::size_t headBytes = 0;    // the head with its CR LF CR LF
    BodyFraming framing = BodyFraming::Length;
    std::size_t contentLength = 0;  // Length framing only
  };

  struct HeadResult {
    Status status = Status::Incomplete;  // Complete: `head` holds the head
    Head head;
  };

  // Reads the buffer from its first byte; never changes it. Bytes after the body are ignored.
  static Result parse(std::string_view buffer);
  // The head alone and how its body is framed.
  static HeadResult parseHead(std::string_view buffer);
  // The same for bytes that grow between calls: the search for the head's end goes on from
  // where the last call left it. The buffer keeps its bytes.
  static HeadResult parseHead(HeadBuffer& buffer);

 private:
  // The head in `buffer`, whose end was found `headBytes` bytes in (npos: not yet).
  static HeadResult parseHeadEndingAt(std::string_view buffer, std::size_t headBytes);
};

}  // namespace varnel::http
