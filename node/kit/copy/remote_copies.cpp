/*
 * Answers the agent's calls that put files on another PC, get files from one, or wait for a copy
 * already under way. Each copy is a RemoteCopyCall in `services_.calls`, filed early and then
 * driven by link events (a put) or by the reports of a local pull (a get). Both paths end in
 * finish or fail, which settle the call once, release what it held and wake the waiters. A put or
 * get waits in `outcome` for one time slice; if the copy is still running the agent receives a
 * handle and calls varnelFilesWait. The methods are coroutines, so after a suspension they must
 * check that this object still exists and that their call is still filed before going on.
 */
#include "node/kit/copy/remote_copies.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/async/blocking_pool.h"
#include "base/files/checked_files.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/core/fileaccess/attachment_store.h"
#include "node/core/fileaccess/file_drop.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/copy/copy_results.h"
#include "node/kit/copy/remote_copy_io.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/vocabulary/wire_coding.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using base::WireJSON;
using Direction = core::RemoteCopy::Direction;
using State = core::RemoteCopy::Result::State;

namespace {

const std::string kCopyOpenTerminals = "\"Open terminals\"";

// The second field marks the result as an error for the agent; `result` sets it to false.
MCPServer::CallResult copyFailure(std::string text) { return {std::move(text), true}; }

std::string copyTrimmed(std::string_view text) { return std::string(base::text::trimmingWhitespaceAndNewlines(text)); }

// A missing key, a value that is not a string and a blank string all give "", so callers have one
// case to test for.
std::string copyArgument(const WireJSON& arguments, std::string_view key) {
  const WireJSON* value = arguments[key];
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? copyTrimmed(*text) : std::string();
}

// Just the JSON value true counts; the string "true" or a number does not.
bool isTrue(const WireJSON& arguments, std::string_view key) {
  const WireJSON* value = arguments[key];
  return value && value->boolValue() == std::optional<bool>(true);
}

// The string elements of "paths", trimmed, blank ones dropped.
std::vector<std::string> pathList(const WireJSON& arguments) {
  std::vector<std::string> out;
  for (const std::string& path : core::RemoteCopy::pathArguments(arguments)) {
    std::string text = copyTrimmed(path);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}


// Folders are recognised by exact text, so `folders` must spell a path the way `paths` does.
std::vector<wire::WireAttachPull::Item> itemsOf(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& folders) {
  std::vector<wire::WireAttachPull::Item> items;
  for (const std::string& path : paths) {
    const bool folder = std::find(folders.begin(), folders.end(), path) != folders.end();
    items.push_back(core::AttachmentPull::item(path, CopyPaths::entryName(path), folder));
  }
  return items;
}

}  // namespace

// `self_` holds nothing but the address of this object. Coroutines and callbacks keep a weak
// pointer to it: once the object is destroyed the pointer expires, and they know not to touch a
// member.
RemoteCopies::RemoteCopies(Services services)
    : peer_(services.peer), services_(std::move(services)), self_(std::make_shared<RemoteCopies*>(this)) {}

// Waits for a pull's report that is being posted, then closes the gate, so later reports no longer
// reach for the executor.
RemoteCopies::~RemoteCopies() {
  std::lock_guard held(gate_->lock);
  gate_->open = false;
}

// Compares the pointer as well as the id. A coroutine can hold a call long after it was taken out
// of the map, and this is how it finds out.
bool RemoteCopies::filed(const std::shared_ptr<RemoteCopyCall>& call) const {
  auto found = services_.calls.find(call->id);
  return found != services_.calls.end() && found->second == call;
}

// For a start that failed: gives back what the call held and removes it, so the agent gets the
// error at once and no transfer to wait for. The caller's shared pointer keeps the record readable
// afterwards.
void RemoteCopies::forget(const std::shared_ptr<RemoteCopyCall>& call) {
  release(*call);
  if (filed(call)) services_.calls.erase(call->id);
}

// Gives either the checked machine and paths or the text of the first refusal, and changes no
// state, so returning early needs no clean-up.
std::variant<RemoteCopies::Checked, std::string> RemoteCopies::copyArguments(const WireJSON& arguments,
                                                                             const base::Uuid& caller) {
  if (auto refused = peer().callerRefusal ? peer().callerRefusal(caller) : std::nullopt) return *refused;
  const std::string machine = copyArgument(arguments, "machine");
  if (machine.empty()) return std::string("machine is required: the PC's name or id from varnel_list_machines.");
  std::vector<std::string> paths = pathList(arguments);
  if (paths.empty()) return std::string("paths is required: a list of files or folders.");
  if (paths.size() > kPathLimit)
    return "At most " + std::to_string(kPathLimit) + " paths at a time; copy a folder instead.";
  // Counts this caller's own running copies; a copy that has ended no longer takes a place.
  if (PeerCaller::runningOf(services_.calls, caller) >= kRunningLimit)
    return "At most " + std::to_string(kRunningLimit) +
           " copies can run at once from this session. Wait for one with varnel_files_wait.";
  Lookup found = peer().machine(machine, kHereHint);
  if (auto* refusal = std::get_if<std::string>(&found)) return *refusal;
  return Checked{std::get<wire::WireNet::Machine>(std::move(found)), std::move(paths)};
}

// The random id serves both as the key in the map and as the handle the agent passes to
// varnelFilesWait. From this point the call counts toward the limit, and each failed exit has to
// forget it.
std::shared_ptr<RemoteCopyCall> RemoteCopies::file(const base::Uuid& caller, Direction direction,
                                                   const Checked& checked, std::string folder) {
  auto call = std::make_shared<RemoteCopyCall>();
  call->id = base::Uuid::random();
  call->caller = caller;
  call->direction = direction;
  call->machine = checked.machine.id;
  call->machineName = checked.machine.name;
  call->paths = checked.paths;
  call->folder = std::move(folder);
  call->startedAt = now();
  services_.calls[call->id] = call;
  return call;
}

// The steps that put and get share. The deadline is fixed before the checks, so the time spent on
// picking and connecting later comes out of the same slice.
base::Task<std::variant<RemoteCopies::Begun, RemoteCopies::CallResult>> RemoteCopies::begin(WireJSON arguments,
                                                                                           base::Uuid caller) {
  auto arriving = peer_.arrive();
  // False means that this object is gone, so the answer is built without touching a member.
  if (!co_await arriving) co_return copyFailure(std::string(kGone));
  const auto deadline = peer().clock.steadyNow() + peer().callSlice;
  auto checking = copyArguments(arguments, caller);
  if (auto* refusal = std::get_if<std::string>(&checking)) co_return copyFailure(*refusal);
  co_return Begun{.checked = std::get<Checked>(std::move(checking)),
                  .includeAll = isTrue(arguments, "includeAll"),
                  .deadline = deadline};
}

base::Task<RemoteCopies::CallResult> RemoteCopies::varnelPutFiles(WireJSON arguments, base::Uuid caller,
                                                                  HungUp hungUp) {
  // Taken out before the first suspension: `co_await executor` must work even if this object has
  // been destroyed by then, when peer() could no longer be called.
  base::Executor& executor = peer().executor;
  const std::weak_ptr<RemoteCopies*> alive = self_;
  auto beginning = begin(arguments, caller);
  auto begun = co_await beginning;
  if (auto* answer = std::get_if<CallResult>(&begun)) co_return *answer;
  const Begun started = std::get<Begun>(std::move(begun));
  const Checked& checked = started.checked;
  const bool includeAll = started.includeAll;
  const auto deadline = started.deadline;
  // Set when a third PC is the source. A `from` that names this PC, by id or by name in any letter
  // case, leaves it empty: on a PC called "Desk", "desk" means the files are here.
  std::optional<wire::WireNet::Machine> from;
  if (std::string fromText = copyArgument(arguments, "from");
      !fromText.empty() && fromText != (services_.selfMachine ? services_.selfMachine() : std::string()) &&
      base::text::lowercased(fromText) != base::text::lowercased(peer().nodeName())) {
    Lookup found = peer().machine(fromText, "");
    if (auto* refusal = std::get_if<std::string>(&found)) co_return copyFailure(*refusal);
    from = std::get<wire::WireNet::Machine>(std::move(found));
    if (from->id == checked.machine.id)
      co_return copyFailure("from and machine are the same PC. To copy files within " + from->name +
                        ", use varnel_run there.");
    // A relative path has a base on this PC, the session's folder, but none on another one.
    for (const std::string& path : checked.paths)
      if (!CopyPaths::isAbsolutePath(path))
        co_return copyFailure("With from, paths must be absolute paths on " + from->name + ".");
  }
  std::optional<std::string> to = copyArgument(arguments, "to");
  if (to->empty()) to.reset();
  // Filed before the first suspension: the limit counts it from here on.
  auto call = file(caller, Direction::Put, checked, to.value_or(""));
  if (from) call->source = from->name;

  std::variant<RemoteFilePick, RemoteFileFailure> picked;
  if (from) {
    // Reading trees over the network blocks, so it runs off the executor, with captures by value
    // so that it does not depend on this object.
    auto picking = base::offThread([access = services_.access, machine = from->id, name = from->name,
                                    paths = checked.paths, includeAll] {
      auto tree = RemoteCopyIO::peerTreeReader(access, machine, name, includeAll);
      return CopyPaths::pickPeer(paths, [&tree](const std::string& path) -> std::optional<wire::WireFolderTree> {
        auto got = tree(path);
        if (got.isError()) return std::nullopt;
        return got.releaseValue();
      });
    });
    picked = co_await picking;
  } else {
    // Relative paths start at the session's folder, or at the home folder when the session has
    // none.
    std::string base = services_.sessionFolder ? services_.sessionFolder(caller).value_or(services_.home)
                                               : services_.home;
    auto picking = base::offThread([paths = checked.paths, base = std::move(base), home = services_.home,
                                    includeAll] { return CopyPaths::pickHere(paths, base, home, includeAll); });
    picked = co_await picking;
  }
  // The work above ended on another thread. Coming back to the executor first and testing `alive`
  // next is the order needed before any member is read.
  co_await executor;
  if (alive.expired()) co_return copyFailure(std::string(kGone));
  // The call can be taken out while this coroutine is suspended, for instance by callerEnded,
  // which stops it with a reason. That reason is returned when there is one.
  if (!filed(call)) co_return copyFailure(call->error.value_or(std::string(kNotHosted)));
  if (auto* refusal = std::get_if<RemoteFileFailure>(&picked)) {
    forget(call);
    co_return copyFailure(refusal->text);
  }
  const RemoteFilePick pick = std::get<RemoteFilePick>(std::move(picked));

  auto connecting = connect(call, deadline);
  auto connectError = co_await connecting;
  co_await executor;
  if (alive.expired()) co_return copyFailure(std::string(kGone));
  if (connectError) {
    forget(call);
    co_return copyFailure(*connectError);
  }
  if (!filed(call)) co_return copyFailure(call->error.value_or(std::string(kNotHosted)));
  // The link can close after connect() reported success; copyEvent then empties it.
  if (!call->link) {
    forget(call);
    co_return copyFailure("Lost the connection to " + call->machineName + ".");
  }
  const std::string self = services_.selfMachine ? services_.selfMachine() : std::string();
  if (!from) {
    // The receiving PC, and only it, may read the picked paths while this copy runs.
    if (services_.grant) services_.grant(call->handle(), call->machine, pick.paths);
    call->sending = true;
  }
  // An empty `to` stays unset, which leaves the choice of folder to the receiving PC; its reports
  // name the folder it took. With `from` set, that PC pulls from the third one directly and no
  // grant is made here.
  wire::WireCopyStart start{.copy = call->handle(),
                            .source = from ? from->id : self,
                            .paths = pick.paths,
                            .folders = pick.folders,
                            .to = to,
                            .sourceName = from ? from->name : peer().nodeName(),
                            .includeAll = includeAll ? std::optional<bool>(true) : std::nullopt,
                            .callerMachineName = peer().nodeName()};
  call->link->send(wire::ClientMessage::StartCopy{std::move(start)});
  peer().log.info(call->machineName + "로 파일 " + std::to_string(pick.paths.size()) + "개를 보내요 (" +
                     call->handle().substr(0, 8) + ")");
  auto waiting = outcome(call, deadline, std::move(hungUp));
  co_return co_await waiting;
}

base::Task<RemoteCopies::CallResult> RemoteCopies::varnelGetFiles(WireJSON arguments, base::Uuid caller,
                                                                  HungUp hungUp) {
  base::Executor& executor = peer().executor;
  const std::weak_ptr<RemoteCopies*> alive = self_;
  auto beginning = begin(arguments, caller);
  auto begun = co_await beginning;
  if (auto* answer = std::get_if<CallResult>(&begun)) co_return *answer;
  const Begun started = std::get<Begun>(std::move(begun));
  const Checked& checked = started.checked;
  const bool includeAll = started.includeAll;
  const auto deadline = started.deadline;
  // A get needs the session's folder to know where files go, so unlike a put it does not fall back
  // to the home folder.
  const std::optional<std::string> sessionFolder =
      services_.sessionFolder ? services_.sessionFolder(caller) : std::nullopt;
  if (!sessionFolder) co_return copyFailure(std::string(kNotHosted));
  std::optional<std::string> to = copyArgument(arguments, "to");
  if (to->empty()) to.reset();
  auto place = CopyPaths::fetchFolder(to, *sessionFolder, services_.home, checked.machine.name);
  if (auto* refusal = std::get_if<RemoteFileFailure>(&place)) co_return copyFailure(refusal->text);
  auto call = file(caller, Direction::Get, checked, std::get<std::string>(std::move(place)));

  // The link serves to learn whether that PC is reachable, new enough and willing, before any
  // folder is made here.
  auto connecting = connect(call, deadline);
  auto connectError = co_await connecting;
  co_await executor;
  if (alive.expired()) co_return copyFailure(std::string(kGone));
  if (connectError) {
    forget(call);
    co_return copyFailure(*connectError);
  }
  if (!filed(call)) co_return copyFailure(call->error.value_or(std::string(kNotHosted)));
  // A get reads through the file routes, not over the link.
  if (auto link = std::exchange(call->link, nullptr)) link->close();

  // The attachment folder and a relative `to` lie inside the session folder: made there as
  // real folders, never through a link out of it.
  const bool inside = !to || (!CopyPaths::isAbsolutePath(*to) &&
                              !base::text::trimmingWhitespaceAndNewlines(*to).starts_with('~'));
  using Prepared = std::variant<std::shared_ptr<core::FileDrop>, std::string>;
  // Runs off the executor since making folders blocks. The text of a failure comes back as a
  // string, so both outcomes share one return type.
  auto preparing = base::offThread([folder = call->folder, attachments = !to, inside, sessionFolder = *sessionFolder,
                                    parts = services_.partFiles]() -> Prepared {
    const std::string cannot = "Could not make the folder " + folder + " on this PC";
    if (attachments) {
      auto made = core::AttachmentStore::prepare(sessionFolder);
      if (made.isError()) return cannot + ": " + made.error().message();
    }
    // Makes the part below the session's folder step by step. With the session at "/w" and the
    // folder "/w/in/x", "in/x" is handed over; when the folder is "/w" itself there is nothing to
    // make. Folders outside the session are left to FileDrop::prepare.
    if (inside && folder.size() > sessionFolder.size() + 1 && folder.starts_with(sessionFolder + "/")) {
      auto made = base::makeRealDirectories(sessionFolder, folder.substr(sessionFolder.size() + 1));
      if (made.isError()) return cannot + ": " + made.error().text() + ".";
    }
    auto drop = core::FileDrop::prepare(folder, parts);
    if (drop.isError()) return cannot + ".";
    return drop.releaseValue();
  });
  auto prepared = co_await preparing;
  co_await executor;
  if (alive.expired()) co_return copyFailure(std::string(kGone));
  if (!filed(call)) co_return copyFailure(call->error.value_or(std::string(kNotHosted)));
  if (auto* refusal = std::get_if<std::string>(&prepared)) {
    const std::string text = *refusal;
    forget(call);
    co_return copyFailure(text);
  }
  const std::shared_ptr<core::FileDrop> drop = std::get<std::shared_ptr<core::FileDrop>>(std::move(prepared));

  // Asks that PC which of the paths are folders. Just `pick.folders` is used further on; the pull
  // gets the paths as the agent wrote them.
  auto picking = base::offThread([access = services_.access, machine = call->machine, name = call->machineName,
                                  paths = call->paths, includeAll] {
    auto tree = RemoteCopyIO::peerTreeReader(access, machine, name, includeAll);
    return CopyPaths::pickPeer(paths, [&tree](const std::string& path) -> std::optional<wire::WireFolderTree> {
      auto got = tree(path);
      if (got.isError()) return std::nullopt;
      return got.releaseValue();
    });
  });
  const RemoteFilePick pick = co_await picking;
  co_await executor;
  if (alive.expired()) co_return copyFailure(std::string(kGone));
  if (!filed(call)) co_return copyFailure(call->error.value_or(std::string(kNotHosted)));

  // Called from the pull's thread. The gate's lock is held across the post so the destructor
  // cannot finish in between, and the weak pointer turns a report that arrives late on the
  // executor into nothing.
  auto report = [weak = std::weak_ptr<RemoteCopies*>(self_), id = call->id, &executor,
                 gate = gate_](wire::WireAttachPull snapshot) {
    std::lock_guard held(gate->lock);
    if (!gate->open) return;
    executor.post([weak, id, snapshot = std::move(snapshot)] {
      if (auto copies = weak.lock()) (*copies)->copyPulled(id, snapshot);
    });
  };
  call->pull = core::AttachmentPull::create(
      core::AttachmentPull::Setup{.request = call->handle(),
                                  .session = caller,
                                  .machine = call->machine,
                                  .sink = drop,
                                  .stream = RemoteCopyIO::peerStream(services_.access, call->machine, call->machineName),
                                  .readTree = RemoteCopyIO::peerTreeReader(services_.access, call->machine,
                                                                           call->machineName, includeAll),
                                  .texts = core::PullTexts::english(),
                                  .autoConfirm = true,
                                  .report = std::move(report),
                                  .clock = &peer().clock},
      itemsOf(call->paths, pick.folders));
  // Taken before the start, so an answer given at the deadline can list the items even if no
  // report has come in yet.
  call->items = call->pull->snapshot().items;
  call->pull->start(services_.runPull);
  peer().log.info(call->machineName + "에서 파일 " + std::to_string(call->paths.size()) + "개를 가져와요 (" +
                     call->handle().substr(0, 8) + ")");
  auto waiting = outcome(call, deadline, std::move(hungUp));
  co_return co_await waiting;
}

// Waits for one more slice on a copy that put or get began. An ended copy answers at once, for as
// long as its entry is still in the map.
base::Task<RemoteCopies::CallResult> RemoteCopies::varnelFilesWait(WireJSON arguments, base::Uuid caller,
                                                                   HungUp hungUp) {
  auto arriving = peer_.arrive();
  if (!co_await arriving) co_return copyFailure(std::string(kGone));
  const std::string text = copyArgument(arguments, "transfer");
  std::shared_ptr<RemoteCopyCall> call;
  if (auto id = base::Uuid::parse(text)) {
    auto found = services_.calls.find(*id);
    // Another session's transfer gets the same answer as an unknown one, so a caller learns
    // nothing about copies that are not its own.
    if (found != services_.calls.end() && found->second->caller == caller) call = found->second;
  }
  if (!call)
    co_return copyFailure("Unknown transfer " + text +
                      ". Use the transfer handle returned by varnel_put_files or varnel_get_files.");
  auto waiting = outcome(call, peer().clock.steadyNow() + peer_.waitSlice(arguments), std::move(hungUp));
  co_return co_await waiting;
}

// Opens the link for a call and turns each way it can fail into a sentence for the agent; nullopt
// means ready. It does not remove the call on failure: the caller does that with forget().
base::Task<std::optional<std::string>> RemoteCopies::connect(std::shared_ptr<RemoteCopyCall> call,
                                                             base::Clock::SteadyTime deadline) {
  using Step = PeerCaller::Connected::Step;
  auto connecting = peer_.connect(PeerCaller::Attempt{
      .machine = call->machine,
      .feature = wire::WireFeature::remoteCopy,
      .deadline = deadline,
      .settingsBy = PeerCaller::SettingsBy::Deadline,
      .attach = [this, call](const std::shared_ptr<PeerLink>& opened) -> PeerSession::Handler {
        // Stored before any event is handled, because copyEvent ignores events of a link that the
        // call does not hold. The handler keeps the raw pointer just to compare it, and finds the
        // call again by id each time.
        call->link = opened;
        return [weak = std::weak_ptr<RemoteCopies*>(self_), id = call->id,
                link = opened.get()](PeerLink::Event event) -> base::Task<void> {
          if (auto copies = weak.lock()) (*copies)->copyEvent(id, link, event);
          co_return;
        };
      },
      .filed = [this, call] { return filed(call); },
      .greeted =
          [call](const wire::WireHello& hello) {
            // From now on the call counts as greeted, so copyEvent words a closed link as a lost
            // connection instead of an unreachable PC. The name becomes the one that PC gives
            // itself.
            call->hello = hello;
            call->machineName = hello.name;
          },
      .ended = [call] { return call->error.has_value(); }});
  const PeerCaller::Connected connected = co_await connecting;
  switch (connected.step) {
    case Step::Gone:
      co_return std::string(kGone);
    case Step::Unreachable:
      co_return "Could not reach " + call->machineName + ".";
    case Step::NotFiled:
      co_return call->error.value_or(std::string(kNotHosted));
    case Step::NoHello:
      // From the most specific reason to the least: the call's own error, a refusal, a closed
      // link, and silence last. A link that was refused and then closed thus reads as refused.
      if (call->error) co_return *call->error;
      if (connected.received.refusal) co_return call->machineName + " refused the connection.";
      if (connected.received.closed) co_return "Could not reach " + call->machineName + ".";
      co_return "Could not reach " + call->machineName + ": it did not answer in time.";
    case Step::Older:
      co_return call->machineName +
          " runs an older Varnel Code that cannot copy files without a session: Varnel Code on that PC must be "
          "updated first. Until then, open a session there with files on varnel_open_session, or use "
          "varnel_send_files and varnel_fetch_files with a session you opened.";
    case Step::ShellsOff:
      co_return call->machineName + " does not allow shells from other devices (its " + kCopyOpenTerminals +
          " setting is off), so files cannot be copied to or from it without a session. Ask the user to turn it "
          "on in that PC's settings.";
    case Step::Ready:
      break;
  }
  co_return std::nullopt;
}

// Returns as soon as the copy has ended, the agent has hung up or the deadline has passed. A
// hang-up stops the copy; a passed deadline leaves it running and reports how far it is.
base::Task<RemoteCopies::CallResult> RemoteCopies::outcome(std::shared_ptr<RemoteCopyCall> call,
                                                           base::Clock::SteadyTime deadline, HungUp hungUp) {
  while (true) {
    // Read before the state is checked. If the copy ends between the checks and the wait, the
    // count has moved on from `since`, and the wait can tell that it must not sleep through that
    // news.
    const auto since = peer().waits.notifiedCount();
    // An ended copy is looked for before the deadline, so one that ends at the last moment is
    // reported as done and not as still copying.
    if (call->finished) {
      call->delivered = true;
      co_return result(*call, State::Done);
    }
    if (call->error) {
      call->delivered = true;
      co_return copyFailure(*call->error);
    }
    if (hungUp && hungUp()) {
      stop(*call, "Cancelled");
      co_return copyFailure("Cancelled; the copy was stopped. Files already copied stay in " + call->folder + ".");
    }
    if (peer().clock.steadyNow() >= deadline) co_return result(*call, State::Copying);
    // The extra 10 ms put the wake-up past the deadline, so the next turn takes the exit above
    // instead of waiting again for a tiny rest.
    auto waiting = peer_.wait(call->id, deadline + std::chrono::milliseconds(10), since);
    if (!co_await waiting) co_return copyFailure(std::string(kGone));
  }
}

RemoteCopies::CallResult RemoteCopies::result(RemoteCopyCall& call, State state) {
  // The end time is fixed once a copy has ended, so asking again later gives the same elapsed
  // time. Fractions are cut off: 3.7 seconds read as 3. The lower bound of 0 covers a wall clock
  // that was set back meanwhile.
  const base::Date end = call.endedAt.value_or(now());
  const CopyResults::Facts facts{
      .direction = call.direction,
      .transfer = call.handle(),
      .machine = call.machineName,
      .paths = call.paths,
      .folder = call.folder,
      .source = call.source,
      .elapsed = std::max<std::int64_t>(
          0, static_cast<std::int64_t>(end.secondsSince1970() - call.startedAt.secondsSince1970())),
      .callSlice = std::chrono::duration_cast<std::chrono::seconds>(peer().callSlice).count()};
  // A copy that is still running is not an error either, so the flag is false for both states.
  return CallResult{CopyResults::result(facts, call.items, state).json(), false};
}

// Takes what the link delivers for one call and wakes those waiting on it. The call is looked up
// by id each time, as it may have been removed since the link was opened.
void RemoteCopies::copyEvent(const base::Uuid& id, const PeerLink* link, const PeerLink::Event& event) {
  auto found = services_.calls.find(id);
  if (found == services_.calls.end()) return;
  RemoteCopyCall& call = *found->second;
  // Drops events of a link the call has let go. A get closes its link on purpose before it pulls,
  // and without this test that close would fail the copy.
  if (!call.link || call.link.get() != link) return;
  using M = wire::ServerMessage;
  // An event without a message means that the link has closed.
  if (!event.message) {
    call.link.reset();
    if (call.running()) {
      // Before the greeting connect() is still waiting, so setting the error is enough: it returns
      // that text and its caller releases the call. After the greeting the copy may be under way,
      // and fail() has to settle it here.
      if (!call.hello) {
        call.error = "Could not reach " + call.machineName + ".";
      } else {
        fail(call, "Lost the connection to " + call.machineName + ", so the copy stopped there.");
      }
    }
  } else if (const auto* hello = event.message->as<M::Hello>()) {
    call.machineName = hello->hello.name;
  } else if (event.message->as<M::Unauthorized>() || event.message->as<M::Unreachable>()) {
    if (call.running() && !call.hello) call.error = call.machineName + " refused the connection.";
  } else if (const auto* progress = event.message->as<M::CopyProgress>()) {
    const wire::WireCopyProgress& report = progress->progress;
    // Reports for another handle, or for a call that has already been settled, change nothing.
    if (report.copy == call.handle() && call.running()) {
      // The folder the receiving PC really chose replaces what the agent asked for, which may have
      // been nothing.
      if (report.folder) call.folder = *report.folder;
      // An empty list does not wipe out the items known from an earlier report.
      if (!report.items.empty()) call.items = report.items;
      // Tested before isFinished(), because a refusal without items counts as finished too and
      // would lose its reason there.
      if (report.error) {
        fail(call, call.machineName + " did not copy the files: " + *report.error);
      } else if (report.isFinished()) {
        finish(call);
      }
    }
  } else {
    // Other messages say nothing about the copy, so they wake nobody.
    return;
  }
  peer().waits.notify(id);
}

// The counterpart of copyEvent for a get. Progress is just stored, without waking anyone: a waiter
// reads the items when its deadline comes, and finish() wakes it at the end.
void RemoteCopies::copyPulled(const base::Uuid& id, const wire::WireAttachPull& report) {
  auto found = services_.calls.find(id);
  if (found == services_.calls.end()) return;
  RemoteCopyCall& call = *found->second;
  if (!call.running()) return;
  call.items = report.items;
  if (report.isFinished()) finish(call);
}

// One copied item is enough for success: with 1 of 3 done the copy finishes and its result lists
// what failed, while 0 of 3 turns into an error made from the items' reasons.
void RemoteCopies::finish(RemoteCopyCall& call) {
  if (!call.running()) return;
  const auto done = std::count_if(call.items.begin(), call.items.end(), [](const wire::WireAttachPull::Item& item) {
    return item.state == wire::WireAttachPull::Item::State::Done;
  });
  if (done == 0) {
    fail(call, CopyResults::nothingCopied(call.items));
    return;
  }
  // The outcome is written before the waiters are notified, so whoever wakes up finds it.
  call.finished = true;
  call.endedAt = now();
  release(call);
  peer().waits.notify(call.id);
  peer().log.info(call.machineName + " 파일 복사를 마쳤어요 (" + call.handle().substr(0, 8) + ", " +
                     std::to_string(done) + "/" + std::to_string(call.items.size()) + ")");
}

// The first outcome stands: once a call has finished or failed, a later error is ignored.
void RemoteCopies::fail(RemoteCopyCall& call, std::string text) {
  if (!call.running()) return;
  call.error = std::move(text);
  call.endedAt = now();
  release(call);
  peer().waits.notify(call.id);
  peer().log.info(call.machineName + " 파일 복사 실패 (" + call.handle().substr(0, 8) + ")");
}

// Ends a running copy on whichever side does the work: the message stops a put on the other PC,
// the cancel stops a get's pull here. The message has to go first, as fail() closes the link
// through release().
void RemoteCopies::stop(RemoteCopyCall& call, std::string text) {
  if (!call.running()) return;
  if (call.link) call.link->send(wire::ClientMessage::StopCopy{call.handle()});
  // Cancelling removes what the pull had half written before it returns.
  if (call.pull) {
    call.pull->cancel();
    // Read after the cancel, so the items show how each one really ended.
    call.items = call.pull->snapshot().items;
  }
  fail(call, std::move(text));
}

// Gives back the grant, the pull and the link. Each step clears what it has handled, so a second
// call does nothing; forget() and callerEnded() may run it on a call that has already been
// settled.
void RemoteCopies::release(RemoteCopyCall& call) {
  if (call.sending) {
    // The empty path list withdraws what was granted under this handle when the put began.
    if (services_.grant) services_.grant(call.handle(), call.machine, {});
    call.sending = false;
  }
  // Drops the reference without cancelling; a pull that has to end early is cancelled in stop()
  // beforehand.
  call.pull.reset();
  // The link's close sends what it has queued first (the stop among it).
  if (auto link = std::exchange(call.link, nullptr)) link->close();
}

void RemoteCopies::tick(base::Date now) { PeerCaller::dropEnded(services_.calls, now, peer().hosted); }

// Stops the session's running copies and removes every call it had. A coroutine still suspended on
// one of them holds its own pointer to the record, finds it no longer filed and can return the
// error set here.
void RemoteCopies::callerEnded(const base::Uuid& caller) {
  for (auto it = services_.calls.begin(); it != services_.calls.end();) {
    RemoteCopyCall& call = *it->second;
    if (call.caller != caller) {
      ++it;
      continue;
    }
    if (call.running()) {
      stop(call, "The calling session ended");
    } else {
      release(call);
    }
    // erase() gives the next entry, which is why the loop advances by hand in the other branch.
    it = services_.calls.erase(it);
  }
}

void RemoteCopies::closeLinks() { PeerCaller::closeLinks(services_.calls); }

}  // namespace varnel::kit
