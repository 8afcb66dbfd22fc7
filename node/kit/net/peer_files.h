#pragma once
// PeerFiles: the readers an attachment pull uses for files of another PC, each one GET
// through varnel-net's local window with the mesh secret (/peer/<id>/api/files/content and
// /tree), answered by the other PC's node.
//
//   auto stream = PeerFiles::stream(access, "nodekey:b");    // (path, offset, length, head, bytes)
//   auto tree = PeerFiles::treeReader(access, "nodekey:b", includeAll);
//
// The window and the network record are read at each request, so a pull sees the network
// as it is now. A machine the record does not list is refused before any request (its id
// never becomes a window path). Every failure is one Korean text that names the machine.
//
// Threading contract: the readers block their thread (the pull's copy thread) on the
// socket, each wait at most 40 s; `Access`'s functions must be callable from that thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/client/http_client.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/kit/net/net_records.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

class NetSupervisor;

class PeerFiles {
 public:
  struct Access {
    std::function<wire::WireNet()> network;
    std::function<std::optional<NetWindow>()> window;
    std::string secret;
  };
  // The access through the supervisor, held weakly (a pull's copy thread may outlive the
  // node): once it is gone the network reads off and there is no window.
  static Access through(std::weak_ptr<NetSupervisor> net, std::string secret);

  // The texts of a piece's failures: an answer other than 200 or 206 (its status and the
  // start of its text), and an exchange that failed.
  struct Refusals {
    std::function<std::string(int status, const std::string& text)> refused;
    std::function<std::string(const http::HTTPClientFailure& failure)> unreachable;
  };

  // The pieces of that PC's files as they arrive: a pull holds at most
  // `AttachmentPull::kHeldBytes` of each, not the whole piece.
  static core::AttachmentPull::Stream stream(Access access, std::string machine);
  // One piece of a file of another PC as it arrives, for `AttachmentPull::Stream`: a GET of
  // `target` (a window path) with the mesh secret. 206 carries the file's total and version
  // tag, 200 the whole file; an answer of no declared length is read whole, then handed on.
  static core::PullOutcome<void> streamPiece(const NetWindow& window, const std::string& target,
                                             const std::string& secret, const core::AttachmentPull::HeadSink& head,
                                             const core::AttachmentPull::BytesSink& bytes, const Refusals& texts);
  static core::AttachmentPull::ReadTree treeReader(Access access, std::string machine, bool all);
};

}  // namespace varnel::kit
