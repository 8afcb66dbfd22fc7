#pragma once
// RemoteCopies: the calling side of copies between PCs. The tools varnel_put_files (this PC,
// or a third PC, to another), varnel_get_files (another PC to this one) and varnel_files_wait
// reach it; each call is a `RemoteCopyCall`, kept under its id (the transfer handle the agent
// holds, lower case) in the hub's map. A put is carried out by the receiving PC: a peer
// session to its node ("remoteCopy" in its hello, shells allowed in its settings), a read
// grant of the picked paths to that PC alone, then "copy.start" goes out and "copy.progress"
// comes back. A get is carried out here: an attachment pull from the other PC's file routes
// into a folder of the calling session.
//
//   RemoteCopies copies(RemoteCopies::Services{.calls = hub.copyCalls, .waits = hub.waits, ...});
//   CallResult started = co_await copies.varnelPutFiles(arguments, caller, hungUp);
//   copies.tick(now);                    // ended calls leave after a while
//
// The limit of running calls per calling session is checked and the call filed in one step,
// before the first suspension, so overlapping calls never pass it together; after every
// suspension a call that is no longer filed (its calling session ended) goes no further.
// A stopped or failed call releases its grant, its link and its pull: the pull removes what
// it had half written.
//
// Thread safety: on the node actor only; link events and pull reports reach it there, the
// handlers holding the copies weakly. A tool call that resumes after the copies were
// destroyed (the node going) answers without touching them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/core/chat/remote_copy.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/core/fileaccess/part_file_book.h"
#include "node/kit/copy/copy_paths.h"
#include "node/kit/mcp/mcp_server.h"
#include "node/kit/net/peer_files.h"
#include "node/kit/net/peer_session.h"
#include "node/kit/peercall/peer_caller.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

// One put or get call of an agent of this PC.
struct RemoteCopyCall {
  base::Uuid id;      // its lower-case text is the transfer handle and the copy id on the wire
  base::Uuid caller;  // the calling session
  core::RemoteCopy::Direction direction = core::RemoteCopy::Direction::Put;
  std::string machine;      // the other PC's device-network id
  std::string machineName;  // the network's name, then the other node's hello name
  std::vector<std::string> paths;  // trimmed
  std::string folder;  // put: `to` until the receiving PC names its folder; get: the local folder
  std::optional<std::string> source;  // the third PC of a put with from
  base::Date startedAt;
  std::optional<base::Date> endedAt;
  std::shared_ptr<PeerLink> link;  // cleared when it closes or the call is released
  std::optional<wire::WireHello> hello;
  std::shared_ptr<core::AttachmentPull> pull;  // a get's
  std::vector<wire::WireAttachPull::Item> items;
  bool finished = false;
  std::optional<std::string> error;
  bool delivered = false;
  bool sending = false;  // this PC holds a read grant for the call's paths

  bool running() const { return !finished && !error; }
  std::string handle() const { return id.lowerText(); }
};

class RemoteCopies {
 public:
  using CallResult = MCPServer::CallResult;
  using HungUp = std::function<bool()>;
  using Calls = std::map<base::Uuid, std::shared_ptr<RemoteCopyCall>>;
  using Lookup = PeerCaller::Lookup;

  static constexpr std::size_t kPathLimit = 200;
  static constexpr int kRunningLimit = 5;  // running calls per calling session
  static constexpr std::string_view kHereHint = "The files are already on this PC.";
  static constexpr std::string_view kGone = "Varnel Code on this PC is stopping; the copy was not followed further.";
  static constexpr std::string_view kNotHosted = "This session is not running in Varnel Code.";

  struct Services {
    // What every call to another PC's node needs (the hub's waits and timing, the checks of
    // the caller and the machine, the way to the other node).
    PeerCaller::Services peer;
    Calls& calls;
    // This PC's own device-network id ("" when unknown).
    std::function<std::string()> selfMachine;
    // The folder of the workspace holding the calling session; nothing when none does.
    std::function<std::optional<std::string>(const base::Uuid&)> sessionFolder;
    std::string home;
    // The read grant of a put's paths to the receiving PC (an empty list ends it).
    std::function<void(const std::string& transfer, const std::string& machine,
                       const std::vector<std::string>& paths)> grant;
    // The way to other PCs' file routes (the window, the record, the mesh secret).
    PeerFiles::Access access;
    // Where a get's pull copies: a blocking thread of the pool.
    std::function<void(std::function<void()>)> runPull;
    // The part files in progress, written down in the data folder for the next start.
    std::shared_ptr<core::PartFileBook> partFiles = nullptr;
  };

  explicit RemoteCopies(Services services);
  ~RemoteCopies();
  RemoteCopies(const RemoteCopies&) = delete;
  RemoteCopies& operator=(const RemoteCopies&) = delete;

  base::Task<CallResult> varnelPutFiles(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  base::Task<CallResult> varnelGetFiles(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  base::Task<CallResult> varnelFilesWait(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);

  // One event of a call's peer link; ignored unless the call exists and `link` is its own.
  void copyEvent(const base::Uuid& call, const PeerLink* link, const PeerLink::Event& event);
  // A progress report of a get's pull.
  void copyPulled(const base::Uuid& call, const wire::WireAttachPull& report);
  // Ended calls leave 600 s after delivery, 1800 s without, at once when their calling
  // session is no longer hosted.
  void tick(base::Date now);
  // A calling session ended: its running calls stop (on the other PC too) and all leave.
  void callerEnded(const base::Uuid& caller);
  void closeLinks();

 private:
  struct Checked {
    wire::WireNet::Machine machine;
    std::vector<std::string> paths;
  };
  std::variant<Checked, std::string> copyArguments(const base::WireJSON& arguments, const base::Uuid& caller);
  std::shared_ptr<RemoteCopyCall> file(const base::Uuid& caller, core::RemoteCopy::Direction direction,
                                       const Checked& checked, std::string folder);
  // The tool call's first steps: the hop onto the actor, the deadline, the checks.
  struct Begun {
    Checked checked;
    bool includeAll = false;
    base::Clock::SteadyTime deadline;
  };
  base::Task<std::variant<Begun, CallResult>> begin(base::WireJSON arguments, base::Uuid caller);
  base::Task<std::optional<std::string>> connect(std::shared_ptr<RemoteCopyCall> call,
                                                 base::Clock::SteadyTime deadline);
  base::Task<CallResult> outcome(std::shared_ptr<RemoteCopyCall> call, base::Clock::SteadyTime deadline,
                                 HungUp hungUp);
  CallResult result(RemoteCopyCall& call, core::RemoteCopy::Result::State state);
  void finish(RemoteCopyCall& call);
  void fail(RemoteCopyCall& call, std::string text);
  void stop(RemoteCopyCall& call, std::string text);
  void release(RemoteCopyCall& call);
  // Released and taken out of the map (when it is still filed as `call`).
  void forget(const std::shared_ptr<RemoteCopyCall>& call);
  bool filed(const std::shared_ptr<RemoteCopyCall>& call) const;
  base::Date now() const { return peer_.now(); }
  const PeerCaller::Services& peer() const { return peer_.services(); }

  PeerCaller peer_;
  Services services_;
  std::shared_ptr<RemoteCopies*> self_;
  // Closed by the destructor on the actor: a pull that reports later posts nothing.
  struct Gate {
    std::mutex lock;
    bool open = true;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace varnel::kit
