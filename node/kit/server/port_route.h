#pragma once
// The admin routes of forwarded ports, after the admin check (this PC's loopback, not
// relayed, the admin secret): GET /api/admin/ports (the list), POST /api/admin/ports/open
// ({"machine", "port", "label"?, "keep"?}; keep defaults to true) and POST
// /api/admin/ports/close ({"id"}: an id, a local port or an id's first four or more
// characters). Records are coded with the default options (dates as seconds since 2001),
// as the `varnel-node port` command reads them. A bad body is 400, a refused open 409 with
// the service's text, an unknown port 404, any other method or action 404 "없는 API예요".
//
//   auto answer = portAdminAnswer(*ports, "POST", "open", body);   // blocks: run off the actor
//
// Thread safety: any thread; blocks while the service binds or stops a listener.

#include <optional>
#include <string>

#include "http/server/http_server.h"
#include "node/kit/ports/port_service.h"

namespace varnel::kit {

http::HTTPServer::Response portAdminAnswer(PortService& ports, const std::string& method,
                                           const std::optional<std::string>& action, const std::string& body);

}  // namespace varnel::kit
