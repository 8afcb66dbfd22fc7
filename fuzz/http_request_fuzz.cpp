// Fuzz target: the HTTP request parser and the server's request building.
//
// Checks: parsing never crashes; the pure parse and the head-then-body path the server
// takes agree; a complete request's body is never larger than the limit; splitting the
// input never turns an invalid request into a complete one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/parse/http_request_parser.h"
#include "http/server/http_server.h"

using varnel::http::HTTPRequestParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = HTTPRequestParser::parse(input);
  const auto head = HTTPRequestParser::parseHead(input);
  if (whole.status == HTTPRequestParser::Status::Complete) {
    FUZZ_CHECK(head.status == HTTPRequestParser::Status::Complete);
    FUZZ_CHECK(whole.request.body.size() <= HTTPRequestParser::maxBodyBytes);
    FUZZ_CHECK(whole.request.method == head.head.request.method);
    const auto request = varnel::http::HTTPServer::Request::from(whole.request);
    FUZZ_CHECK(request.method == whole.request.method);
    FUZZ_CHECK(request.headers == whole.request.headers);
  }
  if (head.status == HTTPRequestParser::Status::Invalid || head.status == HTTPRequestParser::Status::LengthRequired) {
    FUZZ_CHECK(whole.status == head.status);
  }
  // A prefix of a request never parses as a different complete request.
  if (size > 1) {
    const auto prefix = HTTPRequestParser::parse(input.substr(0, size / 2));
    if (prefix.status == HTTPRequestParser::Status::Complete) {
      FUZZ_CHECK(whole.status == HTTPRequestParser::Status::Complete);
      FUZZ_CHECK(prefix.request == whole.request);
    }
  }
  return 0;
}
