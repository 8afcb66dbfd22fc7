/*
 * Finds a query in a JSONL transcript in two stages: a cheap byte search picks candidate lines,
 * and a parse of those lines decides what counts as a hit. create prepares two forms of the query,
 * the trimmed text for comparing with parsed entries and an escaped, ASCII-folded needle for
 * comparing with raw file bytes. scan reads the file piece by piece and passes blocks of whole
 * lines to searchLines, which locates the needle and gives each line holding it to lineHits. There
 * the line is parsed and excerpt confirms the match and cuts the snippet. Offsets into the file
 * are in bytes, while ranges inside a snippet are in UTF-16 units.
 */
#include "node/core/transcript/transcript_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/grapheme.h"
#include "base/text/utf16.h"
#include "base/text/utf8.h"
#include "node/core/transcript/read_only_file.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {

namespace {

// Despite the name nothing is folded here. Each search resumes after the inserted text, so a
// replacement is never itself replaced. `from` must not be empty, since an empty string is found
// at every place and the loop would not end.
void replaceAllFolded(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// ASCII capitals to small letters, one byte.
inline unsigned char foldByte(unsigned char c) {
  // One unsigned comparison covers both ends of the range: 'A' (65) gives 0 and becomes 97, while
  // '@' (64) wraps round to 255 and stays as it is.
  return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
}

// The bytes at `at`, folded, equal the folded `needle` from its second to its last but one.
inline bool middleMatches(const char* at, std::string_view needle) {
  // The first and last bytes are left out because find has already compared them. For a needle of
  // one or two bytes the loop does not run and the answer is true.
  for (std::size_t i = 1; i + 1 < needle.size(); ++i)
    if (foldByte(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(needle[i])) return false;
  return true;
}

// The bit that folds a byte of the needle's class together: 0x20 for a small letter (its
// capital differs only there), none for anything else (only the byte itself folds to it).
inline unsigned char caseBit(char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

}  // namespace

std::optional<TranscriptHit::Role> TranscriptHit::roleFrom(std::string_view raw) {
  if (raw == "user") return Role::User;
  if (raw == "assistant") return Role::Assistant;
  return std::nullopt;
}

// These spellings must stay the ones roleFrom accepts, so that a role written out can be read
// back.
std::string_view TranscriptHit::rawValue(Role role) {
  return role == Role::User ? "user" : "assistant";
}

std::optional<TranscriptSearch> TranscriptSearch::create(std::string_view query) {
  std::string text(query);
  // The pair goes first, so that a Windows line break becomes one space; the two single
  // replacements after it would make two.
  replaceAllFolded(text, "\r\n", " ");
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  const std::size_t first = text.find_first_not_of(" \t");
  // A query of nothing but blanks ends here, which also guarantees that find_last_not_of below
  // finds a character.
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (base::text::graphemeCount(text) < 2) return std::nullopt;
  TranscriptSearch search;
  search.query_ = std::move(text);
  search.needle_ = folded(jsonEscaped(search.query_));
  return search;
}

std::string TranscriptSearch::jsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
        // negative there and pass for control characters. With it they are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string TranscriptSearch::folded(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  // Branch-free so that the compiler vectorises it.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out[i] = static_cast<char>(foldByte(static_cast<unsigned char>(bytes[i])));
  return out;
}

std::optional<std::size_t> TranscriptSearch::find(std::string_view bytes, std::string_view needle,
                                                  std::size_t from) {
  const std::size_t n = needle.size();
  // The order of the tests keeps the subtraction from wrapping: it is reached when `from` is
  // within `bytes`. After this line lastStart cannot wrap either.
  if (n == 0 || from > bytes.size() || bytes.size() - from < n) return std::nullopt;
  const char* data = bytes.data();
  const std::size_t lastStart = bytes.size() - n;  // the last place a match can begin
  const unsigned char firstBit = caseBit(needle.front());
  const unsigned char lastBit = caseBit(needle.back());
  const auto first = static_cast<unsigned char>(needle.front());
  const auto last = static_cast<unsigned char>(needle.back());
  std::size_t at = from;
#if defined(__SSE2__)
  // Sixteen places at a time: a place is a candidate when its first and its last byte fold to
  // the needle's (or-ing the case bit folds a letter exactly), and only candidates are
  // compared in full. Text rarely holds both bytes at the needle's distance, so the bytes are
  // read about once, without a folded copy.
  const __m128i firstWant = _mm_set1_epi8(static_cast<char>(first));
  const __m128i lastWant = _mm_set1_epi8(static_cast<char>(last));
  const __m128i firstFold = _mm_set1_epi8(static_cast<char>(firstBit));
  const __m128i lastFold = _mm_set1_epi8(static_cast<char>(lastBit));
  // All sixteen starting places must be valid, which also keeps the load of the tails inside the
  // data. With 40 bytes and a needle of 5, lastStart is 35: blocks run at 0 and 16, and the loop
  // below takes places 32 to 35.
  for (; at + 16 <= lastStart + 1; at += 16) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n - 1));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, firstFold), firstWant),
                                       _mm_cmpeq_epi8(_mm_or_si128(tails, lastFold), lastWant));
    // Bit i stands for place at + i. Taking the lowest set bit first and then clearing it makes
    // the earliest match win.
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (middleMatches(data + place, needle)) return place;
    }
  }
#endif
  // Takes the places left over from the blocks, or the whole range where SSE2 is not available,
  // with the same test.
  for (; at <= lastStart; ++at) {
    if ((static_cast<unsigned char>(data[at]) | firstBit) != first) continue;
    if ((static_cast<unsigned char>(data[at + n - 1]) | lastBit) != last) continue;
    if (middleMatches(data + at, needle)) return at;
  }
  return std::nullopt;
}

std::vector<TranscriptHit> TranscriptSearch::search(std::string_view chunk,
                                                    std::int64_t baseOffset) const {
  std::vector<TranscriptHit> hits;
  searchLines(chunk, baseOffset, hits);
  return hits;
}

void TranscriptSearch::searchLines(std::string_view chunk, std::int64_t baseOffset,
                                   std::vector<TranscriptHit>& hits) const {
  std::size_t handled = 0;
  // The needle holds no raw line feed, as create and jsonEscaped remove them, so a match lies
  // within one line. Searching on from that line's end means a line with several matches is parsed
  // once.
  for (std::optional<std::size_t> pos = find(chunk, needle_, 0); pos;) {
    const std::size_t before = chunk.rfind('\n', *pos);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t feed = chunk.find('\n', *pos);
    const std::size_t end = feed == std::string_view::npos ? chunk.size() : feed;
    if (start >= handled) {
      // The offset is that of the line, not of the match: in "ab\ncd\n" a match on "cd" reports
      // baseOffset + 3.
      lineHits(chunk.substr(start, end - start), baseOffset + static_cast<std::int64_t>(start),
               hits);
    }
    handled = end;
    pos = find(chunk, needle_, end);
  }
}

void TranscriptSearch::lineHits(std::string_view line, std::int64_t offset,
                                std::vector<TranscriptHit>& hits) const {
  // The noise test needs no parse, so it stands before the costly step. A line that fails to parse
  // is passed over without ending the scan.
  if (TranscriptParser::isNoise(line)) return;
  auto record = base::WireJSON::parse(line, TranscriptParser::recordFields(), base::WireJSON::LoneSurrogates::Replace);
  if (record.isError()) return;
  const TranscriptParser::RecordMeta meta = TranscriptParser::meta(record.value());
  if (meta.sidechain) return;
  for (const TranscriptEntry& entry : TranscriptParser::parseRecord(record.value())) {
    const std::string* id = nullptr;
    const std::string* text = nullptr;
    TranscriptHit::Role role = TranscriptHit::Role::User;
    if (const auto* user = entry.as<TranscriptEntry::UserText>()) {
      id = &user->id;
      text = &user->text;
    } else if (const auto* reply = entry.as<TranscriptEntry::AssistantText>()) {
      id = &reply->id;
      text = &reply->text;
      role = TranscriptHit::Role::Assistant;
    } else {
      continue;
    }
    // The needle may have matched a key or a field that is not shown as text, so each entry is
    // checked again. One line can give several hits, all with the same offset and time.
    std::optional<Excerpt> found = excerpt(*text);
    if (!found) continue;
    hits.push_back(TranscriptHit{.id = *id,
                                 .role = role,
                                 .snippet = std::move(found->snippet),
                                 .match = found->match,
                                 .offset = offset,
                                 .at = meta.at});
  }
}

std::optional<TranscriptSearch::Excerpt> TranscriptSearch::excerpt(std::string_view text) const {
  const auto range = base::text::findCaseInsensitive(text, query_);
  if (!range) return std::nullopt;
  const auto location = static_cast<std::int64_t>(base::text::utf16OffsetOfByte(text, range->offset));
  // The end is converted on its own, because the matched text can differ in length from the query
  // when case variants do.
  const auto end =
      static_cast<std::int64_t>(base::text::utf16OffsetOfByte(text, range->offset + range->length));
  return snippet(text, Utf16Range{.location = location, .length = end - location});
}

TranscriptSearch::Excerpt TranscriptSearch::snippet(std::string_view text, Utf16Range match) {
  using base::text::Rounding;
  const auto length = static_cast<std::int64_t>(base::text::utf16Length(text));
  const std::int64_t lo = std::max<std::int64_t>(match.location - snippetRadius, 0);
  const std::int64_t hi = std::min(match.location + match.length + snippetRadius, length);
  std::size_t from = base::text::byteOffsetFromUtf16(text, static_cast<std::size_t>(lo), Rounding::Down);
  std::size_t to = base::text::byteOffsetFromUtf16(text, static_cast<std::size_t>(hi), Rounding::Up);
  // Widening to whole characters can move `from` below lo, which is why the match is later placed
  // relative to the final `from` and not to lo.
  from = base::text::graphemeBoundaryAtOrBefore(text, from);
  to = base::text::graphemeBoundaryAtOrAfter(text, to);
  std::string part(text.substr(from, to - from));
  for (char& c : part) {
    // One unit replaces one unit, so the match's position stays right.
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  Excerpt out;
  const bool cutFront = from > 0;
  if (cutFront) out.snippet = "…";
  out.snippet += part;
  if (to < text.size()) out.snippet += "…";
  const auto fromUnits = static_cast<std::int64_t>(base::text::utf16OffsetOfByte(text, from));
  // The added ellipsis is one UTF-16 unit. In a long ASCII text a match at 100 gives from = 20, so
  // it lies at 100 - 20 + 1 = 81 in the snippet.
  out.match = Utf16Range{.location = match.location - fromUnits + (cutFront ? 1 : 0),
                         .length = match.length};
  return out;
}

base::Result<void> TranscriptSearch::scan(
    const std::string& path, std::size_t chunkBytes, const std::function<bool()>& shouldStop,
    const std::function<void(std::vector<TranscriptHit>)>& found) const {
  auto opened = ReadOnlyFile::open(path);
  if (opened.isError()) return opened.releaseError();
  const ReadOnlyFile& file = opened.value();
  // A read of zero bytes would look like the end of the file.
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  // One buffer for the whole scan: the carried unfinished line at its front, the next chunk
  // read right after it. It grows only when a carried line does, so no read fills or copies
  // more than its own bytes.
  std::string buffer;
  std::size_t held = 0;       // bytes of `buffer` in use
  std::int64_t base = 0;      // file offset of buffer[0]
  std::uint64_t offset = 0;
  bool skippingLine = false;  // inside a line too long to search
  auto searchHead = [&](std::size_t headSize) {
    std::vector<TranscriptHit> hits;
    searchLines(std::string_view(buffer.data(), headSize), base, hits);
    if (!hits.empty()) found(std::move(hits));
  };
  // Moves base and held together, so base + held equals offset again before each read. The ranges
  // can overlap, hence memmove.
  auto drop = [&](std::size_t count) {  // the first `count` held bytes are done with
    base += static_cast<std::int64_t>(count);
    std::memmove(buffer.data(), buffer.data() + count, held - count);
    held -= count;
  };
  for (;;) {
    // Stopping counts as success, and a carried unfinished line is then left unsearched.
    if (shouldStop()) return {};
    if (buffer.size() < held + chunkBytes) buffer.resize(held + chunkBytes);
    auto n = file.readAt(offset, std::span<char>(buffer.data() + held, chunkBytes));
    if (n.isError()) return n.releaseError();
    if (n.value() == 0) break;
    const std::string_view fresh(buffer.data() + held, n.value());
    offset += n.value();
    held += n.value();
    // Nothing is held when a read begins in this state, so an index in `fresh` is also one in
    // `buffer`. What follows the line feed goes on to the normal path.
    if (skippingLine) {
      const std::size_t feed = fresh.find('\n');
      if (feed == std::string_view::npos) {
        drop(held);
        continue;
      }
      drop(feed + 1);
      skippingLine = false;
    }
    const std::size_t last = std::string_view(buffer.data(), held).rfind('\n');
    if (last == std::string_view::npos) {
      if (held > maxLineBytes) {
        drop(held);
        // The swap gives the memory back, which clearing the string need not do.
        std::string().swap(buffer);
        skippingLine = true;
      }
      continue;
    }
    searchHead(last + 1);
    // The unfinished rest moves to the front. Reading "aaaa\nbbbbbbb\n" in tens, the first pass
    // drops 5 bytes and holds 5 with base 5; the next read completes that line.
    drop(last + 1);
  }
  // A last line without a line feed is searched too. If the file ended inside a skipped line, held
  // is zero.
  if (held > 0) searchHead(held);
  return {};
}

}  // namespace varnel::core
