#pragma once
// AttachmentPull: copies a list of files and folders from one machine into one destination,
// piece by piece (8 MiB, each read whole or streamed), with progress per item, a confirmation step for large folders,
// cancellation, and clean-up of whatever was half written. It reads through two functions
// (a byte range of a file, the tree of a folder) and writes through a `PullSink`, so the
// same engine copies from this PC or another, into a session or a plain folder.
//
//   auto pull = AttachmentPull::create({.request = "r1", .session = id, .machine = "local",
//       .sink = sink, .read = read, .readTree = readTree, .texts = PullTexts::korean(),
//       .report = [](wire::WireAttachPull snapshot) { ... }, .clock = clock}, items);
//   pull->start([&](std::function<void()> run) { pool.run(std::move(run)); });
//   pull->cancel();   // from the owner, at any time
//
// Threading contract: thread-safe. `run` goes on one blocking thread at a time; `confirm` and
// `cancel` come from the owner's actor. A large folder waiting for its person's yes holds no
// thread: `run` returns, and the answer hands the rest of the copy to `runOffThread` again
// (to the answering thread itself when the copy was run without `start`). One lock guards the items and the copy's state; it is never
// held while reading, calling the sink or reporting. `report` is called from the copy thread
// (and once from `start`), so its receiver hands the snapshot over to its own actor.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/core/fileaccess/attachment_store.h"
#include "node/core/fileaccess/file_service.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/net/wire_net.h"

namespace varnel::core {

// Why a step of a pull failed: a failure of the pull itself (`AttachmentPull.Failure`, one
// text), of the attachment store, of the file service, or another error with its own text.
struct PullError {
  enum class Source { Pull, Store, Files, Other };
  Source source = Source::Pull;
  std::string description;  // Pull and Other
  AttachmentStore::Failure store;
  FileService::Problem files;

  static PullError failure(std::string text) { return {Source::Pull, std::move(text), {}, {}}; }
  static PullError of(AttachmentStore::Failure failure) { return {Source::Store, {}, std::move(failure), {}}; }
  static PullError of(FileService::Problem problem) { return {Source::Files, {}, {}, std::move(problem)}; }
  static PullError other(const base::Error& error) { return {Source::Other, error.text(), {}, {}}; }
  bool operator==(const PullError&) const = default;
};

template <class T>
using PullOutcome = base::Result<T, PullError>;

// The wording of a pull: Korean for this PC's clients, English for the agent (any text that
// still holds a Hangul syllable becomes "could not copy the file").
class PullTexts {
 public:
  static PullTexts korean() { return PullTexts(false); }
  static PullTexts english() { return PullTexts(true); }
  std::string canceled() const;
  std::string shrank() const;
  std::string changed() const;
  std::string incomplete() const;
  std::string nothingCopied() const;
  std::string rest(std::int64_t count) const;
  std::string describe(const PullError& error) const;

 private:
  explicit PullTexts(bool english) : english_(english) {}
  bool english_ = false;
};

// The destination of a pull. Implementations are thread-safe; one pull calls them from its
// copy thread, and `remove`/`removeFolder` also from the owner's thread.
class PullSink {
 public:
  struct Begun {
    std::string id;
    std::optional<wire::WireAttachment> done;  // the file is complete already (size 0)
  };
  virtual ~PullSink() = default;
  // `in`: the reserved folder a file of a pulled folder belongs to; the name is then its
  // "/"-separated path inside that folder.
  virtual PullOutcome<wire::WireAttachment> storeWhole(const std::string& name, std::string_view data,
                                                       const std::optional<std::string>& in) = 0;
  virtual PullOutcome<Begun> begin(const std::string& name, std::int64_t size,
                                   const std::optional<std::string>& in) = 0;
  virtual PullOutcome<std::optional<wire::WireAttachment>> append(const std::string& id, std::int64_t offset,
                                                                  std::string_view data) = 0;
  virtual void remove(const std::string& id) = 0;  // unknown ids are ignored
  virtual PullOutcome<std::string> reserveFolder(const std::string& name) = 0;
  virtual void removeFolder(const std::string& name) = 0;
  virtual wire::WireAttachment folderAttachment(const std::string& name, std::int64_t size,
                                                std::int64_t files) const = 0;
};

// Writes a pull into a session's attachment folder (or a target folder inside the session
// folder) through the attachment store, with uploads kept in memory only.
class AttachmentSink final : public PullSink {
 public:
  // `clock` must outlive the sink; the store is shared, as a pull may outlive its owner.
  AttachmentSink(std::shared_ptr<AttachmentStore> store, std::filesystem::path folder, base::Uuid session,
                 std::optional<std::string> target, const base::Clock& clock)
      : store_(std::move(store)), folder_(std::move(folder)), session_(session), target_(std::move(target)),
        clock_(clock) {}

  PullOutcome<wire::WireAttachment> storeWhole(const std::string& name, std::string_view data,
                                               const std::optional<std::string>& in) override;
  PullOutcome<Begun> begin(const std::string& name, std::int64_t size,
                           const std::optional<std::string>& in) override;
  PullOutcome<std::optional<wire::WireAttachment>> append(const std::string& id, std::int64_t offset,
                                                          std::string_view data) override;
  void remove(const std::string& id) override;
  PullOutcome<std::string> reserveFolder(const std::string& name) override;
  void removeFolder(const std::string& name) override;
  wire::WireAttachment folderAttachment(const std::string& name, std::int64_t size,
                                        std::int64_t files) const override;

 private:
  std::shared_ptr<AttachmentStore> store_;
  std::filesystem::path folder_;
  base::Uuid session_;
  std::optional<std::string> target_;
  const base::Clock& clock_;
};

class AttachmentPull : public std::enable_shared_from_this<AttachmentPull> {
 public:
  static constexpr std::int64_t kPieceBytes = 8388608;
  static constexpr std::size_t kMaxFailures = 50;
  static constexpr std::int64_t kTreeLimit = 100000;
  // The most bytes of a streamed piece a copy keeps before it hands them to the sink: ten
  // copies at once then hold a few MiB, not ten pieces.
  static constexpr std::size_t kHeldBytes = 1048576;

  struct Piece {
    std::string data;
    std::optional<std::int64_t> total;  // the whole file's size when the source knows it
    // A stamp of the file's last change (its modification time) when the source knows it:
    // a piece whose stamp or total differs from the first piece's comes from another file.
    std::optional<std::int64_t> modified;
  };
  using Read = std::function<PullOutcome<Piece>(const std::string& path, std::int64_t offset,
                                                std::int64_t length)>;
  // What a streamed piece's reader knows before its bytes: how many bytes the piece holds,
  // and the file's total and version stamp as in `Piece`.
  struct PieceHead {
    std::int64_t length = 0;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> modified;
  };
  using HeadSink = std::function<PullOutcome<void>(const PieceHead&)>;
  using BytesSink = std::function<PullOutcome<void>(std::string_view)>;
  // A reader that hands a piece on as it arrives (another PC's answer): `head` before any
  // byte, then the piece's bytes in parts adding up to its length. An error either sink
  // returns stops the read and is its outcome, as it is.
  using Stream = std::function<PullOutcome<void>(const std::string& path, std::int64_t offset,
                                                 std::int64_t length, const HeadSink& head,
                                                 const BytesSink& bytes)>;
  using ReadTree = std::function<PullOutcome<wire::WireFolderTree>(const std::string& path)>;
  using Report = std::function<void(wire::WireAttachPull)>;

  struct Setup {
    std::string request;
    base::Uuid session;
    std::string machine;
    std::shared_ptr<PullSink> sink;
    Read read;
    // When set, pieces are read through it in place of `read`: a copy then holds at most
    // kHeldBytes of a piece, however large the piece.
    Stream stream;
    ReadTree readTree;
    PullTexts texts = PullTexts::korean();
    bool autoConfirm = false;  // true: large folders are copied without asking
    Report report;
    const base::Clock* clock = nullptr;  // times the folder progress throttle (0.2 s)
  };

  // An item as the owner makes it: waiting, with the requested path and a display name.
  static wire::WireAttachPull::Item item(std::string source, std::string name, bool isDirectory);

  static std::shared_ptr<AttachmentPull> create(Setup setup, std::vector<wire::WireAttachPull::Item> items);

  // The machine a pull reads from: nothing for this PC ("local", this PC's device id or this
  // node's own id); a node id whose mesh host name ("varnel-" and its first 8 characters) is
  // a machine of the network becomes that machine's id; anything else stays as given.
  static std::optional<std::string> source(std::string_view machine, const base::Uuid& selfNode,
                                           const wire::WireNet& net);
  // The total of a "Content-Range" value ("bytes 0-9/20" gives 20); nothing for "*" or junk.
  static std::optional<std::int64_t> total(std::string_view contentRange);

  // Reports the first snapshot, then hands the copy to `runOffThread` and returns at once;
  // a copy resumed after a confirmation goes there too.
  void start(const std::function<void(std::function<void()>)>& runOffThread);
  // Approves every folder waiting for confirmation.
  void confirm();
  // Stops the copy: unfinished items become canceled, their uploads and reserved folders are
  // removed before this returns. Sends no report.
  void cancel();
  wire::WireAttachPull snapshot() const;

  // Runs the copy on the calling thread (what `start` hands off), up to its end or to a
  // folder that waits for confirmation.
  void run();

 private:
  using Lock = std::unique_lock<std::mutex>;
  AttachmentPull(Setup setup, std::vector<wire::WireAttachPull::Item> items);
  wire::WireAttachPull snapshotLocked() const;
  void reportNow();
  void reportSometimes();
  bool isCanceled() const;
  PullOutcome<wire::WireAttachment> copyFile(const std::string& path, const std::string& name,
                                             const std::optional<std::string>& container, std::size_t index,
                                             const std::function<void(std::int64_t, std::int64_t)>& progress);
  // With `walked`, the folder's tree as read before it waited for confirmation. `parked` is
  // set when it now waits: the outcome is then not the item's.
  PullOutcome<wire::WireAttachment> copyFolder(const std::string& path, std::size_t index,
                                               std::optional<wire::WireFolderTree> walked, bool& parked);
  void dropUpload(std::size_t index);
  // Runs the rest of a parked copy: on the runner `start` was given, else here.
  void resume();

  const Setup setup_;
  mutable std::mutex lock_;
  std::function<void(std::function<void()>)> runOffThread_;  // set by start, before run
  std::vector<wire::WireAttachPull::Item> items_;
  std::map<std::size_t, std::string> uploads_;
  std::map<std::size_t, std::string> reserved_;
  std::set<std::size_t> approved_;
  bool canceled_ = false;
  // A copy parked at a folder waiting for confirmation: where run goes on, and that folder's
  // tree (read once).
  bool parked_ = false;
  std::size_t next_ = 0;
  std::optional<wire::WireFolderTree> waiting_;
  std::optional<base::Clock::SteadyTime> reportedAt_;
};

}  // namespace varnel::core
