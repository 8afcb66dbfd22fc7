/*
 * Finds a conversation's transcript under the given roots, reads a stretch of it and lays the
 * lines out as chat segments through a chat log and stream made just for this call. The place
 * passed in names the window; without one, the transcript's head does. The segment to scroll to is
 * picked last, because it has to be matched against the ids the layout produced. A transcript that
 * is not found and one that cannot be read end in the same empty answer.
 */
#include "node/kit/history/history_window.h"

#include "node/core/launch/claude_locator.h"
#include "node/kit/chat/chat_stream.h"

namespace varnel::kit::HistoryWindow {

namespace {

// The record part of a segment id: cut once at the first "#", empty pieces dropped, the first
// piece kept; none when nothing is left.
std::optional<std::string> recordPart(std::string_view id) {
  // So "r1#2" gives "r1", "#2" gives "2", and both "#" and the empty id give none.
  const std::size_t hash = id.find('#');
  if (hash == std::string_view::npos) return id.empty() ? std::nullopt : std::optional<std::string>(id);
  if (hash > 0) return std::string(id.substr(0, hash));
  if (hash + 1 < id.size()) return std::string(id.substr(hash + 1));
  return std::nullopt;
}

wire::WireHistoryWindow notFound(const Request& request, const std::optional<HistoryPlace>& place,
                                 bool running) {
  wire::WireHistoryWindow window = wire::WireHistoryWindow::notFound(request.request, request.conversation);
  if (place) {
    window.session = place->session;
    window.title = place->title;
    window.folder = place->folder;
  }
  window.running = running;
  return window;
}

}  // namespace

wire::WireHistoryWindow build(const Request& request, const std::vector<std::filesystem::path>& roots,
                              const std::optional<HistoryPlace>& place, bool running) {
  std::optional<std::string> record;
  if (request.segment) record = recordPart(*request.segment);
  std::optional<std::string> path;
  // The first root that holds the conversation wins, as in the listing, so a hit's offset is
  // applied to the same copy.
  for (const std::filesystem::path& root : roots) {
    path = core::TranscriptLocator::find(request.conversation, root.string(), std::nullopt);
    if (path) break;
  }
  if (!path) return notFound(request, place, running);
  // An offset alone places the window; the segment then only names the target.
  if (request.offset) record.reset();
  // With neither an offset nor a record the window lies at the transcript's end. An error and an
  // empty result are treated alike.
  auto read = core::TranscriptWindow::read(*path, request.offset, record, kSpan);
  if (read.isError() || !read.value()) return notFound(request, place, running);
  const core::TranscriptWindow& window = *read.value();

  // A known place saves reading the head of the file.
  const HistoryPlace named = place ? *place : HistorySearch::placeFromHead(request.conversation, *path);
  // An empty folder means unknown and is passed on as no folder at all.
  const std::optional<std::string> cwd =
      named.folder.empty() ? std::nullopt : std::optional<std::string>(named.folder);

  // The same layout as a live session's chat, on a stream of this window's own.
  core::ChatLog log = core::ChatLog::empty().skipping(static_cast<std::uint64_t>(window.start));
  log.append(window.lines);
  ChatStream stream;
  (void)stream.rebuild(log, cwd, {}, {});

  // The asked-for segment takes precedence. With just an offset, the text entry on that line
  // becomes the key; with neither, the window has no target.
  std::optional<std::string> key = request.segment;
  if (!key && request.offset) key = firstEntry(window, *request.offset);
  return wire::WireHistoryWindow{
      .request = request.request,
      .conversation = request.conversation,
      .session = named.session,
      .title = named.title,
      .folder = named.folder,
      .segments = stream.segments(),
      .target = key ? target(*key, stream.segments()) : std::nullopt,
      .start = window.start,
      .end = window.end,
      .before = window.before,
      .after = window.after,
      .running = running,
      .error = std::nullopt,
  };
}

// The exact id is sought through the whole list first, so a later exact match beats an earlier
// segment of the same record. If "r1#2" is absent but "r1#0" and "r1#1" exist, the answer is
// "r1#0". An id without a record part is compared as it stands.
std::optional<std::string> target(const std::string& key,
                                  const std::vector<wire::WireSegment>& segments) {
  for (const wire::WireSegment& segment : segments)
    if (segment.id == key) return key;
  const std::string reduced = recordPart(key).value_or(key);
  for (const wire::WireSegment& segment : segments)
    if (recordPart(segment.id).value_or(segment.id) == reduced) return segment.id;
  return std::nullopt;
}

// Line positions are not stored but added up from the window's start. With a start of 100 and
// lines of 40 and 60 bytes, the lines begin at 100 and 140: offset 140 finds the second, while 120
// falls inside the first and gives none.
std::optional<std::string> firstEntry(const core::TranscriptWindow& window, std::int64_t offset) {
  std::int64_t at = window.start;
  for (const core::ChatLog::Line& line : window.lines) {
    if (at == offset) {
      for (const core::TranscriptEntry& entry : line.entries) {
        if (const auto* user = entry.as<core::TranscriptEntry::UserText>()) return user->id;
        if (const auto* reply = entry.as<core::TranscriptEntry::AssistantText>()) return reply->id;
      }
      return std::nullopt;
    }
    // Line starts only move forward, so once past the offset no later line can match.
    if (at > offset) break;
    at += line.bytes;
  }
  return std::nullopt;
}

}  // namespace varnel::kit::HistoryWindow
