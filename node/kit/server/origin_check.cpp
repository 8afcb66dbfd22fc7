#include "node/kit/server/origin_check.h"

#include <cctype>

namespace varnel::kit {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool OriginCheck::isOwn(std::string_view origin, const Own& own) {
  if (own.port == 0) return false;
  const std::string text = lowered(origin);
  const std::string port = ":" + std::to_string(own.port);
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                 lowered(own.host)}) {
    if (host.empty() || host == "0.0.0.0" || host == "::") continue;
    const std::string named = host.find(':') != std::string::npos && !host.starts_with("[")
                                  ? "[" + host + "]"
                                  : host;
    if (text == "http://" + named + port) return true;
  }
  return false;
}

bool OriginCheck::refused(const http::HTTPServer::Request& request, const Own& own) {
  const auto origin = request.headers.find("origin");
  if (origin == request.headers.end()) return false;
  const bool upgrade = request.headers.contains("upgrade");
  const std::string& method = request.method;
  const bool changes = method != "GET" && method != "HEAD" && method != "OPTIONS";
  if (!upgrade && !changes) return false;
  return !isOwn(origin->second, own);
}

}  // namespace varnel::kit
