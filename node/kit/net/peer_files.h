#pragma once
// PeerFiles: the readers an attachment pull uses for files of another PC, each one GET
// through varnel-net's local window with the mesh secret (/peer/<id>/api/files/content and
// /tree), answered by the other PC's node.
//
//   auto read = PeerFiles::reader(access, "nodekey:b");      // (path, offset, length)
//   auto tree = PeerFiles::treeReader(access, "nodekey:b", includeAll);
//
// The window and the network record are read at each request, so a pull sees the network
// as it is now. A machine the record does not list is refused before any request (its id
// never becomes a window path). Every failure is one Korean text that names the machine.
//
// Threading contract: the readers block their thread (the pull's copy thread) on the
// socket, each wait at most 40 s; `Access`'s functions must be callable from that thread.

#include <functional>
#include <optional>
#include <string>

#include "node/core/fileaccess/attachment_pull.h"
#include "node/kit/net/net_records.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

class PeerFiles {
 public:
  struct Access {
    std::function<wire::WireNet()> network;
    std::function<std::optional<NetWindow>()> window;
    std::string secret;
  };

  static core::AttachmentPull::Read reader(Access access, std::string machine);
  static core::AttachmentPull::ReadTree treeReader(Access access, std::string machine, bool all);
};

}  // namespace varnel::kit
