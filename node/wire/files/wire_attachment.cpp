/*
 * Maps the attachment records to and from JSON and answers the small questions their structs
 * declare. Each record has one constant table that pairs JSON keys with members, and its
 * wireDecode and wireEncode both go through that table, so the two directions use the same keys. A
 * field listed with need makes decoding fail when its key is missing; one listed with maybe is
 * left absent. Records nest: a pull holds items, and an item or an upload may hold an attachment.
 */
#include "node/wire/files/wire_attachment.h"

#include <algorithm>

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;
using PullState = WireAttachPull::Item::State;
using Item = WireAttachPull::Item;

std::span<const base::EnumName<PullState>> enumNames(PullState) {
  // The array is static because the returned span only points at it; a local one would be gone
  // when the function returns.
  static constexpr base::EnumName<PullState> kNames[] = {
      {PullState::Waiting, "waiting"}, {PullState::Copying, "copying"},   {PullState::Done, "done"},
      {PullState::Failed, "failed"},   {PullState::Canceled, "canceled"}, {PullState::Confirm, "confirm"},
  };
  return kNames;
}

std::optional<WireAttachPlace> WireAttachPlace::nonEmpty() const {
  // The subfolder is tested for presence before it is dereferenced. Comparing an optional with
  // true gives false for absent and for false alike, so only a set includeAll counts. An empty
  // subfolder with includeAll true returns the place unchanged.
  if ((subfolder && !subfolder->empty()) || includeAll == true) return *this;
  return std::nullopt;
}

std::string WireAttachPlace::fromMachine(std::string_view machine) {
  return ".varnel/attachments/" + std::string(machine);
}

bool WireAttachPull::Item::isFinal() const {
  // The end states are listed, so a newly added state counts as not final until it is named here.
  // Both isFinished methods, for pulls and for copies, depend on this.
  return state == PullState::Done || state == PullState::Failed || state == PullState::Canceled;
}

bool WireAttachPull::isFinished() const {
  // all_of is true for an empty range, which is what makes a pull without items finished. Items in
  // the states Failed and Confirm together give false.
  return std::all_of(items.begin(), items.end(), [](const Item& item) { return item.isFinal(); });
}

namespace {

const auto kAttachedFileFields = recordFields<WireAttachedFile>(
    need("path", &WireAttachedFile::path), need("mention", &WireAttachedFile::mention),
    maybe("isDirectory", &WireAttachedFile::isDirectory));

// isDirectory and missing keep absent apart from false: absent writes no key, false is written as
// a value.
const auto kAttachmentFields = recordFields<WireAttachment>(
    need("name", &WireAttachment::name), need("path", &WireAttachment::path),
    need("mention", &WireAttachment::mention), maybe("size", &WireAttachment::size),
    need("isImage", &WireAttachment::isImage), maybe("isDirectory", &WireAttachment::isDirectory),
    maybe("files", &WireAttachment::files), maybe("missing", &WireAttachment::missing));

const auto kUploadFields = recordFields<WireAttachmentUpload>(
    need("id", &WireAttachmentUpload::id), need("name", &WireAttachmentUpload::name),
    need("size", &WireAttachmentUpload::size), need("received", &WireAttachmentUpload::received),
    maybe("attachment", &WireAttachmentUpload::attachment));

const auto kPlaceFields =
    recordFields<WireAttachPlace>(maybe("subfolder", &WireAttachPlace::subfolder),
                                  maybe("includeAll", &WireAttachPlace::includeAll));

// The state is read through the names in enumNames, so a text outside that list fails the item.
const auto kItemFields = recordFields<Item>(
    need("source", &Item::source), need("name", &Item::name), maybe("size", &Item::size),
    need("received", &Item::received), need("state", &Item::state),
    maybe("attachment", &Item::attachment), maybe("error", &Item::error),
    maybe("isDirectory", &Item::isDirectory), maybe("files", &Item::files),
    maybe("doneFiles", &Item::doneFiles), maybe("failedFiles", &Item::failedFiles),
    maybe("failures", &Item::failures), maybe("skipped", &Item::skipped));

const auto kPullFields = recordFields<WireAttachPull>(
    need("request", &WireAttachPull::request), need("session", &WireAttachPull::session),
    need("machine", &WireAttachPull::machine), need("items", &WireAttachPull::items));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireAttachedFile& out) {
  kAttachedFileFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAttachedFile& r, const CodingOptions& o) {
  return kAttachedFileFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAttachment& out) {
  kAttachmentFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAttachment& r, const CodingOptions& o) {
  return kAttachmentFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAttachmentUpload& out) {
  kUploadFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAttachmentUpload& r, const CodingOptions& o) {
  return kUploadFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAttachPlace& out) {
  kPlaceFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAttachPlace& r, const CodingOptions& o) {
  return kPlaceFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, Item& out) {
  kItemFields.decode(v, o, out);
}
WireJSON wireEncode(const Item& r, const CodingOptions& o) { return kItemFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAttachPull& out) {
  kPullFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAttachPull& r, const CodingOptions& o) {
  return kPullFields.encode(r, o);
}

}  // namespace varnel::wire
