/*
 * Copies a list of files and folders, read in pieces through the setup's stream, into a PullSink,
 * one item after another on a thread the caller supplies. start hands run to that thread; run
 * sends each item to copyFile or copyFolder, and copyFolder calls copyFile for the files of the
 * walked tree. A large folder can park the pull: run returns, and confirm or cancel starts it
 * again at the same item. Items, open uploads and reserved folders are shared with the threads
 * that call cancel and confirm, so they change under lock_, while the sink and the report callback
 * are called outside it.
 */
#include "node/core/fileaccess/attachment_pull.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"

#include "node/core/workspace/attachment_reference.h"

namespace varnel::core {

using PullItem = wire::WireAttachPull::Item;
using PullState = wire::WireAttachPull::Item::State;

namespace {

// The smallest gap between two reports of reportSometimes; reportNow neither waits for it nor
// restarts it.
constexpr auto kReportEvery = std::chrono::milliseconds(200);

// Tries each byte position as the start of a three-byte sequence. EA B0 80 gives A000 + C00 + 0 =
// U+AC00, the first syllable. The range check is still needed after the lead byte test, because EA
// also starts U+A000 to U+ABFF. Texts shorter than three bytes give false.
bool holdsHangulSyllable(std::string_view text) {
  // U+AC00..U+D7A3 encode as EA B0 80 .. ED 9E A3 in UTF-8.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0xEA || lead > 0xED) continue;
    const char32_t code = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if ((static_cast<unsigned char>(text[i + 1]) & 0xC0u) == 0x80u && code >= 0xAC00 && code <= 0xD7A3) return true;
  }
  return false;
}

std::string englishOfStore(const AttachmentStore::Failure& failure) {
  using Kind = AttachmentStore::Failure::Kind;
  switch (failure.kind) {
    case Kind::OffsetMismatch: return "the copy went out of step";
    case Kind::Invalid: return "the file name could not be used";
    case Kind::Io: return "could not write the file";
    case Kind::NotFound: return "the copy was lost on the receiving PC";
    case Kind::ChunkTooLarge: return "a piece was larger than 8 MB";
    case Kind::BeyondSize: return "more data arrived than the file size";
    case Kind::DiskFull: return "not enough disk space on the receiving PC";
  }
  // Reached only by a value outside the enumerators, since the switch covers them without a
  // default.
  return "could not write the file";
}

}  // namespace

std::string PullTexts::canceled() const { return english_ ? "stopped" : "그만뒀어요"; }
std::string PullTexts::shrank() const {
  return english_ ? "the file got smaller while it was copied" : "파일이 받는 동안 줄었어요";
}
std::string PullTexts::changed() const {
  return english_ ? "the file changed while it was copied" : "파일이 받는 동안 바뀌었어요";
}
std::string PullTexts::incomplete() const {
  return english_ ? "the file could not be copied to the end" : "파일을 끝까지 받지 못했어요";
}
std::string PullTexts::nothingCopied() const {
  return english_ ? "no file in the folder could be copied" : "파일을 하나도 가져오지 못했어요";
}
std::string PullTexts::rest(std::int64_t count) const {
  return english_ ? "everything after the first " + std::to_string(count) + " files"
                  : "파일 " + std::to_string(count) + "개 뒤의 나머지";
}

// Pull errors already carry text made by this class's own methods or a reader, so they pass
// through; store and file service errors are worded here for the chosen language.
std::string PullTexts::describe(const PullError& error) const {
  std::string text;
  switch (error.source) {
    case PullError::Source::Pull:
    case PullError::Source::Other: text = error.description; break;
    case PullError::Source::Store: text = english_ ? englishOfStore(error.store) : error.store.message(); break;
    case PullError::Source::Files:
      // Another error of the file service is reported with its own text in both sets.
      text = error.files.kind == FileService::Problem::Kind::Other
                 ? error.files.detail
                 : (english_ ? error.files.shellText() : error.files.text());
      break;
  }
  // Some descriptions arrive ready-made and may be Korean, so an English reader gets a general
  // sentence instead of a text in the wrong language.
  if (english_ && holdsHangulSyllable(text)) return "could not copy the file";
  return text;
}

PullOutcome<wire::WireAttachment> AttachmentSink::storeWhole(const std::string& name, std::string_view data,
                                                             const std::optional<std::string>& in) {
  auto stored = store_->storeWhole(folder_, name, data, in, target_);
  if (stored.isError()) return PullError::of(stored.releaseError());
  return stored.releaseValue();
}

// The second field of Begun is set when the store finished the file at once; copyFile then sends
// no bytes.
PullOutcome<PullSink::Begun> AttachmentSink::begin(const std::string& name, std::int64_t size,
                                                   const std::optional<std::string>& in) {
  const auto now = clock_.wallDate();
  auto begun = store_->begin({.folder = folder_, .session = session_, .name = name, .size = size,
                             .container = in, .persist = false, .target = target_},
                            now);
  if (begun.isError()) return PullError::of(begun.releaseError());
  return Begun{begun.value().id, begun.value().attachment};
}

PullOutcome<std::optional<wire::WireAttachment>> AttachmentSink::append(const std::string& id, std::int64_t offset,
                                                                        std::string_view data) {
  auto appended = store_->append(id, offset, data);
  if (appended.isError()) return PullError::of(appended.releaseError());
  return appended.value().attachment;
}

void AttachmentSink::remove(const std::string& id) { store_->remove(id); }

PullOutcome<std::string> AttachmentSink::reserveFolder(const std::string& name) {
  auto reserved = store_->reserveFolder(folder_, name, target_);
  if (reserved.isError()) return PullError::of(reserved.releaseError());
  return reserved.value().name;
}

void AttachmentSink::removeFolder(const std::string& name) { store_->removeFolder(folder_, name, target_); }

// Builds the result from the name and counts it is given and does not look at the disk. Path and
// mention must both follow target_, or the mention would point to another folder than the one
// written to.
wire::WireAttachment AttachmentSink::folderAttachment(const std::string& name, std::int64_t size,
                                                      std::int64_t files) const {
  const std::filesystem::path base =
      target_ ? folder_ / *target_ : folder_ / std::string(AttachmentReference::kFolder);
  wire::WireAttachment attachment;
  attachment.name = name;
  attachment.path = (base / name).string();
  attachment.mention = target_ ? AttachmentReference::mentionOfPath(*target_ + "/" + name, true)
                               : AttachmentReference::mention(name, true);
  attachment.size = size;
  attachment.isDirectory = true;
  attachment.files = files;
  return attachment;
}

PullItem AttachmentPull::item(std::string source, std::string name, bool isDirectory) {
  PullItem made;
  made.source = std::move(source);
  made.name = std::move(name);
  if (isDirectory) made.isDirectory = true;
  return made;
}

// Nothing means this PC, which can be named as "local", by its id on the network or by its node's
// UUID. Any other UUID is looked up by host name: 0f3c2a1b-1111-... is sought as
// "varnel-0f3c2a1b". Without a match the given name is returned unchanged.
std::optional<std::string> AttachmentPull::source(std::string_view machine, const base::Uuid& selfNode,
                                                  const wire::WireNet& net) {
  if (machine == "local" || (net.id && *net.id == machine)) return std::nullopt;
  if (auto node = base::Uuid::parse(machine)) {
    if (*node == selfNode) return std::nullopt;
    const std::string host = "varnel-" + node->lowerText().substr(0, 8);
    for (const auto& each : net.machines) {
      if (each.hostname && base::text::asciiLowercased(*each.hostname) == host) return each.id;
    }
  }
  return std::string(machine);
}

std::optional<std::int64_t> AttachmentPull::total(std::string_view contentRange) {
  std::string_view last;
  size_t start = 0;
  while (start <= contentRange.size()) {
    const size_t end = contentRange.find('/', start);
    const std::string_view part =
        contentRange.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) last = part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  last = base::text::trimmingWhitespaceAndNewlines(last);
  // from_chars does not accept a leading plus sign.
  if (!last.empty() && last.front() == '+') last.remove_prefix(1);
  if (last.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), value);
  // Digits followed by anything else, and numbers too large for 64 bits, give nothing rather than
  // a partial value.
  if (error != std::errc() || end != last.data() + last.size()) return std::nullopt;
  return value;
}

// start and resume call shared_from_this, which works only on an object already owned by a
// shared_ptr.
std::shared_ptr<AttachmentPull> AttachmentPull::create(Setup setup, std::vector<PullItem> items) {
  return std::shared_ptr<AttachmentPull>(new AttachmentPull(std::move(setup), std::move(items)));
}

namespace {

// A whole-piece reader as a stream: the piece's bytes in one part.
AttachmentPull::Stream streamOf(AttachmentPull::Read read) {
  return [read = std::move(read)](const std::string& path, std::int64_t offset, std::int64_t length,
                                  const AttachmentPull::HeadSink& head,
                                  const AttachmentPull::BytesSink& bytes) -> PullOutcome<void> {
    auto piece = read(path, offset, length);
    if (piece.isError()) return piece.releaseError();
    const std::string& data = piece.value().data;
    // The length announced is what was really read, not what was asked for: at the end of a file
    // it is shorter. The head goes first because copyFile decides from it how to treat the bytes.
    auto headed = head({static_cast<std::int64_t>(data.size()), piece.value().total, piece.value().modified});
    if (headed.isError() || data.empty()) return headed;
    return bytes(data);
  };
}

AttachmentPull::Setup streaming(AttachmentPull::Setup setup) {
  // copyFile knows only the stream, so a setup that has just a whole-piece reader gets one made
  // from it.
  if (!setup.stream) setup.stream = streamOf(setup.read);
  return setup;
}

}  // namespace

AttachmentPull::AttachmentPull(Setup setup, std::vector<PullItem> items)
    : setup_(streaming(std::move(setup))), items_(std::move(items)) {}

// The caller must hold lock_.
wire::WireAttachPull AttachmentPull::snapshotLocked() const {
  return {setup_.request, setup_.session, setup_.machine, items_};
}

wire::WireAttachPull AttachmentPull::snapshot() const {
  Lock held(lock_);
  return snapshotLocked();
}

// The snapshot is taken under the lock and delivered after its release, so a callback may ask this
// object for something without blocking on its own report.
void AttachmentPull::reportNow() {
  wire::WireAttachPull taken = snapshot();
  if (setup_.report) setup_.report(std::move(taken));
}

void AttachmentPull::reportSometimes() {
  wire::WireAttachPull taken;
  {
    Lock held(lock_);
    const auto now = setup_.clock->steadyNow();
    // The first call always reports. Calls at 0, 150 and 210 ms report at 0 and 210; the one
    // between is dropped, not delayed, so a state that must be seen goes through reportNow.
    if (reportedAt_ && now - *reportedAt_ < kReportEvery) return;
    reportedAt_ = now;
    taken = snapshotLocked();
  }
  if (setup_.report) setup_.report(std::move(taken));
}

bool AttachmentPull::isCanceled() const {
  Lock held(lock_);
  return canceled_;
}

// The runner is kept for resume, which needs it after a parked folder is answered. The job holds a
// shared_ptr to this object, so the pull outlives a caller that lets go of it.
void AttachmentPull::start(const std::function<void(std::function<void()>)>& runOffThread) {
  {
    Lock held(lock_);
    runOffThread_ = runOffThread;
  }
  reportNow();
  runOffThread([self = shared_from_this()] { self->run(); });
}

void AttachmentPull::resume() {
  std::function<void(std::function<void()>)> runner;
  {
    Lock held(lock_);
    runner = runOffThread_;
  }
  if (runner) {
    runner([self = shared_from_this()] { self->run(); });
  } else {
    // Without a stored runner the rest of the copy runs on the calling thread.
    run();
  }
}

void AttachmentPull::confirm() {
  bool resuming = false;
  {
    Lock held(lock_);
    for (size_t i = 0; i < items_.size(); ++i) {
      // Only items waiting at this moment are approved; a large folder reached later asks again.
      if (items_[i].state == PullState::Confirm) approved_.insert(i);
    }
    // Taking the flag and clearing it in one step under the lock lets only one of several confirm
    // and cancel calls restart run.
    resuming = std::exchange(parked_, false);
  }
  if (resuming) resume();
}

// Marks the unfinished items and undoes what they have begun. The ids are gathered under the lock
// and the sink is called after it. A running copy is not interrupted here: it notices canceled_ at
// its next check.
void AttachmentPull::cancel() {
  bool resuming = false;
  std::vector<std::string> uploads;
  std::vector<std::string> folders;
  {
    Lock held(lock_);
    canceled_ = true;
    for (size_t i = 0; i < items_.size(); ++i) {
      PullItem& each = items_[i];
      // Items already finished keep their state and their files.
      if (each.isFinal()) continue;
      if (auto found = uploads_.find(i); found != uploads_.end()) uploads.push_back(found->second);
      if (auto found = reserved_.find(i); found != reserved_.end()) {
        folders.push_back(found->second);
        reserved_.erase(found);
      }
      each.state = PullState::Canceled;
    }
    resuming = std::exchange(parked_, false);
  }
  for (const std::string& id : uploads) setup_.sink->remove(id);
  for (const std::string& name : folders) setup_.sink->removeFolder(name);
  // The copy parked at a folder ends as it would have on waking: its last report.
  if (resuming) resume();
}

// Takes the id out of uploads_ before calling the sink, so the entry is gone when the lock is
// released. Does nothing when no upload is open for the item.
void AttachmentPull::dropUpload(std::size_t index) {
  std::optional<std::string> id;
  {
    Lock held(lock_);
    if (auto found = uploads_.find(index); found != uploads_.end()) {
      id = found->second;
      uploads_.erase(found);
    }
  }
  if (id) setup_.sink->remove(*id);
}

// Runs from next_ to the end of the list, both for the first start and after a parked folder.
// waiting_ then holds that folder's tree, so it is not walked a second time.
void AttachmentPull::run() {
  std::size_t first = 0;
  std::optional<wire::WireFolderTree> walked;
  {
    Lock held(lock_);
    first = next_;
    walked = std::exchange(waiting_, std::nullopt);
  }
  for (size_t i = first; i < items_.size(); ++i) {
    std::string source;
    std::string name;
    bool folder = false;
    {
      Lock held(lock_);
      // A canceled pull stops here, except when it wakes with a walked folder: that item goes
      // through once more so that its canceled state is reported.
      if (canceled_ && !walked) break;
      source = items_[i].source;
      name = items_[i].name;
      folder = items_[i].isDirectory == true;
      if (!canceled_) items_[i].state = PullState::Copying;
    }
    reportNow();
    // Only a placeholder, since an outcome needs a value or an error; both branches below replace
    // it.
    PullOutcome<wire::WireAttachment> copied = PullError::failure("");
    if (folder) {
      bool parked = false;
      // The exchange empties walked, so the tree goes to the item it belongs to and later folders
      // are walked anew.
      copied = copyFolder(source, i, std::exchange(walked, std::nullopt), parked);
      if (parked) return;  // the answer runs the rest
    } else {
      copied = copyFile(source, name, std::nullopt, i, [&](std::int64_t received, std::int64_t size) {
        {
          Lock held(lock_);
          items_[i].size = size;
          items_[i].received = received;
          if (!canceled_) items_[i].state = PullState::Copying;
        }
        reportNow();
      });
    }
    if (copied.isOk()) {
      Lock held(lock_);
      // The last write of a file copied in pieces ends copyFile without a progress call, so the
      // count is completed here from the stored size.
      if (!folder && copied.value().size) items_[i].received = *copied.value().size;
      items_[i].attachment = copied.releaseValue();
      items_[i].state = PullState::Done;
    } else {
      // Removes the half-written upload before the folder that may contain it.
      dropUpload(i);
      std::optional<std::string> reservedName;
      {
        Lock held(lock_);
        // The entry is found only if cancel has not already taken it, as when no file of a folder
        // could be copied.
        if (auto found = reserved_.find(i); found != reserved_.end()) {
          reservedName = found->second;
          reserved_.erase(found);
        }
      }
      if (reservedName) setup_.sink->removeFolder(*reservedName);
      const std::string text = setup_.texts.describe(copied.error());
      Lock held(lock_);
      // A canceled item stays canceled, without an error text, although its copy ended with a
      // failure.
      if (items_[i].state != PullState::Canceled) {
        items_[i].state = PullState::Failed;
        items_[i].error = text;
      }
    }
    reportNow();
  }
}

// Reads the file piece by piece until the sink reports it complete. A file that fits in the first
// piece and in memory is stored in one call; others go through begin and append. The files of a
// folder share the index of the folder's item in uploads_, which works because they are copied one
// at a time.
PullOutcome<wire::WireAttachment> AttachmentPull::copyFile(
    const std::string& path, const std::string& name, const std::optional<std::string>& container,
    std::size_t index, const std::function<void(std::int64_t, std::int64_t)>& progress) {
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::string> id;
  // The copy's outcome when it came inside a piece's read (a whole file stored, the sink's
  // last write): the read is then stopped with a failure that is not the copy's.
  std::optional<PullOutcome<wire::WireAttachment>> ended;
  // The failure returned here only makes the reader stop; the loop looks at `ended` before it
  // looks at the read's own result.
  const auto end = [&](PullOutcome<wire::WireAttachment> outcome) -> PullOutcome<void> {
    ended = std::move(outcome);
    return PullError::failure("");
  };
  // Bytes of a streamed piece not yet written: at most kHeldBytes.
  std::string kept;
  for (;;) {
    if (isCanceled()) return PullError::failure(setup_.texts.canceled());
    std::int64_t length = 0;
    std::int64_t received = 0;  // of this piece
    std::int64_t written = 0;   // of this piece, handed to the sink
    bool whole = false;         // the first piece holds the whole file
    kept.clear();
    const auto beginUpload = [&]() -> PullOutcome<void> {
      auto begun = setup_.sink->begin(name, total, container);
      if (begun.isError()) return begun.releaseError();
      id = begun.value().id;
      {
        Lock held(lock_);
        // From here on cancel and dropUpload can find the unfinished upload and remove it.
        uploads_[index] = *id;
      }
      // A finished file leaves uploads_, or a later cancel would remove it as an unfinished one.
      if (begun.value().done) {
        {
          Lock held(lock_);
          uploads_.erase(index);
        }
        return end(*begun.value().done);
      }
      return {};
    };
    // Hands bytes to the sink at their place in the file: the piece's offset plus what this piece
    // has written so far. An attachment in the answer means that the file is complete.
    const auto write = [&](std::string_view bytes) -> PullOutcome<void> {
      // A stop ends a streamed piece at its next write, not at the piece's end.
      if (isCanceled()) return PullError::failure(setup_.texts.canceled());
      auto appended = setup_.sink->append(*id, offset + written, bytes);
      if (appended.isError()) return appended.releaseError();
      written += static_cast<std::int64_t>(bytes.size());
      if (!appended.value()) return {};
      {
        Lock held(lock_);
        uploads_.erase(index);
      }
      return end(*appended.value());
    };
    // The first head fixes total and date, and later ones must agree with them. With a first total
    // of 100, a later 80 is reported as shrunk and 120 as changed. Dates are compared only when
    // both pieces have one.
    const auto onHead = [&](const PieceHead& head) -> PullOutcome<void> {
      length = head.length;
      if (!id) {
        // Without a total the first piece is taken to be the whole file.
        total = head.total.value_or(length);
        modified = head.modified;
        whole = offset == 0 && length == total;
        // Returns before the check for an empty piece, so a file of 0 bytes is stored as an empty
        // file.
        if (whole) return {};
        if (auto begun = beginUpload(); begun.isError()) return begun;
      } else if (head.total && *head.total != total) {
        // Pieces of two versions of a file would make neither of them.
        return PullError::failure(*head.total < total ? setup_.texts.shrank() : setup_.texts.changed());
      } else if (modified && head.modified && *head.modified != *modified) {
        return PullError::failure(setup_.texts.changed());
      }
      // An empty piece would leave the offset where it is, and the loop would ask for the same
      // place again.
      if (length == 0) return PullError::failure(setup_.texts.shrank());
      return {};
    };
    const auto onBytes = [&](std::string_view bytes) -> PullOutcome<void> {
      const auto size = static_cast<std::int64_t>(bytes.size());
      // Compares with what remains instead of adding first, so a large size cannot overflow the
      // sum. More bytes than announced mean that the file is no longer the one described.
      if (size > length - received) return PullError::failure(setup_.texts.changed());
      received += size;
      const bool last = received == length;
      if (whole && !id) {
        // The whole file came in one part and goes to the sink without being copied into `kept`.
        if (kept.empty() && last) {
          auto stored = setup_.sink->storeWhole(name, bytes, container);
          if (stored.isOk()) progress(length, length);
          return end(std::move(stored));
        }
        // A small file arriving in several parts is gathered here and stored after the read has
        // ended.
        if (length <= static_cast<std::int64_t>(kHeldBytes)) {
          kept.reserve(static_cast<std::size_t>(length));
          kept.append(bytes);
          return {};
        }
        // Larger than what a copy holds: written as it comes, like a file of several pieces.
        if (auto begun = beginUpload(); begun.isError()) return begun;
      }
      // Bytes its reader holds whole already go on as they are.
      if (kept.empty() && (last || bytes.size() >= kHeldBytes)) return write(bytes);
      // Joins small parts into writes of kHeldBytes. If that were 4, an 8-byte piece arriving as
      // 3, 3 and 2 bytes would be written as 4 and 4: the second part fills the buffer with one
      // byte and leaves two, and the third completes them.
      kept.reserve(kHeldBytes);
      while (!bytes.empty()) {
        const std::size_t taken = std::min(bytes.size(), kHeldBytes - kept.size());
        kept.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        // The piece's last bytes are written even if the buffer is not full, so nothing is carried
        // into the next piece, where `kept` is cleared.
        if (kept.size() < kHeldBytes && !(last && bytes.empty())) continue;
        auto wrote = write(kept);
        kept.clear();
        if (wrote.isError()) return wrote;
      }
      return {};
    };
    auto read = setup_.stream(path, offset, kPieceBytes, onHead, onBytes);
    // Must come before the read's error: after end() the read has failed even when the copy
    // succeeded.
    if (ended) return std::move(*ended);
    if (read.isError()) return read.releaseError();
    // A reader that ended short of what it announced.
    if (received != length) return PullError::failure(setup_.texts.incomplete());
    // Reached by small files gathered in parts and by empty ones, for which `kept` is empty.
    if (whole && !id) {
      auto stored = setup_.sink->storeWhole(name, kept, container);
      if (stored.isOk()) progress(length, length);
      return stored;
    }
    // With pieces of 8 and a total of 20, the offsets are 0, 8 and 16.
    offset += length;
    progress(offset, total);
    // All bytes were sent and the sink still has not called the file complete; reading on would go
    // past the end.
    if (offset >= total) return PullError::failure(setup_.texts.incomplete());
  }
}

// Walks the folder, asks first if it is large, reserves a folder at the sink and copies the files
// into it. walkedBefore is the tree from before the question and marks a resumed call. When parked
// is set, the returned failure means nothing and run ignores it.
PullOutcome<wire::WireAttachment> AttachmentPull::copyFolder(const std::string& path, std::size_t index,
                                                             std::optional<wire::WireFolderTree> walkedBefore,
                                                             bool& parked) {
  const bool resumed = walkedBefore.has_value();
  PullOutcome<wire::WireFolderTree> tree = PullError::failure("");
  if (resumed) {
    tree = std::move(*walkedBefore);
  } else {
    tree = setup_.readTree(path);
  }
  if (tree.isError()) return tree.releaseError();
  const wire::WireFolderTree& walked = tree.value();
  std::vector<std::string> skipped = walked.skipped;
  // A walk cut off at its limit is shown to the user as one more skipped entry.
  if (walked.truncated == true) skipped.push_back(setup_.texts.rest(kTreeLimit));
  const auto fileCount = static_cast<std::int64_t>(walked.files.size());
  if (!resumed) {  // else set before it waited (and a cancel since must stay)
    Lock held(lock_);
    PullItem& entry = items_[index];
    entry.size = walked.totalSize();
    if (!canceled_) entry.state = PullState::Copying;
    entry.files = fileCount;
    entry.doneFiles = 0;
    entry.failedFiles = 0;
    entry.skipped = skipped;
  }
  if (!setup_.autoConfirm && wire::WireAttachmentFolder::isLarge(fileCount, walked.totalSize())) {
    if (!resumed) {
      // Asked, and the thread let go: confirm or cancel runs the rest (run from this item).
      {
        Lock held(lock_);
        // Checked under the same lock that sets parked_. A cancel that came earlier found nothing
        // parked and will not resume, so parking now would wait for an answer already given.
        if (canceled_) return PullError::failure(setup_.texts.canceled());
        items_[index].state = PullState::Confirm;
        parked_ = true;
        next_ = index;
        waiting_ = walked;
      }
      parked = true;
      reportNow();
      return PullError::failure("");
    }
    {
      Lock held(lock_);
      // Waking up is not consent: cancel resumes too, and only confirm puts the index into
      // approved_.
      if (canceled_ || !approved_.contains(index)) return PullError::failure(setup_.texts.canceled());
      items_[index].state = PullState::Copying;
    }
    reportNow();
  }
  std::string itemName;
  {
    Lock held(lock_);
    itemName = items_[index].name;
  }
  auto reserved = setup_.sink->reserveFolder(itemName);
  if (reserved.isError()) return reserved.releaseError();
  // The sink decides the final name, which can differ from the one asked for; the item takes it
  // over, and the files are written under it.
  const std::string folderName = reserved.value();
  {
    Lock held(lock_);
    reserved_[index] = folderName;
    items_[index].name = folderName;
    items_[index].state = PullState::Copying;
    if (canceled_) {
      // A cancel that came while the folder was being reserved did not see it.
      reserved_.erase(index);
      items_[index].state = PullState::Canceled;
    }
  }
  // The owner's cancel removes the folder on its thread, but a file this thread writes
  // meanwhile can land in it as it is emptied; this thread writes nothing after its own removal.
  const auto stopped = [&] {
    setup_.sink->removeFolder(folderName);
    return PullError::failure(setup_.texts.canceled());
  };
  if (isCanceled()) return stopped();
  reportNow();

  // A path with backslashes and no slash is read as a Windows path. The tree's relative paths are
  // then turned round for reading: C:\docs and sub/a.txt give C:\docs\sub\a.txt, while the sink
  // still gets sub/a.txt.
  const bool backslashes = path.find('\\') != std::string::npos && path.find('/') == std::string::npos;
  const char separator = backslashes ? '\\' : '/';
  std::string root = path;
  if (root.size() > 1 && root.back() == separator) root.pop_back();

  std::int64_t bytesDone = 0;
  std::int64_t doneFiles = 0;
  std::int64_t failedFiles = 0;
  std::vector<std::string> failures;
  for (const wire::WireFolderTree::File& file : walked.files) {
    if (isCanceled()) return stopped();
    std::string relative = file.path;
    if (backslashes) {
      for (char& c : relative) {
        if (c == '/') c = '\\';
      }
    }
    // Progress within a file counts from its own start, so it is added to the bytes of the files
    // before it.
    const std::int64_t before = bytesDone;
    auto copied = copyFile(root + separator + relative, file.path, folderName, index,
                           [&](std::int64_t received, std::int64_t) {
                             {
                               Lock held(lock_);
                               items_[index].received = before + received;
                               // A report arriving after a cancel must not turn the item back to
                               // copying.
                               if (!canceled_) items_[index].state = PullState::Copying;
                             }
                             reportSometimes();
                           });
    if (copied.isOk()) {
      ++doneFiles;
    } else {
      // A copy that ended because of a cancel is not counted as a failed file.
      if (isCanceled()) return stopped();
      dropUpload(index);
      ++failedFiles;
      // Only the first texts are kept, but failedFiles goes on counting.
      if (failures.size() < kMaxFailures) {
        failures.push_back(file.path + ": " + setup_.texts.describe(copied.error()));
      }
    }
    // A failed file counts with its size too, so the progress moves on: sizes 10, 20 and 30 give
    // 10, 30 and 60 even if the second fails.
    bytesDone += file.size;
    {
      Lock held(lock_);
      PullItem& entry = items_[index];
      entry.received = bytesDone;
      if (!canceled_) entry.state = PullState::Copying;
      entry.doneFiles = doneFiles;
      entry.failedFiles = failedFiles;
      if (!failures.empty()) entry.failures = failures;
    }
    reportSometimes();
  }
  // Some failures still leave a usable folder, and an empty folder counts as copied. Only when
  // every file failed does the item fail, with the first reason; run then removes the reserved
  // folder.
  if (doneFiles == 0 && failedFiles > 0) {
    return PullError::failure(setup_.texts.nothingCopied() + " (" + failures.front() + ")");
  }
  bool canceledAtTheEnd = false;
  {
    // The check and the erase share one lock. A cancel before it has already taken the folder to
    // remove it, and one after it no longer finds the folder, so a folder reported as copied is
    // not removed.
    Lock held(lock_);
    canceledAtTheEnd = canceled_;
    if (!canceledAtTheEnd) reserved_.erase(index);
  }
  // A cancel after the last file removed the folder: it must not be reported as copied.
  if (canceledAtTheEnd) return stopped();
  return setup_.sink->folderAttachment(folderName, bytesDone, doneFiles);
}

}  // namespace varnel::core
