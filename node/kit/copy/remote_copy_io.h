#pragma once
// RemoteCopyIO: how a copy reads another PC's files: one GET through varnel-net's local
// window with the mesh secret to that PC's file routes in the shell scope
// (/peer/<id>/api/files/content and /tree with "scope=shell"), answered by its node as
// another PC's request: from the user's home there, bounded to what that PC lets others read.
// Failures are English, for the agent.
//
//   auto stream = RemoteCopyIO::peerStream(access, "nodekey:b", "Studio");
//   auto tree = RemoteCopyIO::peerTreeReader(access, "nodekey:b", "Studio", includeAll);
//
// Only a machine the network record lists becomes part of a window path.
//
// Thread safety: stateless; each request blocks its thread (at most 40 s of silence) and uses a
// connection of its own, so call it off the node's actor. `Access`'s functions must be
// callable from that thread.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client/http_client.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/kit/net/peer_files.h"

namespace varnel::kit::RemoteCopyIO {

inline constexpr std::string_view kNotConnected = "this PC is not connected to the user's other PCs";

// One GET of /api/files/<action> on that PC with the query ("scope" is the caller's);
// the answer whatever its status, or the failure's text.
base::Result<http::HTTPClient::Response, std::string> get(const PeerFiles::Access& access, const std::string& machine,
                                                          const std::string& name, const std::string& action,
                                                          const std::map<std::string, std::string>& query);

// The pieces of that PC's files as they arrive: a copy holds at most
// `AttachmentPull::kHeldBytes` of each, not the whole 8 MiB piece.
core::AttachmentPull::Stream peerStream(PeerFiles::Access access, std::string machine, std::string name);
core::AttachmentPull::ReadTree peerTreeReader(PeerFiles::Access access, std::string machine, std::string name,
                                              bool all);

// The failure text of an answer: 404 and 502 "could not reach <name> (HTTP n)"; a short
// Korean body (the other node's sentence) as it is; else "<name> answered HTTP n".
std::string reason(int status, std::string_view body, std::string_view name);

}  // namespace varnel::kit::RemoteCopyIO
