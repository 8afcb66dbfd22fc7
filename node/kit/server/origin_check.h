#pragma once
// Which browser origins may act on the node. A web page can open a WebSocket, or send a
// form or a fetch without asking, to any address its browser reaches; the browser then
// names the page's origin in `Origin`. Only the node's own web app (served by this node, at
// its own address and port) may open the client WebSocket or change anything from a
// browser; a request without `Origin` (a program) is judged by its token or mark alone.
//
//   if (OriginCheck::refused(request, {.host = "127.0.0.1", .port = 7780})) → 403
//
// Thread safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace varnel::kit {

struct OriginCheck {
  // The node's own address: the host it listens on and its bound port.
  struct Own {
    std::string host;
    std::uint16_t port = 0;
  };
  static constexpr const char* refusal = "다른 웹사이트에서 온 요청은 받지 않아요";

  // Whether `origin` is the node's own web app: http on the port, with the listening host
  // or a loopback name (127.0.0.1, localhost, [::1]).
  static bool isOwn(std::string_view origin, const Own& own);
  // Whether the request carries a foreign browser origin and asks for a WebSocket (any
  // upgrade) or a method that changes state (anything but GET, HEAD and OPTIONS).
  static bool refused(const http::HTTPServer::Request& request, const Own& own);
};

}  // namespace varnel::kit
