/*
 * Holds the JSON forms of the records used when a session on one PC opens a session on another or
 * moves files to or from it. Each record has a constant field table that its wireDecode and
 * wireEncode share, and the enums add name lists that link their values to wire strings. The few
 * other functions derive something from a record: the opener's identity, a short preview of a
 * text, and whether a child is still open.
 */
#include "node/wire/session/wire_remote_session.h"

#include <algorithm>

#include "base/json/record_coding.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

// ---- WireOpenedBy -------------------------------------------------------------------

namespace {
// `sessionTitle` is the one optional key, so an opener whose session has no title can still be
// recorded.
const auto kOpenedByFields = recordFields<WireOpenedBy>(
    need("node", &WireOpenedBy::node), need("machineName", &WireOpenedBy::machineName),
    need("session", &WireOpenedBy::session), maybe("sessionTitle", &WireOpenedBy::sessionTitle),
    need("at", &WireOpenedBy::at));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireOpenedBy& out) {
  kOpenedByFields.decode(value, options, out);
}
WireJSON wireEncode(const WireOpenedBy& value, const CodingOptions& options) {
  return kOpenedByFields.encode(value, options);
}

// ---- WireRemoteOpen -----------------------------------------------------------------

WireOpenedBy WireRemoteOpen::openedBy(base::Date at) const {
  // Copies the caller's identity out of the request under the names of the opener record. The time
  // comes from the argument because the request carries none.
  return WireOpenedBy{.node = callerNode,
                      .machineName = callerMachineName,
                      .session = callerSession,
                      .sessionTitle = callerTitle,
                      .at = at};
}

namespace {
// `bypassPermissions` must be stated outright: a request that omits it fails to decode instead of
// falling back to a default. `holdTask` may be absent, so code that reads it has to handle that
// case.
const auto kOpenFields = recordFields<WireRemoteOpen>(
    need("request", &WireRemoteOpen::request), need("folder", &WireRemoteOpen::folder),
    need("task", &WireRemoteOpen::task), maybe("title", &WireRemoteOpen::title),
    maybe("model", &WireRemoteOpen::model),
    need("bypassPermissions", &WireRemoteOpen::bypassPermissions),
    need("callerNode", &WireRemoteOpen::callerNode),
    need("callerMachineName", &WireRemoteOpen::callerMachineName),
    need("callerSession", &WireRemoteOpen::callerSession),
    maybe("callerTitle", &WireRemoteOpen::callerTitle),
    maybe("holdTask", &WireRemoteOpen::holdTask));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRemoteOpen& out) {
  kOpenFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRemoteOpen& value, const CodingOptions& options) {
  return kOpenFields.encode(value, options);
}

// ---- WireRemoteRequest --------------------------------------------------------------

std::string WireRemoteRequest::preview(std::string_view text, std::int64_t limit) {
  // Trimming comes before cutting so that leading blanks do not use up the limit: "  hello" with
  // limit 3 is cut as "hello", not as two blanks and an "h".
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(text);
  // The limit is clamped while still signed. Cast directly, -1 would become the largest
  // std::size_t and in effect lift the limit; clamped, it becomes 0. Counting graphemes rather
  // than bytes keeps a character made of several code points whole.
  return base::text::cutToGraphemes(trimmed,
                                    static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
}

namespace {
using RemoteFile = WireRemoteRequest::File;
// Only `path` is required, so a bare path is a valid entry and readers must allow for an unknown
// size.
const auto kRemoteFileFields =
    recordFields<RemoteFile>(need("path", &RemoteFile::path), maybe("size", &RemoteFile::size),
                       maybe("isDirectory", &RemoteFile::isDirectory), maybe("files", &RemoteFile::files));

// A request without a model or files still needs `folder` and `task` as keys. {"machine":"m"}
// alone is refused, since `machineName` is missing too.
const auto kRequestFields = recordFields<WireRemoteRequest>(
    need("machine", &WireRemoteRequest::machine),
    need("machineName", &WireRemoteRequest::machineName), maybe("os", &WireRemoteRequest::os),
    need("folder", &WireRemoteRequest::folder), need("task", &WireRemoteRequest::task),
    maybe("model", &WireRemoteRequest::model), maybe("files", &WireRemoteRequest::files),
    maybe("from", &WireRemoteRequest::from), maybe("fetch", &WireRemoteRequest::fetch));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRemoteRequest::File& out) {
  kRemoteFileFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRemoteRequest::File& value, const CodingOptions& options) {
  return kRemoteFileFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRemoteRequest& out) {
  kRequestFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRemoteRequest& value, const CodingOptions& options) {
  return kRequestFields.encode(value, options);
}

// ---- WireRemoteFiles ----------------------------------------------------------------

std::span<const EnumName<WireRemoteFiles::Direction>> enumNames(WireRemoteFiles::Direction) {
  // The returned span only points at this array, so static storage is needed to keep it valid
  // after the return. The parameter has no name because its type alone selects the overload. The
  // strings are the wire form; the enumerators may be renamed freely, the strings may not.
  static constexpr EnumName<WireRemoteFiles::Direction> kNames[] = {
      {WireRemoteFiles::Direction::Send, "send"},
      {WireRemoteFiles::Direction::Fetch, "fetch"},
  };
  return kNames;
}

std::span<const EnumName<WireRemoteFiles::State>> enumNames(WireRemoteFiles::State) {
  static constexpr EnumName<WireRemoteFiles::State> kNames[] = {
      {WireRemoteFiles::State::Copying, "copying"},
      {WireRemoteFiles::State::Done, "done"},
      {WireRemoteFiles::State::Failed, "failed"},
  };
  return kNames;
}

namespace {
// unknownAs supplies the value for a name that the enum's list lacks, so a state such as "paused"
// reads as Copying instead of failing the record. The original name is not kept: encoding that
// record again writes "copying".
const auto kFilesFields = recordFields<WireRemoteFiles>(
    need("direction", &WireRemoteFiles::direction).unknownAs(WireRemoteFiles::Direction::Send),
    need("state", &WireRemoteFiles::state).unknownAs(WireRemoteFiles::State::Copying),
    need("count", &WireRemoteFiles::count), need("bytes", &WireRemoteFiles::bytes),
    maybe("total", &WireRemoteFiles::total), maybe("error", &WireRemoteFiles::error));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRemoteFiles& out) {
  kFilesFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRemoteFiles& value, const CodingOptions& options) {
  return kFilesFields.encode(value, options);
}

// ---- WireRemoteChild ----------------------------------------------------------------

std::span<const EnumName<WireRemoteChild::State>> enumNames(WireRemoteChild::State) {
  // A new state needs a row here before it can be told apart on the wire; until then a reader
  // takes its name as Working, the fallback in the field table below.
  static constexpr EnumName<WireRemoteChild::State> kNames[] = {
      {WireRemoteChild::State::Opening, "opening"},
      {WireRemoteChild::State::Working, "working"},
      {WireRemoteChild::State::Done, "done"},
      {WireRemoteChild::State::NeedsHuman, "needsHuman"},
      {WireRemoteChild::State::Closed, "closed"},
      {WireRemoteChild::State::Failed, "failed"},
  };
  return kNames;
}

// Defined by exclusion, so Done and NeedsHuman count as open along with Opening and Working. A
// state added later counts as open too unless it is named here, and so does an unknown state from
// the wire, because it decodes as Working.
bool WireRemoteChild::isOpen() const { return state != State::Closed && state != State::Failed; }

namespace {
// The table does not tie optional keys to `state`: a Closed child without `endedAt`, or a Failed
// one without `reason`, still decodes. Readers must test each optional member itself rather than
// infer it from the state.
const auto kChildFields = recordFields<WireRemoteChild>(
    need("id", &WireRemoteChild::id), maybe("node", &WireRemoteChild::node),
    need("machine", &WireRemoteChild::machine), need("machineName", &WireRemoteChild::machineName),
    maybe("session", &WireRemoteChild::session),
    maybe("claudeSession", &WireRemoteChild::claudeSession),
    need("folder", &WireRemoteChild::folder), need("task", &WireRemoteChild::task),
    need("state", &WireRemoteChild::state).unknownAs(WireRemoteChild::State::Working),
    need("startedAt", &WireRemoteChild::startedAt), maybe("endedAt", &WireRemoteChild::endedAt),
    maybe("tokens", &WireRemoteChild::tokens), maybe("lastReply", &WireRemoteChild::lastReply),
    maybe("reason", &WireRemoteChild::reason), maybe("files", &WireRemoteChild::files));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRemoteChild& out) {
  kChildFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRemoteChild& value, const CodingOptions& options) {
  return kChildFields.encode(value, options);
}

}  // namespace varnel::wire
