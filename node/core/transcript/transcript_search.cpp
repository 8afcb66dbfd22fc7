#include "node/core/transcript/transcript_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

void replaceAllFolded(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

void foldInto(std::string_view bytes, char* out) {
  // Branch-free so that the compiler vectorises it.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

}  // namespace

std::optional<TranscriptHit::Role> TranscriptHit::roleFrom(std::string_view raw) {
  if (raw == "user") return Role::User;
  if (raw == "assistant") return Role::Assistant;
  return std::nullopt;
}

std::string_view TranscriptHit::rawValue(Role role) {
  return role == Role::User ? "user" : "assistant";
}

std::optional<TranscriptSearch> TranscriptSearch::create(std::string_view query) {
  std::string text(query);
  replaceAllFolded(text, "\r\n", " ");
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  const std::size_t first = text.find_first_not_of(" \t");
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
  foldInto(bytes, out.data());
  return out;
}

std::optional<std::size_t> TranscriptSearch::find(std::string_view haystack,
                                                  std::size_t from) const {
  const std::size_t n = needle_.size();
  if (n == 0 || from > haystack.size()) return std::nullopt;
  // The C library's vectorised search: the first occurrence at or after
  // `from`, as a bad-character shift search gives it, only faster.
  const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle_.data(), n);
  if (!hit) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::vector<TranscriptHit> TranscriptSearch::search(std::string_view chunk,
                                                    std::int64_t baseOffset) const {
  std::vector<TranscriptHit> hits;
  const std::string foldedChunk = folded(chunk);
  searchFolded(chunk, foldedChunk, baseOffset, hits);
  return hits;
}

void TranscriptSearch::searchFolded(std::string_view chunk, std::string_view foldedChunk,
                                    std::int64_t baseOffset,
                                    std::vector<TranscriptHit>& hits) const {
  std::size_t handled = 0;
  for (std::optional<std::size_t> pos = find(foldedChunk, 0); pos;) {
    const std::size_t before = chunk.rfind('\n', *pos);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t feed = chunk.find('\n', *pos);
    const std::size_t end = feed == std::string_view::npos ? chunk.size() : feed;
    if (start >= handled) {
      lineHits(chunk.substr(start, end - start), baseOffset + static_cast<std::int64_t>(start),
               hits);
    }
    handled = end;
    pos = find(foldedChunk, end);
  }
}

void TranscriptSearch::lineHits(std::string_view line, std::int64_t offset,
                                std::vector<TranscriptHit>& hits) const {
  if (TranscriptParser::isNoise(line)) return;
  auto record = base::WireJSON::parse(line, TranscriptParser::recordFields());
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
  from = base::text::graphemeBoundaryAtOrBefore(text, from);
  to = base::text::graphemeBoundaryAtOrAfter(text, to);
  std::string part(text.substr(from, to - from));
  for (char& c : part) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  Excerpt out;
  const bool cutFront = from > 0;
  if (cutFront) out.snippet = "…";
  out.snippet += part;
  if (to < text.size()) out.snippet += "…";
  const auto fromUnits = static_cast<std::int64_t>(base::text::utf16OffsetOfByte(text, from));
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
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  std::string buffer;       // the carried line, then the chunk read after it
  std::string foldedBuffer;
  std::int64_t base = 0;    // file offset of buffer[0]
  std::uint64_t offset = 0;
  bool skippingLine = false;  // inside a line too long to search
  std::vector<TranscriptHit> hits;
  auto searchHead = [&](std::size_t headSize) {
    const std::string_view head(buffer.data(), headSize);
    foldedBuffer.resize(headSize);
    foldInto(head, foldedBuffer.data());
    hits.clear();
    searchFolded(head, std::string_view(foldedBuffer.data(), headSize), base, hits);
    if (!hits.empty()) found(std::move(hits));
    hits = {};
  };
  for (;;) {
    if (shouldStop()) return {};
    auto n = file.readAt(offset, chunkBytes, buffer);
    if (n.isError()) return n.releaseError();
    if (n.value() == 0) break;
    offset += n.value();
    if (skippingLine) {
      const std::size_t feed = buffer.find('\n');
      if (feed == std::string::npos) {
        base += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        continue;
      }
      base += static_cast<std::int64_t>(feed + 1);
      buffer.erase(0, feed + 1);
      skippingLine = false;
    }
    const std::size_t last = buffer.rfind('\n');
    if (last == std::string::npos) {
      if (buffer.size() > maxLineBytes) {
        base += static_cast<std::int64_t>(buffer.size());
        std::string().swap(buffer);
        skippingLine = true;
      }
      continue;
    }
    searchHead(last + 1);
    base += static_cast<std::int64_t>(last + 1);
    buffer.erase(0, last + 1);
  }
  if (!buffer.empty()) searchHead(buffer.size());
  return {};
}

}  // namespace varnel::core
