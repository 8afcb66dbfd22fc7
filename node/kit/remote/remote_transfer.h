#pragma once
// RemoteTransfer: one move of files between a calling session and a session it opened on
// another PC (a send into that session's folder, or a fetch into the caller's folder), with
// the card that may stand before it (`RemoteFileApproval`). The node of the PC that receives
// the files pulls them: for a send the child's node, asked over the child's link; for a
// fetch this node. A resent transfer keeps what arrived in `earlier` and pulls the rest
// under a new request id, so late reports of the old pull find nothing.
//
//   auto transfer = RemoteTransfer::make(Direction::Send, self, "Studio", pick, place);
//   transfer->bytes();   // what moved so far, done items at least at their size
//
// Thread safety: plain records owned by the remote hub, touched on the node actor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/kit/copy/copy_paths.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/session/wire_permission.h"
#include "node/wire/session/wire_remote_session.h"

namespace varnel::kit {

struct RemoteTransfer {
  using Direction = wire::WireRemoteFiles::Direction;
  enum class State { Approval, Copying, Done, Failed };

  std::string id;  // the handle the agent holds
  Direction direction = Direction::Send;
  std::string source;      // the device id of the PC that has the files
  std::string sourceName;  // its display name
  RemoteFilePick pick;
  std::optional<wire::WireAttachPlace> place;
  std::string request;  // the current pull's id on the pulling node
  State state = State::Copying;
  std::optional<base::Uuid> approval;   // the open file card
  std::optional<base::Uuid> largeCard;  // the large-folder card, once one was asked
  bool largeApproved = false;           // large folders were approved beforehand
  bool largeAllowed = false;            // the user allowed them on the large-folder card
  std::optional<std::string> error;
  std::optional<wire::WireAttachPull> progress;
  std::vector<wire::WireAttachPull::Item> earlier;  // finished by earlier pulls
  std::vector<std::string> pending;                 // what the current pull copies
  bool granted = false;  // this PC lets the receiving PC read the picked paths

  // Fresh ids, copying, everything picked pending.
  static std::shared_ptr<RemoteTransfer> make(Direction direction, std::string source, std::string sourceName,
                                              RemoteFilePick pick, std::optional<wire::WireAttachPlace> place);

  // `earlier`, then the current pull's items.
  std::vector<wire::WireAttachPull::Item> items() const;
  // Done items count at least their size; the others what they received.
  std::int64_t bytes() const;
  // The items' sizes once every path has an item with a size, else the picked records'
  // sizes when all are known; nothing otherwise.
  std::optional<std::int64_t> total() const;
  bool isFinal() const { return state == State::Done || state == State::Failed; }
  // The record the caller's clients are shown.
  wire::WireRemoteFiles wire() const;
};

// A card before files move: a file card before a send from outside the caller's folder or
// from a third PC, or a large-folder card when the pulling node holds a folder back.
struct RemoteFileApproval {
  base::Uuid id;  // also the card's id
  base::Uuid caller;
  base::Uuid child;
  std::string transfer;
  wire::WireRemoteRequest request;
  std::optional<bool> decision;  // empty until answered; true: allowed

  wire::WirePermission permission() const;
  // "<PC>에서 파일을 가져올까요?" for a fetch, "<PC> 세션에 파일을 보낼까요?" otherwise.
  static std::string title(const wire::WireRemoteRequest& request);
  // The folder, the first three names (a folder's with "/"), the sending PC.
  static std::vector<std::string> detail(const wire::WireRemoteRequest& request);
};

}  // namespace varnel::kit
