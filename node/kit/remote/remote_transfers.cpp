// Files moved between a calling session and a session it opened on another PC:
// varnel_send_files and varnel_fetch_files, the transfer's exchange over the child's link
// (or this node's own pull for a fetch), the file and large-folder cards, resends after a
// rebuilt link, the files given at the open with their held task, and the caller's end.
#include <algorithm>
#include <filesystem>

#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/core/fileaccess/attachment_store.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/net/peer_files.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/remote/remote_results.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using base::WireJSON;

namespace {

using PullItem = wire::WireAttachPull::Item;
using TransferDirection = RemoteTransfer::Direction;
using TransferState = RemoteTransfer::State;

// The refusal texts in newSend and newFetch spell this number out, so a change here has to be made
// there too.
constexpr std::size_t kMostPaths = 200;
// Answered when the desk is gone after a suspension; it is built from a constant because no member
// may be read at that point.
constexpr std::string_view kGoneText = "Varnel Code on this PC is stopping; the files were not followed further.";

// The second field marks the result as an error for the tool's caller; pending and finished
// transfers are returned with false instead.
MCPServer::CallResult refusal(std::string text) { return {std::move(text), true}; }

// Timings are kept as seconds in a double. The cast drops what is finer than the clock's own tick.
base::Clock::Duration transferSeconds(double value) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(value));
}

// A string argument trimmed of white space and line breaks; empty or another kind: nothing.
std::optional<std::string> trimmedArgument(const WireJSON& arguments, std::string_view key) {
  // A missing key gives a null pointer, so absence, another kind and blank text all end as the
  // same "not given".
  const WireJSON* value = arguments[key];
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return std::nullopt;
  std::string trimmed(base::text::trimmingWhitespaceAndNewlines(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A missing key or a value that is not a boolean counts as false, so a wrongly typed includeAll
// leaves the default in place rather than refusing the call.
bool boolArgument(const WireJSON& arguments, std::string_view key) {
  const WireJSON* value = arguments[key];
  return value && value->boolValue().value_or(false);
}

// PC names are matched without regard to case; device ids are compared exactly by the callers.
bool sameName(std::string_view a, std::string_view b) { return base::text::lowercased(a) == base::text::lowercased(b); }

// For log lines only; lookups need the full id. An id shorter than eight characters comes back
// whole.
std::string transferShortID(const std::string& id) { return id.substr(0, 8); }

std::string itemFailure(const PullItem& item) { return item.source + ": " + item.error.value_or("failed"); }

// Canceled items are treated like failed ones, both in the result's `failed` list and when
// finish() decides whether a held task may go out.
bool failedOrCanceled(const PullItem& item) {
  return item.state == PullItem::State::Failed || item.state == PullItem::State::Canceled;
}

// Stored on the child in place of the held task, so the text has to name both ways on: send files
// and task again, or close the session.
std::string heldFailureText(const RemoteChild& child, const std::string& reason) {
  return "The session on " + child.machineName + " is open, but the files could not be sent (" + reason +
         "), so the task was not sent. Send the files again with varnel_send_files and then send the task with "
         "varnel_send, or close the session with varnel_close.";
}

// The child's own tool error wins over the close reason, and the bare sentence is used when
// neither is known.
std::string closedText(const RemoteChild& child) {
  if (child.toolError) return *child.toolError;
  return child.reason ? "That session is closed: " + *child.reason : "That session is closed.";
}

// What `to` says, checked as a folder inside the receiving session's folder; the refusal
// text otherwise.
std::variant<std::string, std::string> checkedPlace(const std::string& to, std::string_view refusalHead) {
  // Both alternatives of the result are strings, so the type cannot tell them apart: index 0 is
  // the accepted folder, index 1 the refusal, and callers test index() before reading. A placement
  // that succeeds but comes back empty is not accepted by this branch.
  auto placed = core::AttachmentStore::placement(to);
  if (placed.isOk() && placed.value() && !placed.value()->empty()) return std::variant<std::string, std::string>(
      std::in_place_index<0>, to);
  // The default attachment folder is accepted by name even when the placement check above did not
  // take it.
  if (to == core::AttachmentReference::kFolder)
    return std::variant<std::string, std::string>(std::in_place_index<0>, to);
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::string(refusalHead) + to);
}

}  // namespace

// ---- arguments and paths ----

std::optional<std::vector<std::string>> RemoteDesk::pathList(const WireJSON* value) {
  // Entries that are not strings or are blank are dropped without an error, and a list with
  // nothing left counts as missing. ["a.txt", 3, " "] gives one path; [" "] gives nothing, so the
  // callers need a single check for "no paths".
  if (!value || !value->isArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const WireJSON& element : *value->arrayValue()) {
    const std::string* text = element.stringValue();
    if (!text) continue;
    std::string trimmed(base::text::trimmingWhitespaceAndNewlines(*text));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Joins a path to a folder on another PC by text alone, since that PC's file system cannot be
// asked here. On Windows, "./src/a.txt" with folder "C:\work\" loses the "./", gets its slash
// turned and becomes "C:\work\src\a.txt".
std::string RemoteDesk::remotePath(std::string_view path, std::string_view folder,
                                   const std::optional<std::string>& os) {
  std::string p(base::text::trimmingWhitespaceAndNewlines(path));
  std::string lowered = os.value_or("");
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The other PC's system may be unknown, so a folder that starts with a drive letter also selects
  // Windows separators.
  const bool windows = lowered.starts_with("windows") || (folder.size() > 1 && folder[1] == ':');
  // Absolute paths are returned as they were given, separators included; both styles are
  // recognized whatever the other PC runs.
  if (p.starts_with('/') || p.starts_with('\\') || (p.size() > 1 && p[1] == ':')) return p;
  std::string base(folder);
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  if (p.starts_with("./") || p.starts_with(".\\")) p.erase(0, 2);
  if (windows) std::replace(p.begin(), p.end(), '/', '\\');
  return base + (windows ? "\\" : "/") + p;
}

// The folder named on the cards. Without a place, or with one that has no subfolder, it falls back
// to the default attachment folder; the folder the session really opened wins over the one that
// was asked for.
std::string RemoteDesk::destinationFolder(const RemoteChild& child, const std::optional<wire::WireAttachPlace>& place) {
  const std::string subfolder =
      place && place->subfolder ? *place->subfolder : std::string(core::AttachmentReference::kFolder);
  return remotePath(subfolder, child.openedFolder.value_or(child.folder), child.os);
}

// Stops at the first path that cannot be used and returns its reason, so a pick is either complete
// or not made. It measures whole folder trees on disk, which is why newSend runs it off the node
// actor.
std::variant<RemoteFilePick, RemoteFileFailure> RemoteDesk::pickLocal(const std::vector<std::string>& paths,
                                                                    const core::FileService& files, bool includeAll) {
  namespace fs = std::filesystem;
  RemoteFilePick pick;
  for (const std::string& given : paths) {
    const std::string path(base::text::trimmingWhitespaceAndNewlines(given));
    if (!core::PathCanon::isAbsolute(path)) return RemoteFileFailure{path + " is not an absolute path on this PC."};
    // Resolving comes before any look at the disk, so a path outside the readable folders gets the
    // same answer whether or not it exists.
    auto resolved = files.resolve(path);
    if (resolved.isError()) return RemoteFileFailure{path + " is outside the folders Varnel can read on this PC."};
    std::error_code error;
    const fs::file_status status = fs::status(resolved.value(), error);
    // The error_code overload does not throw, so a failed query and a missing entry both have to
    // be caught here.
    if (error || !fs::exists(status)) return RemoteFileFailure{path + " does not exist on this PC."};
    // The path as given is kept, not the resolved one: resends compare it with the items'
    // `source`, and `folders` is later filtered against `pending` by the same text.
    pick.paths.push_back(path);
    if (fs::is_directory(status)) {
      pick.folders.push_back(path);
      // The tree is read with the same includeAll as the copy will use, so size and file count
      // leave out what the copy would skip.
      auto tree = files.tree(path, includeAll);
      if (tree.isError()) return RemoteFileFailure{"Could not read the folder " + path + "."};
      pick.files.push_back({.path = path,
                            .size = tree.value().totalSize(),
                            .isDirectory = true,
                            .files = static_cast<std::int64_t>(tree.value().files.size())});
    } else {
      wire::WireRemoteRequest::File record{.path = path};
      // A size that cannot be read does not fail the pick. The record stays without one, and
      // total() then has to wait for the items to report their sizes.
      const auto size = fs::file_size(resolved.value(), error);
      if (!error) record.size = static_cast<std::int64_t>(size);
      pick.files.push_back(std::move(record));
    }
  }
  return pick;
}

// True only when each path lies inside; one path elsewhere makes the whole pick count as outside.
// An empty list gives true.
bool RemoteDesk::insideFolder(const std::vector<std::string>& paths, const std::string& folder) {
  // Folder and paths pass through the same two steps, canonical form and then comparison key;
  // skipping one on either side would compare two spellings of the same place as different.
  const std::string root = core::PathCanon::comparisonKey(core::PathCanon::canonical(folder));
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return core::PathCanon::isInside(core::PathCanon::comparisonKey(core::PathCanon::canonical(path)), root);
  });
}

// ---- the tools ----

base::Task<RemoteDesk::CallResult> RemoteDesk::varnelSendFiles(WireJSON arguments, base::Uuid caller,
                                                               HungUp hungUp) {
  return transferCall(TransferDirection::Send, std::move(arguments), caller, std::move(hungUp));
}

base::Task<RemoteDesk::CallResult> RemoteDesk::varnelFetchFiles(WireJSON arguments, base::Uuid caller,
                                                                HungUp hungUp) {
  return transferCall(TransferDirection::Fetch, std::move(arguments), caller, std::move(hungUp));
}

// Shared entry of both tools. A call with a `transfer` handle only goes back to waiting on that
// transfer; a call without one starts a new transfer. The arguments are taken by value because the
// coroutine outlives the statement that started it.
base::Task<RemoteDesk::CallResult> RemoteDesk::transferCall(TransferDirection direction, WireJSON arguments,
                                                            base::Uuid caller, HungUp hungUp) {
  // Taken while the desk is known to exist. After a co_await `this` may be gone, so the executor
  // is reached through this local and `alive` is checked before members are used again.
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  if (alive.expired()) co_return refusal(std::string(kGoneText));
  std::shared_ptr<RemoteChild> child = this->child(arguments, caller);
  if (!child) co_return unknownSession(arguments);
  // Fixed once, before any picking, so the time spent measuring files comes out of the same call
  // slice as the waiting.
  const auto deadline = services_.clock.steadyNow() + transferSeconds(hub_.timing.callSlice);
  if (const WireJSON* handle = arguments["transfer"]; handle && handle->stringValue()) {
    // Looked up only among this child's transfers, so a handle from another session is unknown
    // here. The direction is not compared: either tool can follow either kind of transfer.
    const auto found = child->transfers.find(*handle->stringValue());
    if (found == child->transfers.end()) co_return refusal("Unknown transfer " + *handle->stringValue() + ".");
    auto waiting = transferOutcome(child, found->second, deadline, std::move(hungUp));
    co_return co_await waiting;
  }
  // Nothing of this desk is touched once the new transfer's answer is back.
  auto starting = direction == TransferDirection::Send
                      ? newSend(arguments, caller, std::move(child), deadline, std::move(hungUp))
                      : newFetch(arguments, caller, std::move(child), deadline, std::move(hungUp));
  co_return co_await starting;
}

// Cheap checks on arguments, child and source PC come first, then the pick off the actor, then the
// child is checked again, and only then is a transfer recorded. A refusal before begin() therefore
// leaves nothing behind to clean up.
base::Task<RemoteDesk::CallResult> RemoteDesk::newSend(const WireJSON& arguments, base::Uuid caller,
                                                       std::shared_ptr<RemoteChild> child,
                                                       base::Clock::SteadyTime deadline, HungUp hungUp) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  const std::optional<std::vector<std::string>> paths = pathList(arguments["paths"]);
  if (!paths) co_return refusal("paths is required: a list of files or folders to send.");
  if (paths->size() > kMostPaths) co_return refusal("At most 200 paths at a time; send a folder instead.");
  if (child->isPending())
    co_return refusal("That session is not open yet. Call varnel_wait with it until it is open, then send files.");
  // Open alone is not enough: the request goes over the link and names the session, so both must
  // be there too.
  if (!child->isOpen() || !child->session || !child->link) co_return refusal(closedText(*child));
  if (!child->features.contains(wire::WireFeature::attachments))
    co_return refusal(child->machineName +
                      " runs an older Varnel Code that cannot receive files. Ask the user to update Varnel Code on "
                      "that PC.");
  // Decides two things: whether `to` may be used at all, and whether a place is sent with the
  // request.
  const bool placeable = child->features.contains(wire::WireFeature::remoteFiles);
  const std::optional<std::string> to = trimmedArgument(arguments, "to");
  const bool includeAll = boolArgument(arguments, "includeAll");
  if (to) {
    if (!placeable)
      co_return refusal(child->machineName +
                        " runs an older Varnel Code that cannot place files in a folder (to). Update that PC, or "
                        "send without to.");
    auto checked = checkedPlace(*to, "to must be a folder inside that session's folder (a relative path without ..): ");
    if (checked.index() == 1) co_return refusal(std::get<1>(checked));
  }
  const std::string self = services_.network->selfMachine();
  const std::string selfName = services_.here->nodeName();
  std::string source = self;
  std::string sourceName = selfName;
  bool thirdPC = false;
  // Naming this PC by id or by name is the same as leaving `from` out, so the local pick below is
  // used and no machine is looked up.
  if (const std::optional<std::string> from = trimmedArgument(arguments, "from");
      from && *from != self && !sameName(*from, selfName)) {
    const wire::WireNet net = services_.network->record();
    const wire::WireNet::Machine* found = nullptr;
    for (const wire::WireNet::Machine& machine : net.machines)
      if (machine.id == *from || sameName(machine.name, *from) ||
          (machine.hostname && sameName(*machine.hostname, *from))) {
        // The first match in the record's order wins, so two PCs with the same name are told apart
        // only by giving the id.
        found = &machine;
        break;
      }
    if (!found) co_return refusal("No PC named \"" + *from + "\". Call varnel_list_machines to see the PCs.");
    if (!found->online) co_return refusal(found->name + " is offline.");
    source = found->id;
    sourceName = found->name;
    // Three PCs are involved only when the source is neither this one nor the child's. Files that
    // already lie on the child's own PC do not count as coming from a third.
    thirdPC = found->id != child->machine;
  }
  // Reached with an empty id when this PC has none of its own in the network; the receiver would
  // have no machine to pull from.
  if (source.empty()) co_return refusal("This PC is not connected to the user's other PCs.");

  // Read here on the actor; the worker below gets only a copy of the folder path and never touches
  // the session list.
  const std::optional<core::Workspace> workspace = services_.sessions.list().workspace(caller);
  std::variant<RemoteFilePick, RemoteFileFailure> picked;
  bool outside = false;
  if (source == self) {
    if (!services_.files) co_return refusal("This PC cannot read its files for other PCs.");
    // Everything is captured by value and `this` is left out, so the worker can finish even if the
    // desk goes away meanwhile.
    auto picking = base::offThread([paths = *paths, files = *services_.files, includeAll,
                                    folder = workspace ? std::optional<std::string>(workspace->folderPath)
                                                       : std::nullopt]() {
      // `outside` starts as true and is cleared only by a check that succeeds. A caller without a
      // folder therefore gets a card rather than a silent send.
      std::pair<std::variant<RemoteFilePick, RemoteFileFailure>, bool> out{pickLocal(paths, files, includeAll), true};
      if (const auto* pick = std::get_if<RemoteFilePick>(&out.first); pick && folder)
        out.second = !insideFolder(pick->paths, *folder);
      return out;
    });
    auto [got, away] = co_await picking;
    picked = std::move(got);
    outside = away;
  } else {
    // Asking another PC for its folder trees goes over the network, so it too stays off the node
    // actor.
    auto picking = base::offThread(
        [paths = *paths, access = services_.network->access(), machine = source, includeAll] {
          return pickPeer(paths, access, machine, includeAll);
        });
    picked = co_await picking;
  }
  // The worker's result arrives outside the actor's order; child and hub may be touched again only
  // after this hop and the check that follows.
  co_await executor;
  if (alive.expired()) co_return refusal(std::string(kGoneText));
  if (auto* failure = std::get_if<RemoteFileFailure>(&picked)) co_return refusal(failure->text);
  RemoteFilePick pick = std::get<RemoteFilePick>(std::move(picked));
  // The child may have ended while the files were picked.
  if (!child->isOpen() || !child->session || !child->link) co_return refusal(closedText(*child));
  // Can be asked only now: whether a path is a folder is known from the pick, not from the
  // arguments.
  if (!pick.folders.empty() && !child->features.contains(wire::WireFeature::attachFolders))
    co_return refusal(child->machineName +
                      " runs an older Varnel Code that cannot receive folders. Update that PC, or send files only.");
  // A card is needed when one of this PC's paths lies outside the caller's folder, or when a third
  // PC provides the files. /work/app/a.txt with caller folder /work/app moves without one; adding
  // /tmp/b.txt asks for all of them.
  const bool needsCard = (source == self && outside) || thirdPC;
  // Left empty for a receiver without the feature, which then gets a request with no place.
  // Otherwise the files go under `to`, or under a subfolder named after the source PC.
  std::optional<wire::WireAttachPlace> place;
  if (placeable)
    place = wire::WireAttachPlace{.subfolder = to.value_or(wire::WireAttachPlace::fromMachine(sourceName)),
                                  .includeAll = includeAll ? std::optional<bool>(true) : std::nullopt};
  auto transfer = RemoteTransfer::make(TransferDirection::Send, source, sourceName, std::move(pick), std::move(place));
  // Built from the transfer's own copies, because the local `pick` and `place` were moved into it
  // on the line above.
  std::optional<wire::WireRemoteRequest> asking;
  if (needsCard)
    asking = wire::WireRemoteRequest{.machine = child->machine,
                                     .machineName = child->machineName,
                                     .os = child->os,
                                     .folder = destinationFolder(*child, transfer->place),
                                     .task = "",
                                     .model = std::nullopt,
                                     .files = transfer->pick.files,
                                     .from = thirdPC ? std::optional<std::string>(sourceName) : std::nullopt,
                                     .fetch = std::nullopt};
  // The transfer is recorded before the wait starts, so a call that is cancelled or runs out of
  // time leaves a handle that can be asked about later.
  begin(transfer, *child, std::move(asking));
  auto waiting = transferOutcome(child, transfer, deadline, std::move(hungUp));
  co_return co_await waiting;
}

// Follows the same order as newSend, but the files land on this PC: the pull runs in this node,
// and neither the child's link nor its features are checked.
base::Task<RemoteDesk::CallResult> RemoteDesk::newFetch(const WireJSON& arguments, base::Uuid caller,
                                                        std::shared_ptr<RemoteChild> child,
                                                        base::Clock::SteadyTime deadline, HungUp hungUp) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  const std::optional<std::vector<std::string>> paths = pathList(arguments["paths"]);
  if (!paths) co_return refusal("paths is required: files or folders on that PC.");
  if (paths->size() > kMostPaths) co_return refusal("At most 200 paths at a time; fetch a folder instead.");
  if (child->isPending()) co_return refusal("That session is not open yet. Call varnel_wait with it until it is open.");
  // Only a session that was opened once is required, not one that is still open; a fetch can
  // therefore collect files after the child has closed.
  if (!child->session) co_return refusal(child->toolError.value_or("That session was never opened."));
  const std::optional<std::string> to = trimmedArgument(arguments, "to");
  if (to) {
    auto checked = checkedPlace(*to, "to must be a folder inside this session's folder (a relative path without ..): ");
    if (checked.index() == 1) co_return refusal(std::get<1>(checked));
  }
  // The caller's folder is where the files will land, so a caller without a workspace is turned
  // away before anything is picked.
  if (!services_.sessions.list().workspace(caller)) co_return refusal("This session is not running in Varnel Code.");
  const bool includeAll = boolArgument(arguments, "includeAll");
  std::vector<std::string> there;
  const std::string folder = child->openedFolder.value_or(child->folder);
  // Relative paths are taken from the folder the child works in: "out/log.txt" with "/home/u/app"
  // asks for "/home/u/app/out/log.txt".
  for (const std::string& path : *paths) there.push_back(remotePath(path, folder, child->os));
  auto picking = base::offThread([there, access = services_.network->access(), machine = child->machine, includeAll] {
    return pickPeer(there, access, machine, includeAll);
  });
  RemoteFilePick pick = co_await picking;
  co_await executor;
  if (alive.expired()) co_return refusal(std::string(kGoneText));
  // Set in each fetch, with no feature check as in newSend, since this node is the receiver.
  wire::WireAttachPlace place{.subfolder = to.value_or(wire::WireAttachPlace::fromMachine(child->machineName)),
                              .includeAll = includeAll ? std::optional<bool>(true) : std::nullopt};
  auto transfer = RemoteTransfer::make(TransferDirection::Fetch, child->machine, child->machineName, std::move(pick), place);
  // No card stands before a fetch. The user is asked only if the pull later holds back a large
  // folder.
  begin(transfer, *child, std::nullopt);
  auto waiting = transferOutcome(child, transfer, deadline, std::move(hungUp));
  co_return co_await waiting;
}

// Unlike pickLocal this has no failure result: what cannot be learned about a path is handed to
// CopyPaths as "no tree", and bad paths show up later in the pull's items.
RemoteFilePick RemoteDesk::pickPeer(const std::vector<std::string>& paths, const PeerFiles::Access& access,
                                    const std::string& machine, bool includeAll) {
  // Without a network each lookup answers nothing, so a pick is still built and the pull itself
  // reports what goes wrong.
  if (!access.network) return CopyPaths::pickPeer(paths, [](const std::string&) { return std::nullopt; });
  auto tree = PeerFiles::treeReader(access, machine, includeAll);
  return CopyPaths::pickPeer(paths, [&tree](const std::string& path) -> std::optional<wire::WireFolderTree> {
    auto got = tree(path);
    if (got.isError()) return std::nullopt;
    return got.releaseValue();
  });
}

// ---- waiting in a tool call ----

base::Task<RemoteDesk::CallResult> RemoteDesk::transferOutcome(std::shared_ptr<RemoteChild> child,
                                                               std::shared_ptr<RemoteTransfer> transfer,
                                                               base::Clock::SteadyTime deadline, HungUp hungUp) {
  // One wait loop serves new transfers and calls that come back with a handle. It reads the
  // transfer's state on each pass and returns a final result, an error, or a "call again" answer;
  // it moves no files itself.
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  while (true) {
    // Read before the state is looked at. A notification that comes between the checks and the
    // wait then has a newer count than `since` and is not slept through.
    const auto since = hub_.waits.notifiedCount();
    if (transfer->state == TransferState::Done) co_return CallResult{resultJson(transferResult(*child, *transfer)), false};
    if (transfer->state == TransferState::Failed)
      co_return refusal(transfer->error.value_or("Could not move the files."));
    // A send needs the session that receives it; a fetch does not. failTransfer sets the final
    // state, so the next pass leaves through the Failed branch above.
    if (transfer->direction == TransferDirection::Send && !child->isOpen()) {
      failTransfer(*transfer, *child, "The session on " + child->machineName + " closed.");
      continue;
    }
    // Ends only this call. The transfer belongs to the child and goes on without a listener.
    if (hungUp && hungUp())
      co_return refusal("Cancelled. The files keep moving; call this tool again with {session, transfer} to see the "
                        "result.");
    const auto at = services_.clock.steadyNow();
    // Running out of time is an ordinary answer, not an error: the agent gets the progress so far
    // and the handle to call with again.
    if (at >= deadline) co_return CallResult{resultJson(pendingTransfer(*child, *transfer)), false};
    // Wakes at the deadline or after waitCheck, whichever is earlier, because hungUp is polled and
    // sends no notification. The extra 10 ms puts the wake past the deadline, so the next pass
    // returns instead of sleeping once more.
    auto waiting = hub_.waits.wait(child->id, std::min(deadline + std::chrono::milliseconds(10), at + hub_.timing.waitCheck),
                                   base::WaitOptions{.check = std::nullopt, .since = since});
    co_await waiting;
    co_await executor;
    if (alive.expired()) co_return refusal(std::string(kGoneText));
  }
}

// True for an open file card or an unanswered large-folder card. Once the user has answered, it
// turns false even if the card has not been removed yet, so the agent is not told to remind a user
// who already replied.
bool RemoteDesk::waitsForCard(const RemoteTransfer& transfer) const {
  if (transfer.state == TransferState::Approval) return true;
  if (!transfer.largeCard) return false;
  const auto card = hub_.fileApprovals.find(*transfer.largeCard);
  return card != hub_.fileApprovals.end() && !card->second->decision;
}

// The answer for a transfer that is not final yet. It names the tool that fits the direction, so
// the agent's next call repeats the one it made, now with the handle.
WireJSON RemoteDesk::pendingTransfer(const RemoteChild& child, const RemoteTransfer& transfer) const {
  const std::string tool = transfer.direction == TransferDirection::Send ? "varnel_send_files" : "varnel_fetch_files";
  WireJSON out = WireJSON::object();
  out.set("session", WireJSON::string(child.id.text()));
  out.set("transfer", WireJSON::string(transfer.id));
  out.set("bytes", WireJSON::integer(transfer.bytes()));
  // Left out when the size is unknown, so that a reader does not take a 0 for an empty transfer.
  if (auto total = transfer.total()) out.set("total", WireJSON::integer(*total));
  if (waitsForCard(transfer)) {
    out.set("state", WireJSON::string("waitingApproval"));
    out.set("next", WireJSON::string("The user has not answered the file card in this chat yet. Tell the user in one "
                                     "short sentence, then call " +
                                     tool + " with {session, transfer} right away in this same turn to keep waiting."));
  } else {
    out.set("state", WireJSON::string("copying"));
    out.set("next", WireJSON::string("Still copying; this is not an error. Call " + tool +
                                     " again with {session, transfer} in this same turn until it returns done."));
  }
  return out;
}

// Done means at least one item arrived, so this result can carry files and failures side by side.
// Two files copied and one refused gives state "done", two entries in `files` and one in `failed`.
WireJSON RemoteDesk::transferResult(const RemoteChild& child, const RemoteTransfer& transfer) {
  const std::vector<PullItem> items = transfer.items();
  WireJSON out = WireJSON::object();
  out.set("session", WireJSON::string(child.id.text()));
  out.set("transfer", WireJSON::string(transfer.id));
  out.set("state", WireJSON::string("done"));
  out.set("bytes", WireJSON::integer(transfer.bytes()));
  WireJSON files = WireJSON::array();
  WireJSON skipped = WireJSON::array();
  WireJSON failed = WireJSON::array();
  bool anySkipped = false;
  bool anyFailed = false;
  for (const PullItem& item : items) {
    // An item that is done but has no attachment adds no entry to `files`, as there is no path to
    // give.
    if (item.state == PullItem::State::Done && item.attachment) {
      WireJSON file = WireJSON::object();
      file.set("from", WireJSON::string(item.source));
      file.set("path", WireJSON::string(item.attachment->path));
      if (item.attachment->isFolder()) file.set("folder", WireJSON::boolean(true));
      files.push(std::move(file));
    }
    // Checked whatever the item's state is: a folder that was copied can still name the subfolders
    // it left out.
    if (item.skipped)
      for (const std::string& name : *item.skipped) {
        skipped.push(WireJSON::string(name));
        anySkipped = true;
      }
  }
  for (const PullItem& item : items)
    if (failedOrCanceled(item)) {
      failed.push(WireJSON::string(itemFailure(item)));
      anyFailed = true;
    }
  // Failures inside an item, such as single files of a folder, apart from the failure of the item
  // itself. They follow the whole-item failures, and a done item can contribute to them.
  for (const PullItem& item : items)
    if (item.failures)
      for (const std::string& failure : *item.failures) {
        failed.push(WireJSON::string(failure));
        anyFailed = true;
      }
  out.set("files", std::move(files));
  // The key and its note appear only when something was skipped, so the hint about includeAll is
  // not given for nothing.
  if (anySkipped) {
    out.set("skipped", std::move(skipped));
    out.set("note", WireJSON::string(
                        "Skipped folders like node_modules or .git were not copied; pass includeAll: true if they are "
                        "needed."));
  }
  if (anyFailed) out.set("failed", std::move(failed));
  if (transfer.direction == TransferDirection::Fetch) {
    out.set("next", WireJSON::string("The files are on this PC now, inside this session's folder."));
  } else {
    out.set("machine", WireJSON::string(child.machineName));
    out.set("next", WireJSON::string("The files are on " + child.machineName +
                                     " now. Tell that session what to do with them with varnel_send (give the paths)."));
  }
  return out;
}

// ---- the transfer's life ----

void RemoteDesk::begin(std::shared_ptr<RemoteTransfer> transfer, RemoteChild& child,
                       std::optional<wire::WireRemoteRequest> asking) {
  // Must be in the map before the task below is spawned: runTransfer gets only ids and ends
  // quietly when it finds no transfer under them.
  child.transfers[transfer->id] = transfer;
  child.lastTransfer = transfer;
  child.callerAway = false;
  child.unclaimedSince.reset();
  // The card is put into the hub here, not in the task, because runTransfer takes a missing card
  // as a sign that the session closed and fails the transfer.
  if (asking) {
    transfer->state = TransferState::Approval;
    auto card = std::make_shared<RemoteFileApproval>();
    card->id = base::Uuid::random();
    card->caller = child.caller;
    card->child = child.id;
    card->transfer = transfer->id;
    card->request = std::move(*asking);
    hub_.fileApprovals[card->id] = card;
    transfer->approval = card->id;
    services_.marks->cardsChanged(child.caller);
  }
  services_.marks->childrenChanged(child.caller);
  base::spawn(services_.executor, "remote transfer",
              [weak = weak_from_this(), id = child.id, handle = transfer->id]() -> base::Task<void> {
                auto desk = weak.lock();
                if (!desk) co_return;
                auto running = desk->runTransfer(id, handle);
                // The strong reference is let go before the wait, so a card that stays unanswered
                // for minutes does not keep the desk alive. runTransfer checks its own weak
                // pointer after each suspension.
                desk.reset();
                co_await running;
              });
}

// Waits for the file card, if there is one, and then starts the copy. It ends as soon as the copy
// is started; from there on the reports in transferProgress drive the transfer.
base::Task<void> RemoteDesk::runTransfer(base::Uuid childID, std::string handle) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  if (alive.expired()) co_return;
  // Gives both records or neither. The returned shared pointers keep them usable in the loop even
  // if the hub drops the child meanwhile.
  const auto lookup = [&]() -> std::pair<std::shared_ptr<RemoteChild>, std::shared_ptr<RemoteTransfer>> {
    const auto child = hub_.children.find(childID);
    if (child == hub_.children.end()) return {};
    const auto transfer = child->second->transfers.find(handle);
    if (transfer == child->second->transfers.end()) return {};
    return {child->second, transfer->second};
  };
  auto [child, transfer] = lookup();
  if (!child || !transfer) co_return;
  if (!transfer->approval) {
    transfer->state = TransferState::Copying;
    start(*transfer, *child);
    co_return;
  }
  const auto deadline = services_.clock.steadyNow() + transferSeconds(hub_.timing.approval);
  while (true) {
    const auto since = hub_.waits.notifiedCount();
    // The transfer may have been failed elsewhere during the wait, for example by transferOutcome
    // when the child closed; it must not be started after that.
    if (transfer->isFinal() || !transfer->approval) co_return;
    const auto found = hub_.fileApprovals.find(*transfer->approval);
    // Nobody answered and yet the card is gone, so the wait ends with a failure instead of running
    // to the deadline.
    if (found == hub_.fileApprovals.end()) {
      transfer->approval.reset();
      failTransfer(*transfer, *child, "The session closed before the user answered.");
      co_return;
    }
    const std::shared_ptr<RemoteFileApproval> card = found->second;
    // Looked at before the deadline, so an answer that came in just before time ran out still
    // counts.
    if (card->decision) {
      dropFileApproval(card->id);
      transfer->approval.reset();
      if (!*card->decision) {
        failTransfer(*transfer, *child, "The user declined moving the files.");
        co_return;
      }
      // Set before start(): if the link is down at that moment, start() returns without sending,
      // and resumeTransfers later picks up only sends that are Copying.
      transfer->state = TransferState::Copying;
      services_.marks->childrenChanged(child->caller);
      start(*transfer, *child);
      co_return;
    }
    if (services_.clock.steadyNow() >= deadline) {
      dropFileApproval(card->id);
      transfer->approval.reset();
      // The division drops the remainder: 600 seconds reads "10 minutes", 150 reads "2 minutes".
      failTransfer(*transfer, *child,
                   "The user did not answer within " + std::to_string(static_cast<std::int64_t>(hub_.timing.approval / 60)) +
                       " minutes, so the files were not moved.");
      co_return;
    }
    auto waiting = hub_.waits.wait(childID, deadline + std::chrono::milliseconds(10),
                                   base::WaitOptions{.check = std::nullopt, .since = since});
    co_await waiting;
    co_await executor;
    if (alive.expired()) co_return;
  }
}

// Sends off one pull under the current request id, for a first try and for a resend alike. A send
// is a message to the child's node; a fetch is a pull object in this node. Both report back
// through transferProgress.
void RemoteDesk::start(RemoteTransfer& transfer, RemoteChild& child) {
  // Only folders that are still pending are named. After a resend, a folder that already arrived
  // is in pick.folders but no longer in the path list.
  std::vector<std::string> folders;
  for (const std::string& folder : transfer.pick.folders)
    if (std::find(transfer.pending.begin(), transfer.pending.end(), folder) != transfer.pending.end())
      folders.push_back(folder);
  const std::string self = services_.network->selfMachine();
  if (transfer.direction == TransferDirection::Send) {
    if (!child.link || !child.session) {
      if (!child.isOpen()) failTransfer(transfer, child, "The session on " + child.machineName + " closed.");
      // Otherwise the transfer waits for the link to come back.
      return;
    }
    // The receiving PC, and only it, may read the picked paths while the transfer runs.
    if (transfer.source == self && !transfer.granted && services_.transfers) {
      // Granted under the transfer's id, not the request's, so a resend with a new request id
      // keeps using the same grant; the flag stops it from being given twice. release() takes it
      // back.
      services_.transfers->grant(transfer.id, child.machine, transfer.pick.paths);
      transfer.granted = true;
    }
    // The child's node repeats the request id in its reports, and that id is how they find this
    // transfer again.
    child.link->send(wire::ClientMessage::AttachFromMachine{.request = transfer.request,
                                                            .session = *child.session,
                                                            .machine = transfer.source,
                                                            .paths = transfer.pending,
                                                            .folders = folders,
                                                            .place = transfer.place});
    services_.log.info(child.machineName + " 세션에 파일 " + std::to_string(transfer.pending.size()) + "개를 보내요 (" +
                       transferShortID(transfer.id) + ")");
    return;
  }
  if (!services_.transfers) {
    failTransfer(transfer, child, "Could not fetch the files: this PC cannot copy files from other PCs.");
    return;
  }
  const std::weak_ptr<RemoteDesk> weak = weak_from_this();
  base::Executor& executor = services_.executor;
  // The pull may report from outside the actor, so the snapshot is moved into a posted task. Only
  // a weak pointer and the child's id are captured, so a running pull does not hold the desk.
  auto report = [weak, &executor, id = child.id](wire::WireAttachPull snapshot) {
    executor.post([weak, id, snapshot = std::move(snapshot)]() mutable {
      if (auto desk = weak.lock()) desk->transferProgress(id, std::move(snapshot));
    });
  };
  // The session is the caller here, not the child as in a send, because the files land in the
  // caller's folder.
  auto made = services_.transfers->makePull(wire::ClientMessage::AttachFromMachine{.request = transfer.request,
                                                                        .session = child.caller,
                                                                        .machine = transfer.source,
                                                                        .paths = transfer.pending,
                                                                        .folders = folders,
                                                                        .place = transfer.place},
                                 std::move(report));
  if (auto* refused = std::get_if<std::string>(&made)) {
    failTransfer(transfer, child, "Could not fetch the files: " + *refused);
    return;
  }
  auto pull = std::get<std::shared_ptr<core::AttachmentPull>>(std::move(made));
  // Stored before start(), so that a first report or a cancel can already find the pull. The key
  // with its "remote|" prefix is rebuilt in transferProgress, stopFetch and confirmLarge and must
  // stay the same in each.
  hub_.fetches["remote|" + transfer.request] = pull;
  services_.log.info(child.machineName + "에서 파일 " + std::to_string(transfer.pending.size()) + "개를 가져와요 (" +
                     transferShortID(transfer.id) + ")");
  pull->start(pulls());
}

// Takes a snapshot from either kind of pull, stores it, deals with held-back large folders and
// closes the transfer when the pull has finished.
void RemoteDesk::transferProgress(const base::Uuid& childID, wire::WireAttachPull report) {
  const auto found = hub_.children.find(childID);
  if (found == hub_.children.end()) return;
  const std::shared_ptr<RemoteChild> child = found->second;
  std::shared_ptr<RemoteTransfer> transfer;
  // Matched by the current request id. resumeTransfers gives a resent transfer a new one, so a
  // late report of the replaced pull matches nothing and is dropped.
  for (const auto& [id, candidate] : child->transfers)
    if (candidate->request == report.request) {
      transfer = candidate;
      break;
    }
  // A report that arrives after a failure or a cancel must not bring the transfer back to life.
  if (!transfer || transfer->state != TransferState::Copying) return;
  // A report is a full snapshot and replaces the one before it; finished items of earlier pulls
  // are kept apart in `earlier`.
  transfer->progress = std::move(report);
  for (const PullItem& item : transfer->progress->items) {
    if (item.state != PullItem::State::Confirm) continue;
    // Asked once per transfer. Files given at the open were approved with it (`largeApproved`) and
    // are confirmed with no card.
    if (!transfer->largeCard) {
      if (transfer->largeApproved) {
        confirmLarge(*transfer, *child);
      } else {
        askLarge(*transfer, *child);
      }
    } else if (const auto card = hub_.fileApprovals.find(*transfer->largeCard);
               card == hub_.fileApprovals.end() && transfer->largeAllowed) {
      // A resent pull holds its large folders again: the user already allowed them.
      confirmLarge(*transfer, *child);
    }
    // The confirmation carries only the request id, not an item, so the first held item speaks for
    // the whole pull.
    break;
  }
  if (transfer->progress->isFinished()) {
    // Erased under the request id that is still current, before finish() settles the transfer; a
    // later stopFetch then finds nothing to cancel.
    if (transfer->direction == TransferDirection::Fetch) hub_.fetches.erase("remote|" + transfer->request);
    finish(*transfer, *child);
  }
  hub_.waits.notify(childID);
  services_.marks->childrenChanged(child->caller);
}

void RemoteDesk::release(RemoteTransfer& transfer) {
  // Replaces the grant made in start() with an empty one under the same id, which ends the other
  // PC's reading. The flag makes repeated calls do nothing.
  if (transfer.granted && services_.transfers) services_.transfers->grant(transfer.id, {}, {});
  transfer.granted = false;
}

// Settles a transfer whose pull has ended. One done item is enough for Done; with none it goes
// through failTransfer. With 1 done and 2 failed items the state is Done, the log says 1/3 and the
// failures appear in the result.
void RemoteDesk::finish(RemoteTransfer& transfer, RemoteChild& child) {
  const std::vector<PullItem> items = transfer.items();
  const auto done = std::count_if(items.begin(), items.end(), [](const PullItem& item) { return item.state == PullItem::State::Done; });
  if (done == 0) {
    std::optional<std::string> first;
    for (const PullItem& item : items)
      if (failedOrCanceled(item) && item.error) {
        first = item.error;
        break;
      }
    failTransfer(transfer, child, first ? "No file was copied: " + *first : std::string("No file was copied."));
    return;
  }
  transfer.state = TransferState::Done;
  release(transfer);
  services_.log.info(child.machineName + " 파일 옮기기를 마쳤어요 (" + transferShortID(transfer.id) + ", " + std::to_string(done) +
                     "/" + std::to_string(items.size()) + ")");
  // Only the transfer made at the open can hold back a task; for any other the work ends here.
  if (child.openTransfer != transfer.id || !child.heldTask) return;
  // Copied and cleared first, so the task leaves the child once: either it is sent below or a
  // failure text takes its place.
  const std::string task = *child.heldTask;
  child.heldTask.reset();
  std::string reasons;
  std::vector<std::string> mentions;
  for (const PullItem& item : items) {
    if (failedOrCanceled(item)) reasons += (reasons.empty() ? "" : "; ") + itemFailure(item);
    if (item.state == PullItem::State::Done && item.attachment) mentions.push_back(item.attachment->mention);
  }
  // Stricter than the transfer itself: one missing file keeps the task back, since it was written
  // for the full set. The transfer stays Done, and the agent learns about the task from
  // heldTaskFailure.
  if (!reasons.empty()) {
    child.heldTaskFailure = heldFailureText(child, reasons);
    hub_.waits.notify(child.id);
    return;
  }
  sendHeldTask(task, mentions, child);
}

// The common way to a failed state: records the reason, ends the grant, gives up a held task and
// wakes whoever waits on the child.
void RemoteDesk::failTransfer(RemoteTransfer& transfer, RemoteChild& child, const std::string& text) {
  // The first outcome stands. Several paths can fail the same transfer, such as a closed session
  // and a card timeout, and the later one must not overwrite the reason.
  if (transfer.isFinal()) return;
  transfer.state = TransferState::Failed;
  transfer.error = text;
  release(transfer);
  services_.log.info(child.machineName + " 파일 옮기기 실패 (" + transferShortID(transfer.id) + "): " + text);
  if (child.openTransfer == transfer.id && child.heldTask) {
    child.heldTask.reset();
    child.heldTaskFailure = heldFailureText(child, text);
  }
  hub_.waits.notify(child.id);
  services_.marks->childrenChanged(child.caller);
}

// Stops the copying side first and then records the failure. For a send without a link no cancel
// can be delivered, so only the record changes; a failed transfer is not resent when the link
// returns.
void RemoteDesk::cancel(RemoteTransfer& transfer, RemoteChild& child, const std::string& text) {
  if (transfer.direction == TransferDirection::Fetch) {
    stopFetch(transfer);
  } else if (child.link) {
    child.link->send(wire::ClientMessage::CancelAttach{transfer.request});
  }
  failTransfer(transfer, child, text);
}

void RemoteDesk::stopFetch(RemoteTransfer& transfer) {
  const auto found = hub_.fetches.find("remote|" + transfer.request);
  if (found == hub_.fetches.end()) return;
  // The local pointer keeps the pull alive after the erase. With the entry already gone, a second
  // call returns at the check above.
  auto pull = found->second;
  hub_.fetches.erase(found);
  // Cancelling removes what the pull had half written before it returns.
  pull->cancel();
}

// ---- cards ----

void RemoteDesk::askLarge(RemoteTransfer& transfer, RemoteChild& child) {
  const bool fetch = transfer.direction == TransferDirection::Fetch;
  const std::string self = services_.network->selfMachine();
  std::string folder;
  // A fetch lands in the caller's folder, a send in the child's. If the caller has no workspace
  // any more, the card shows an empty folder.
  if (fetch) {
    if (auto workspace = services_.sessions.list().workspace(child.caller)) folder = workspace->folderPath;
  } else {
    folder = destinationFolder(child, transfer.place);
  }
  auto card = std::make_shared<RemoteFileApproval>();
  card->id = base::Uuid::random();
  card->caller = child.caller;
  card->child = child.id;
  card->transfer = transfer.id;
  card->request = wire::WireRemoteRequest{
      .machine = child.machine,
      .machineName = child.machineName,
      .os = child.os,
      .folder = folder,
      .task = "",
      .model = std::nullopt,
      .files = transfer.pick.files,
      .from = !fetch && transfer.source != self && transfer.source != child.machine
                  ? std::optional<std::string>(transfer.sourceName)
                  : std::nullopt,
      .fetch = fetch ? std::optional<bool>(true) : std::nullopt};
  hub_.fileApprovals[card->id] = card;
  // Kept after the card is gone, as the mark that the question was asked. Together with
  // `largeAllowed` it lets a resent pull be confirmed without asking again.
  transfer.largeCard = card->id;
  services_.marks->cardsChanged(child.caller);
  base::spawn(services_.executor, "large folder card",
              [weak = weak_from_this(), id = child.id, handle = transfer.id, cardID = card->id]() -> base::Task<void> {
                auto desk = weak.lock();
                if (!desk) co_return;
                auto waiting = desk->waitLarge(id, handle, cardID);
                desk.reset();
                co_await waiting;
              });
}

// Follows one large-folder card to an answer, the deadline or the end of its transfer. The pull is
// already running and holds the folder back meanwhile, so a no has to cancel it, while runTransfer
// has nothing to stop yet.
base::Task<void> RemoteDesk::waitLarge(base::Uuid childID, std::string handle, base::Uuid cardID) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  if (alive.expired()) co_return;
  const auto deadline = services_.clock.steadyNow() + transferSeconds(hub_.timing.approval);
  while (true) {
    const auto since = hub_.waits.notifiedCount();
    // Found anew on each pass; an iterator kept across the wait could point to a child that has
    // been removed.
    const auto child = hub_.children.find(childID);
    std::shared_ptr<RemoteTransfer> transfer;
    if (child != hub_.children.end())
      if (auto found = child->second->transfers.find(handle); found != child->second->transfers.end())
        transfer = found->second;
    // The transfer ended by another way, so the question no longer matters and the card must not
    // stay in the chat.
    if (!transfer || transfer->state != TransferState::Copying) {
      dropFileApproval(cardID);
      co_return;
    }
    const auto card = hub_.fileApprovals.find(cardID);
    if (card == hub_.fileApprovals.end()) {
      cancel(*transfer, *child->second, "The session closed before the user answered.");
      co_return;
    }
    if (card->second->decision) {
      // Copied out before the drop, which erases the entry `card` points to.
      const bool allowed = *card->second->decision;
      dropFileApproval(cardID);
      if (!allowed) {
        cancel(*transfer, *child->second, "The user declined copying the large folder.");
      } else {
        // Remembered before confirming: if the link is down now, the resent pull holds its folders
        // again and transferProgress confirms them from this flag.
        transfer->largeAllowed = true;
        confirmLarge(*transfer, *child->second);
      }
      co_return;
    }
    if (services_.clock.steadyNow() >= deadline) {
      dropFileApproval(cardID);
      cancel(*transfer, *child->second, "The user did not answer about the large folder in time.");
      co_return;
    }
    auto waiting = hub_.waits.wait(childID, deadline + std::chrono::milliseconds(10),
                                   base::WaitOptions{.check = std::nullopt, .since = since});
    co_await waiting;
    co_await executor;
    if (alive.expired()) co_return;
  }
}

// Tells the pull to go on with the folders it held back, over the link for a send and directly for
// a fetch. With no link or no stored pull it does nothing.
void RemoteDesk::confirmLarge(RemoteTransfer& transfer, RemoteChild& child) {
  if (transfer.direction == TransferDirection::Send) {
    if (child.link) child.link->send(wire::ClientMessage::ConfirmAttach{transfer.request});
    return;
  }
  if (const auto found = hub_.fetches.find("remote|" + transfer.request); found != hub_.fetches.end())
    found->second->confirm();
}

// Removes a card and tells both sides: waiters on the child wake, and the caller's card list is
// refreshed. A card that is already gone is ignored.
void RemoteDesk::dropFileApproval(const base::Uuid& card) {
  const auto found = hub_.fileApprovals.find(card);
  if (found == hub_.fileApprovals.end()) return;
  // Holds the card past the erase, as its child and caller are still needed for the two notices
  // below.
  const std::shared_ptr<RemoteFileApproval> approval = found->second;
  hub_.fileApprovals.erase(found);
  hub_.waits.notify(approval->child);
  services_.marks->cardsChanged(approval->caller);
}

std::vector<wire::WirePermission> RemoteDesk::fileApprovalCards(const base::Uuid& session) const {
  std::vector<const RemoteFileApproval*> waiting;
  for (const auto& [id, approval] : hub_.fileApprovals)
    if (approval->caller == session && !approval->decision) waiting.push_back(approval.get());
  // Sorted by id text to give the same order on each call; the order says nothing about which card
  // came first.
  std::sort(waiting.begin(), waiting.end(),
            [](const RemoteFileApproval* a, const RemoteFileApproval* b) { return a->id.text() < b->id.text(); });
  std::vector<wire::WirePermission> cards;
  for (const RemoteFileApproval* approval : waiting) cards.push_back(approval->permission());
  return cards;
}

// True only for a card that belongs to this session and still waits, so another session cannot
// answer it and a second answer finds nothing.
bool RemoteDesk::isFileCard(const base::Uuid& card, const base::Uuid& session) const {
  const auto found = hub_.fileApprovals.find(card);
  return found != hub_.fileApprovals.end() && found->second->caller == session && !found->second->decision;
}

// Only records the answer and wakes the waiter. Removing the card and starting or cancelling the
// copy is left to runTransfer or waitLarge, whichever waits on it.
bool RemoteDesk::answerFileCard(const base::Uuid& card, const base::Uuid& session,
                                const wire::ClientMessage::Decision& decision) {
  if (!isFileCard(card, session)) return false;
  const std::shared_ptr<RemoteFileApproval> approval = hub_.fileApprovals.at(card);
  // Whatever is not an Allow counts as a no.
  approval->decision = std::holds_alternative<wire::ClientMessage::Decision::Allow>(decision.value);
  hub_.waits.notify(approval->child);
  services_.marks->cardsChanged(session);
  return true;
}

// ---- the child's life ----

void RemoteDesk::resumeTransfers(RemoteChild& child) {
  // Collects just the sends that were copying. Fetches run in this node without the child's link,
  // and a transfer still at its card is started by runTransfer later.
  std::vector<std::shared_ptr<RemoteTransfer>> running;
  for (const auto& [id, transfer] : child.transfers)
    if (transfer->direction == TransferDirection::Send && transfer->state == TransferState::Copying) running.push_back(transfer);
  for (const auto& transfer : running) {
    // Only done items are carried over, so failed and half-received ones are tried again. With a
    // done, b half copied and c waiting, `earlier` gains a and `pending` becomes b and c; the
    // bytes counted for b drop out until it is reported anew.
    if (transfer->progress)
      for (const PullItem& item : transfer->progress->items)
        if (item.state == PullItem::State::Done) transfer->earlier.push_back(item);
    transfer->pending.clear();
    for (const std::string& path : transfer->pick.paths)
      if (std::none_of(transfer->earlier.begin(), transfer->earlier.end(),
                       [&](const PullItem& item) { return item.source == path; }))
        transfer->pending.push_back(path);
    // Must go once its done items are in `earlier`, or items() would list them twice and bytes()
    // count them twice.
    transfer->progress.reset();
    // Each path had arrived and only the closing report was lost with the link, so the transfer is
    // settled here instead of sending an empty request.
    if (transfer->pending.empty()) {
      finish(*transfer, child);
      continue;
    }
    // Changed before start(), which sends it; reports still under way for the old pull then match
    // no transfer.
    transfer->request = base::Uuid::random().lowerText();
    services_.log.info(child.machineName + "와 다시 이어 남은 파일 " + std::to_string(transfer->pending.size()) +
                       "개를 다시 보내요 (" + transferShortID(transfer->id) + ")");
    start(*transfer, child);
  }
  hub_.waits.notify(child.id);
}

// Sends the files given at the open, always from this PC and with no file card. The transfer it
// makes is the one finish() and failTransfer() look at when they decide about the held task.
void RemoteDesk::sendOpenFiles(RemoteFilePick pick, RemoteChild& child, bool includeAll) {
  const std::string self = services_.network->selfMachine();
  const std::string name = services_.here->nodeName();
  wire::WireAttachPlace place{.subfolder = wire::WireAttachPlace::fromMachine(name),
                              .includeAll = includeAll ? std::optional<bool>(true) : std::nullopt};
  auto transfer = RemoteTransfer::make(TransferDirection::Send, self, name, std::move(pick), place);
  transfer->largeApproved = true;
  // Set before begin(), so that even a transfer that fails at once is recognized as the open one
  // and does not leave the task held.
  child.openTransfer = transfer->id;
  begin(transfer, child, std::nullopt);
}

// Sends the task that waited for the files, with the mentions of what arrived worked into its
// text. finish() has already cleared heldTask, so from here the task is either sent or replaced by
// a failure text.
void RemoteDesk::sendHeldTask(const std::string& task, const std::vector<std::string>& mentions, RemoteChild& child) {
  // The link can be gone even though the files arrived, for instance when the last report came
  // just before it broke.
  if (!child.link || !child.session) {
    child.heldTaskFailure = heldFailureText(child, "the connection to that PC was lost");
    hub_.waits.notify(child.id);
    return;
  }
  child.link->send(wire::ClientMessage::Send{.session = *child.session,
                                             .text = core::AttachmentReference::message(task, mentions),
                                             .files = std::nullopt});
  startRemoteTurn(child, now());
  services_.marks->childrenChanged(child.caller);
  hub_.waits.notify(child.id);
}

// Winds up what belongs to a caller that has ended: open cards are answered with no, grants are
// withdrawn, running fetches are stopped. Sends keep their state here and lose only their grant.
void RemoteDesk::remoteFilesCallerEnded(const base::Uuid& session) {
  std::vector<base::Uuid> woken;
  for (const auto& [id, approval] : hub_.fileApprovals)
    if (approval->caller == session && !approval->decision) {
      // Recorded as a refusal rather than erased, so the coroutine waiting on the card wakes,
      // removes it and fails or cancels its transfer in the usual way.
      approval->decision = false;
      woken.push_back(approval->child);
    }
  for (const auto& [id, child] : hub_.children) {
    if (child->caller != session) continue;
    for (const auto& [handle, transfer] : child->transfers) {
      // Nothing is read for a session that is gone: the other PC's grant ends with it.
      release(*transfer);
      if (transfer->direction != TransferDirection::Fetch || transfer->state != TransferState::Copying) continue;
      // The pull is stopped before the state is set, so no further file is written into the folder
      // of a session that has ended.
      stopFetch(*transfer);
      transfer->state = TransferState::Failed;
      transfer->error = "This session closed.";
    }
    woken.push_back(child->id);
  }
  // Notified after both loops, so nothing that a wake-up sets off can change the maps while they
  // are walked. A child may be listed twice; the second notice only causes one more look.
  for (const base::Uuid& id : woken) hub_.waits.notify(id);
}

}  // namespace varnel::kit
