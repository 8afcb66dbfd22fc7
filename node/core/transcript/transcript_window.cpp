/*
 * Finds the line of a record in a transcript file, and reads the whole lines around a centre
 * without loading the rest. A read chooses its centre from a position, from the record search or
 * from the file's end, and loads `span` bytes on each side. It then extends the buffer forward to
 * the end of the centre's line and, if needed, backward to a line start, and parses what lies
 * between. Buffers hold only a piece of the file, so each goes with the file offset of its first
 * byte (`base` or `origin`), which must change whenever bytes are removed or added at the front.
 */
#include "node/core/transcript/transcript_window.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/json/wire_json.h"
#include "node/core/transcript/read_only_file.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {

namespace {

using base::Result;

constexpr std::int64_t kBackStep = 65536;
constexpr std::string_view kKey = "\"uuid\"";

// True when the bytes before `at` are `"uuid"`, a colon, and spaces or tabs
// around it.
bool keyBefore(std::string_view buffer, std::size_t at) {
  // `at` is the index of the value's opening quote, so the scan runs backward from there: blanks,
  // colon, blanks, key.
  std::size_t i = at;
  while (i > 0 && (buffer[i - 1] == ' ' || buffer[i - 1] == '\t')) --i;
  if (i == 0 || buffer[i - 1] != ':') return false;
  --i;
  while (i > 0 && (buffer[i - 1] == ' ' || buffer[i - 1] == '\t')) --i;
  return i >= kKey.size() && buffer.substr(i - kKey.size(), kKey.size()) == kKey;
}

// Whether the line starting at `lineStart` is a record whose own "uuid" is
// `id`. The line is taken from `buffer` when it lies there whole, else read.
Result<bool> ownUuid(const ReadOnlyFile& file, std::string_view buffer, std::int64_t base,
                     std::int64_t lineStart, const std::string& id) {
  std::string line;
  std::string_view text;
  // npos marks a line that began in bytes already dropped from the buffer; it has to be read from
  // the file.
  const std::size_t from =
      lineStart >= base ? static_cast<std::size_t>(lineStart - base) : std::string_view::npos;
  const std::size_t feed = from != std::string_view::npos ? buffer.find('\n', from) : from;
  if (feed != std::string_view::npos) {
    text = buffer.substr(from, feed - from);
  } else {
    std::int64_t at = lineStart;
    for (;;) {
      // readAt appends to `line`, so the search for the line feed starts at the old size and looks
      // at new bytes only.
      const std::size_t old = line.size();
      auto n = file.readAt(static_cast<std::uint64_t>(at), 1 << 20, line);
      if (n.isError()) return n.releaseError();
      const std::size_t end = line.find('\n', old);
      if (end != std::string::npos) {
        line.resize(end);
        break;
      }
      // End of the file: a last line without a line feed is checked as it is.
      if (n.value() == 0) break;
      // A record too long to check is not taken.
      if (static_cast<std::int64_t>(line.size()) > TranscriptWindow::maxLineSearch) return false;
      at += static_cast<std::int64_t>(n.value());
    }
    text = line;
  }
  static const base::WireJSON::Fields fields({{"uuid", std::nullopt}});
  auto record = base::WireJSON::parse(text, fields, base::WireJSON::LoneSurrogates::Replace);
  // A line that does not parse is simply no match. Only a failed file read is passed on as an
  // error.
  if (record.isError()) return false;
  const base::WireJSON* uuid = record.value()["uuid"];
  return uuid && uuid->stringValue() && *uuid->stringValue() == id;
}

}  // namespace

Result<std::optional<std::int64_t>> TranscriptWindow::locate(const std::string& id,
                                                             const ReadOnlyFile& file,
                                                             std::size_t chunk) {
  // The quotes are part of the needle, so an id that is merely the beginning of a longer one does
  // not match.
  const std::string needle = "\"" + id + "\"";
  // The bytes kept between chunks. They must hold a needle cut by the chunk's end together with
  // the key before it; the 16 leave room for the colon and up to 15 blanks. For the id "target"
  // this is 8 - 1 + 6 + 16 = 29.
  const std::size_t overlap = needle.size() - 1 + kKey.size() + 16;
  std::string buffer;
  std::int64_t base = 0;
  // With -1, lastFeed + 1 is 0, the start of the file's first line.
  std::int64_t lastFeed = -1;  // file offset of the last line feed dropped so far
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file.readAt(offset, chunk, buffer);
    if (n.isError()) return n.releaseError();
    offset += n.value();
    const std::string_view view = buffer;
    for (std::size_t i = 0;;) {
      const void* hit = ::memmem(view.data() + i, view.size() - i, needle.data(), needle.size());
      if (!hit) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - view.data());
      // Goes on one byte after the hit, so a rejected candidate does not hide a later one in the
      // same line.
      i = at + 1;
      if (!keyBefore(view, at)) continue;
      const std::size_t feed = view.rfind('\n', at);
      const std::int64_t lineStart =
          feed != std::string_view::npos ? base + static_cast<std::int64_t>(feed) + 1 : lastFeed + 1;
      auto own = ownUuid(file, view, base, lineStart, id);
      if (own.isError()) return own.releaseError();
      if (own.value()) return std::optional<std::int64_t>(lineStart);
    }
    // Tested after the search, so that the last bytes are looked at before giving up.
    if (n.value() == 0) return std::optional<std::int64_t>();
    const std::size_t keep = std::min(buffer.size(), overlap);
    const std::size_t drop = buffer.size() - keep;
    const std::size_t feed = std::string_view(buffer.data(), drop).rfind('\n');
    // Must be noted before the erase: a candidate in a later chunk may belong to a line that
    // started in the dropped bytes. Line feeds in the kept part are still found by rfind.
    if (feed != std::string_view::npos) lastFeed = base + static_cast<std::int64_t>(feed);
    buffer.erase(0, drop);
    base += static_cast<std::int64_t>(drop);
  }
}

Result<std::optional<TranscriptWindow>> TranscriptWindow::read(
    const std::string& path, std::optional<std::int64_t> around,
    const std::optional<std::string>& record, std::int64_t span) {
  auto opened = ReadOnlyFile::open(path);
  if (opened.isError()) return opened.releaseError();
  const ReadOnlyFile& file = opened.value();
  auto stat = file.stat();
  if (stat.isError()) return stat.releaseError();
  const auto size = static_cast<std::int64_t>(stat.value().size);
  // A negative span counts as 0; the centre's line is still completed below.
  span = std::max<std::int64_t>(span, 0);

  std::int64_t centre;
  std::int64_t wanted;
  // A position wins over a record when both are given.
  if (around) {
    centre = std::clamp<std::int64_t>(*around, 0, size);
    wanted = centre - span;
  } else if (record) {
    auto found = locate(*record, file, locateChunk);
    if (found.isError()) return found.releaseError();
    if (!found.value()) return std::optional<TranscriptWindow>();
    centre = *found.value();
    wanted = centre - span;
  } else {
    centre = size;
    // Nothing lies after the end, so both halves go before it: with size 10000 and span 4096 the
    // window starts at 1808.
    wanted = size - 2 * span;
  }

  const std::int64_t lo = std::max<std::int64_t>(wanted, 0);
  const std::int64_t hi = std::min(centre + span, size);
  // Reads one byte more in front. If that byte is a line feed, the line at `lo` is known to be
  // whole: with lo 200, buffer[0] is byte 199 and the line starts at index 1.
  std::int64_t origin = lo > 0 ? lo - 1 : 0;  // file offset of buffer[0]
  std::string buffer;
  if (hi > origin) {
    auto n = file.readAt(static_cast<std::uint64_t>(origin),
                         static_cast<std::size_t>(hi - origin), buffer);
    if (n.isError()) return n.releaseError();
  }

  // Complete the centre's line.
  bool cutEnd = false;
  if (centre + span < size) {
    cutEnd = true;
    const auto centreAt = static_cast<std::size_t>(std::max<std::int64_t>(centre - origin, 0));
    std::size_t searchFrom = std::min(centreAt, buffer.size());
    std::int64_t extra = 0;
    // Stops at once when the first read already holds a line feed at or after the centre.
    while (buffer.find('\n', searchFrom) == std::string::npos) {
      const std::int64_t readEnd = origin + static_cast<std::int64_t>(buffer.size());
      if (readEnd >= size) {
        // The centre's line runs to the end of the file, so nothing is cut.
        cutEnd = false;
        break;
      }
      if (extra >= maxLineSearch) break;
      // Looks only at the bytes about to be added, and not at any before the centre.
      searchFrom = std::max(buffer.size(), centreAt);
      // At least 1, so that a span of 0 still moves forward.
      const std::int64_t want = std::max<std::int64_t>(std::min(span, size - readEnd), 1);
      auto n = file.readAt(static_cast<std::uint64_t>(readEnd), static_cast<std::size_t>(want),
                           buffer);
      if (n.isError()) return n.releaseError();
      // No bytes although the size promised more, as when the file has shrunk: stop instead of
      // looping.
      if (n.value() == 0) break;
      extra += static_cast<std::int64_t>(n.value());
    }
  }

  // Find where the first whole line starts.
  std::optional<std::size_t> startAt;
  // The buffer starts at byte 0 here, which is a line start without any line feed before it.
  if (wanted <= 0) {
    startAt = 0;
  } else {
    const std::size_t first = buffer.find('\n');
    // The line after the first line feed must start before the centre. If it starts at or past it,
    // the line reaching up to the centre began before the buffer.
    if (first != std::string::npos && origin + static_cast<std::int64_t>(first) + 1 < centre) {
      startAt = first + 1;
    } else {
      // The centre's line began before the buffer: look back for its start.
      std::int64_t stop = std::max<std::int64_t>(lo - maxLineSearch, 0);
      std::int64_t cursor = lo;
      std::optional<std::int64_t> feedAt;
      std::string step;
      while (cursor > stop) {
        const std::int64_t from = std::max(cursor - kBackStep, stop);
        step.clear();
        auto n = file.readAt(static_cast<std::uint64_t>(from),
                             static_cast<std::size_t>(cursor - from), step);
        if (n.isError()) return n.releaseError();
        // The last line feed of the step is the one nearest to the window; earlier ones would
        // bring in more lines than needed.
        const std::size_t feed = step.rfind('\n');
        if (feed != std::string::npos) {
          feedAt = from + static_cast<std::int64_t>(feed);
          break;
        }
        cursor = from;
      }
      // The line feed found, else 0 when the search reached the start of the file, else -1 when it
      // hit its bound first.
      const std::int64_t front = feedAt ? *feedAt : (stop == 0 ? 0 : -1);
      if (front >= 0) {
        std::string head;
        // `front` is at most `origin`, since the search ends just before `lo`. When they are equal
        // the line feed is already buffer[0] and nothing needs reading.
        if (origin > front) {
          auto n = file.readAt(static_cast<std::uint64_t>(front),
                               static_cast<std::size_t>(origin - front), head);
          if (n.isError()) return n.releaseError();
        }
        buffer.insert(0, head);
        origin = front;
        // Index 1 steps over the line feed itself; at the start of the file there is none to step
        // over.
        startAt = feedAt ? 1 : 0;
      } else if (first != std::string::npos) {
        // The start is too far back: leave the centre's line out and begin with the line after it.
        startAt = first + 1;
      }
    }
  }

  const std::int64_t readEnd = origin + static_cast<std::int64_t>(buffer.size());
  if (!startAt) {
    // No line start was found within the bounds: an empty window placed where the reading ended.
    return std::optional<TranscriptWindow>(TranscriptWindow{
        .lines = {}, .start = readEnd, .end = readEnd, .before = true, .after = cutEnd});
  }
  // Whole lines only: a last line without its line feed is still being
  // written (or cut off by the read) and is no entry yet.
  const std::size_t last = buffer.rfind('\n');
  // Never below startAt, so the length passed to substr below cannot wrap around.
  const std::size_t endAt = last != std::string::npos ? std::max(last + 1, *startAt) : *startAt;

  TranscriptWindow window;
  const std::string_view body = std::string_view(buffer).substr(*startAt, endAt - *startAt);
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t feed = body.find('\n', i);
    const std::size_t stopAt = feed == std::string_view::npos ? body.size() : feed;
    const std::string_view line = body.substr(i, stopAt - i);
    ChatLog::Line out;
    if (!line.empty()) out.entries = TranscriptParser::parseLine(line);
    // Counts the line feed, so the bytes of all lines add up to end - start. Empty lines stay in
    // the list for the same reason: "a\n\n" gives lines of 2 and 1 bytes.
    out.bytes = static_cast<std::int64_t>(line.size()) + (feed == std::string_view::npos ? 0 : 1);
    window.lines.push_back(std::move(out));
    i = stopAt + 1;
  }
  window.start = origin + static_cast<std::int64_t>(*startAt);
  window.end = origin + static_cast<std::int64_t>(endAt);
  window.before = window.start > 0;
  // Compared with the size taken before reading, so an unfinished last line makes this true.
  window.after = window.end < size;
  return std::optional<TranscriptWindow>(std::move(window));
}

}  // namespace varnel::core
