#pragma once
// The client WebSocket route (GET /ws): accepts the upgrade on the reactor, creates the
// node's ClientConnection and its capped inbox, and starts the one task per client on the node's
// actor that connects the client, hands it every queued message in order, then disconnects
// it. No thread per client.
//
//   // in the server's handler, on the reactor thread:
//   if (isClientRoute(request)) return openClientRoute(services, connection, request);
//
// Each frame is handled on the reactor as it arrives: the client's last-received time is
// stamped, the frame decoded (a binary frame is terminal input, taken only from an
// authenticated client that is not a share guest; a text frame is one JSON client message,
// nested at most kMaxClientDepth deep), offered to the node's quick path, and otherwise
// queued. A text frame that does not decode is answered "error" "알 수 없는 메시지예요" and
// the connection stays. A client over its inbox's caps is closed. When the socket closes the
// inbox is finished: the task hands over what is queued, then disconnects the client, so
// disconnect is always the last thing the node hears of a client.
//
// Callers: kinds of caller are recorded on the client. varnel-net's local window brings other
// PCs' requests over loopback, each stripped of the "X-Varnel-" headers its sender wrote and
// marked anew with this run's mesh secret (MeshMark): a request whose "X-Varnel-Mesh" matches
// is the peer its "X-Varnel-Peer-Id" and "-Name" say, authenticated by that mark. A mark that
// does not match (forged, or a secret of an earlier run) is no peer: the request is an
// ordinary one that must log in with a token, and still never counts as on this PC (a mark
// only takes rights away). A request carrying a matching "X-Varnel-Guest" is that share guest
// (refused with 403 when the guest cannot be read or the request names another PC), and a
// request naming another PC ("machine") is refused with 404: the node relays to no other PC.
//
// Thread safety: openClientRoute runs on the reactor thread and never blocks.

#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/websocket/websocket_codec.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_inbox.h"
#include "node/kit/net/mesh_mark.h"
#include "platform/instance/log_lines.h"
#include "node/kit/server/server_services.h"

namespace varnel::kit {

// Who a /ws caller is, from how it reached the node and the marks it carries (header names
// lower case), as this run's mark reads them.
ClientOrigin clientOrigin(bool loopback, const std::map<std::string, std::string>& headers,
                          const MeshMark& mark);

// Client messages nest a few levels; anything deeper is no message of ours.
inline constexpr int kMaxClientDepth = 32;
// Before login a client may only say "auth" (a token) and "ping": its frames are capped at
// this size, and it is closed (1008 "login timeout") this many seconds after it connected
// unless it logged in.
inline constexpr std::size_t kMaxUnauthenticatedFrame = 4096;
inline constexpr double kLoginDeadline = 10;

// True for GET with the single path segment "ws".
bool isClientRoute(const http::HTTPServer::Request& request);

void openClientRoute(const ServerServices& node,
                const std::shared_ptr<http::HTTPConnection>& connection,
                const http::HTTPServer::Request& request, ClientInbox::Limits limits = {});

// The message one frame carries, or nothing: a binary frame is "terminal.input" from an
// authenticated client that is not a share guest (dropped unread from anyone else, and when
// shorter than a session id); a text frame that does not decode (or nests too deep) is
// answered on the client with "error" "알 수 없는 메시지예요".
std::optional<wire::ClientMessage> clientMessageOfFrame(const http::WebSocketMessage& frame,
                                                        const ClientConnection& client);

// True when the JSON text's arrays and objects nest at most `limit` deep (strings skipped).
// Cheap enough to run before parsing, so a deep frame never reaches the parser.
bool nestsAtMost(std::string_view json, int limit);

}  // namespace varnel::kit
