/*
 * Keeps the arithmetic and the wording for one file move. The sums and the client record go
 * through items(), which joins what earlier pulls finished with the current pull's snapshot, so a
 * resent transfer does not start again from zero. The approval half turns a request into a
 * permission card whose text is built by title() and detail(). Nothing here locks or waits; the
 * caller must already be on the node actor.
 */
#include "node/kit/remote/remote_transfer.h"

#include <algorithm>

namespace varnel::kit {

using base::WireJSON;

namespace {
using TransferItem = wire::WireAttachPull::Item;
}  // namespace

std::shared_ptr<RemoteTransfer> RemoteTransfer::make(Direction direction, std::string source, std::string sourceName,
                                                     RemoteFilePick pick, std::optional<wire::WireAttachPlace> place) {
  auto transfer = std::make_shared<RemoteTransfer>();
  transfer->id = base::Uuid::random().lowerText();
  transfer->request = base::Uuid::random().lowerText();
  transfer->direction = direction;
  transfer->source = std::move(source);
  transfer->sourceName = std::move(sourceName);
  // Copied before `pick` is moved on the next line; in the other order `pending` would start empty
  // and the first pull would ask for nothing.
  transfer->pending = pick.paths;
  transfer->pick = std::move(pick);
  transfer->place = std::move(place);
  return transfer;
}

std::vector<TransferItem> RemoteTransfer::items() const {
  std::vector<TransferItem> out = earlier;
  if (progress) out.insert(out.end(), progress->items.begin(), progress->items.end());
  return out;
}

std::int64_t RemoteTransfer::bytes() const {
  std::int64_t sum = 0;
  // A done item of size 100 with 40 reported counts 100, a running one counts 40, and a done item
  // without a size counts what it received.
  for (const TransferItem& item : items())
    sum += item.state == TransferItem::State::Done ? std::max(item.size.value_or(0), item.received) : item.received;
  return sum;
}

std::optional<std::int64_t> RemoteTransfer::total() const {
  const std::vector<TransferItem> all = items();
  // The count check matters while a pull has reported only part of the picked paths: with 3 paths
  // and 2 sized items the sum would be too small, so the picked records are tried instead.
  if (all.size() == pick.paths.size() &&
      std::all_of(all.begin(), all.end(), [](const TransferItem& item) { return item.size.has_value(); })) {
    std::int64_t sum = 0;
    for (const TransferItem& item : all) sum += *item.size;
    return sum;
  }
  // all_of is true for an empty list, so without the empty check an unknown total would be given
  // as 0.
  if (!pick.files.empty() &&
      std::all_of(pick.files.begin(), pick.files.end(), [](const auto& file) { return file.size.has_value(); })) {
    std::int64_t sum = 0;
    for (const auto& file : pick.files) sum += *file.size;
    return sum;
  }
  return std::nullopt;
}

wire::WireRemoteFiles RemoteTransfer::wire() const {
  using WireState = wire::WireRemoteFiles::State;
  // Approval has no state of its own in this record; a transfer still waiting for its card is
  // shown as copying.
  return wire::WireRemoteFiles{.direction = direction,
                               .state = state == State::Done     ? WireState::Done
                                        : state == State::Failed ? WireState::Failed
                                                                 : WireState::Copying,
                               .count = static_cast<std::int64_t>(pick.paths.size()),
                               .bytes = bytes(),
                               .total = total(),
                               .error = error};
}

std::string RemoteFileApproval::title(const wire::WireRemoteRequest& request) {
  if (request.fetch == true) return request.machineName + "에서 파일을 가져올까요?";
  return request.machineName + " 세션에 파일을 보낼까요?";
}

namespace {

// The last part of a path ("/" or "\" separated, empty parts skipped); the whole path when
// it has none.
std::string lastPart(const std::string& path) {
  std::string last;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) last = part;
      part.clear();
    } else {
      part += c;
    }
  }
  // A path without a trailing separator leaves its last name in `part`. "C:\a\b/" and "C:\a\b"
  // both give "b", while "/" has no part and comes back whole.
  if (!part.empty()) last = part;
  return last.empty() ? path : last;
}

}  // namespace

std::vector<std::string> RemoteFileApproval::detail(const wire::WireRemoteRequest& request) {
  std::vector<std::string> lines = {"폴더 " + request.folder};
  if (request.files && !request.files->empty()) {
    const auto& files = *request.files;
    std::string names;
    // Three names at most: files a, b, c, d become "a, b, c, …" while the count on the line still
    // says 4.
    for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
      if (i > 0) names += ", ";
      names += lastPart(files[i].path);
      if (files[i].isDirectory == true) names += "/";
    }
    if (files.size() >= 4) names += ", …";
    lines.push_back("파일 " + std::to_string(files.size()) + "개 — " + names);
  }
  if (request.from) lines.push_back("보내는 PC " + *request.from);
  return lines;
}

wire::WirePermission RemoteFileApproval::permission() const {
  wire::WirePermission card;
  card.id = id;
  card.toolName = std::string(wire::WirePermission::remoteFilesKind);
  card.kind = std::string(wire::WirePermission::remoteFilesKind);
  card.displayName = "다른 PC 파일";
  card.title = title(request);
  WireJSON input = WireJSON::object();
  input.set("machine", WireJSON::string(request.machineName));
  input.set("folder", WireJSON::string(request.folder));
  WireJSON paths = WireJSON::array();
  if (request.files)
    for (const auto& file : *request.files) paths.push(WireJSON::string(file.path));
  input.set("paths", std::move(paths));
  card.input = std::move(input);
  card.answerableQuestion = false;
  std::string text;
  for (const std::string& line : detail(request)) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  card.detail = std::move(text);
  // The full request travels beside the flattened text, so a client can lay out the card from the
  // fields instead of parsing `detail`.
  card.remote = request;
  return card;
}

}  // namespace varnel::kit
