/*
 * Decides from a request's headers and method and the node's port whether a browser request must
 * be turned away. The refused check first lets through requests with no origin and plain reads,
 * then leaves the rest to isOwn, which compares lowercased text and asks addressName about the
 * host without its port. Nothing is kept between calls.
 */
#include "node/kit/server/origin_check.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace varnel::kit {

namespace {

std::string originLowered(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so a char goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "localhost", an IPv4 address or a bracketed IPv6 address.
bool addressName(const std::string& name) {
  if (name == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
  }
  return false;
}

}  // namespace

bool OriginCheck::isOwn(std::string_view origin, std::string_view host, std::uint16_t port) {
  if (port == 0 || host.empty()) return false;
  const std::string said = originLowered(origin);
  const std::string target = originLowered(host);
  if (said != "http://" + target) return false;
  const std::size_t colon = target.rfind(':');
  // In "[::1]" the last colon lies inside the brackets, so a ']' after it means no port was given;
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (colon == std::string::npos || target.find(']', colon) != std::string::npos) return false;
  // Compared as text, so "08080" does not match 8080.
  if (target.substr(colon + 1) != std::to_string(port)) return false;
  return addressName(target.substr(0, colon));
}

bool OriginCheck::refused(const http::HTTPServer::Request& request, std::uint16_t port) {
  const auto origin = request.headers.find("origin");
  if (origin == request.headers.end()) return false;
  const bool upgrade = request.headers.contains("upgrade");
  const std::string& method = request.method;
  const bool changes = method != "GET" && method != "HEAD" && method != "OPTIONS";
  if (!upgrade && !changes) return false;
  const auto host = request.headers.find("host");
  // A missing Host becomes an empty view, which isOwn rejects, so the request is refused.
  return !isOwn(origin->second, host == request.headers.end() ? std::string_view() : host->second, port);
}

}  // namespace varnel::kit
