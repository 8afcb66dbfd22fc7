#pragma once
// Which browser origins may act on the node. A web page can open a WebSocket, or send a
// form or a fetch without asking, to any address its browser reaches; the browser then
// names the page's origin in `Origin`. Only the node's own web app (a page this node served,
// at the address the request itself was sent to) may open the client WebSocket or change
// anything from a browser; a request without `Origin` (a program) is judged by its token
// or mark alone.
//
//   if (OriginCheck::refused(request, port)) → 403 OriginCheck::refusal
//
// Own means: the origin is "http://" followed by exactly the request's Host, that host is
// "localhost" or an IP address (a name another site's DNS could point here, as in DNS
// rebinding, is not) and its port is the node's.
//
// Thread safety: pure functions.

#include <cstdint>
#include <string_view>

#include "http/server/http_server.h"

namespace varnel::kit {

struct OriginCheck {
  static constexpr const char* refusal = "다른 웹사이트에서 온 요청은 받지 않아요";

  // Whether `origin` is the node's own web app for a request sent to `host` (its Host
  // header) on a node listening at `port`.
  static bool isOwn(std::string_view origin, std::string_view host, std::uint16_t port);
  // Whether the request carries a foreign browser origin and asks for a WebSocket (any
  // upgrade) or a method that changes state (anything but GET, HEAD and OPTIONS).
  static bool refused(const http::HTTPServer::Request& request, std::uint16_t port);
};

}  // namespace varnel::kit
