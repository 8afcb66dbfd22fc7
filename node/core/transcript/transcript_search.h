#pragma once
// TranscriptSearch: finds a query in Claude Code's JSONL transcripts. It scans a
// file's raw bytes for the query in the form it takes inside a JSON string
// (ASCII letters folded), parses only the lines that hold it, and reports a hit
// with a snippet for every user or assistant text of those lines that really
// contains it (a full Unicode case-insensitive compare).
//
//   auto search = TranscriptSearch::create("build cache");   // nothing if < 2 chars
//   auto done = search->scan(path, 4194304, [&] { return cancelled; },
//                            [&](std::vector<TranscriptHit> hits) { keep(hits); });
//
// Memory: one chunk, its folded copy and the line carried between chunks; a
// line longer than maxLineBytes is skipped unsearched, so a file without line
// feeds cannot grow the carry without end.
//
// Thread safety: immutable after creation; scan blocks on file reads and calls
// its callbacks on the caller's thread (a blocking worker, never the node actor).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/result.h"

namespace varnel::core {

// A range of UTF-16 code units.
struct Utf16Range {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const Utf16Range&) const = default;
};

struct TranscriptHit {
  enum class Role { User, Assistant };
  // "user" or "assistant"; nothing for any other text.
  static std::optional<Role> roleFrom(std::string_view raw);
  static std::string_view rawValue(Role role);

  std::string id;             // the entry's id
  Role role = Role::User;
  std::string snippet;        // the text around the match
  Utf16Range match;           // where the match lies in the snippet
  std::int64_t offset = 0;    // file offset of the line that holds the entry
  std::optional<base::Date> at;  // the record's time
  bool operator==(const TranscriptHit&) const = default;
};

class TranscriptSearch {
 public:
  // UTF-16 code units of context kept on each side of a match.
  static constexpr std::int64_t snippetRadius = 80;
  // Longer lines are skipped by scan.
  static constexpr std::size_t maxLineBytes = 33554432;

  struct Excerpt {
    std::string snippet;
    Utf16Range match;
    bool operator==(const Excerpt&) const = default;
  };

  // Line breaks become spaces, spaces and tabs are trimmed; nothing when fewer
  // than 2 characters remain.
  static std::optional<TranscriptSearch> create(std::string_view query);

  const std::string& query() const { return query_; }
  const std::string& needle() const { return needle_; }

  // Reads the file in chunks of `chunkBytes`, calling `shouldStop` before every
  // read and `found` with the hits of each chunk that has any, in file order.
  // Errors: "open" when the file cannot be opened (nothing called then), or the
  // failed read (hits already delivered stay delivered). Blocking I/O.
  base::Result<void> scan(const std::string& path, std::size_t chunkBytes,
                          const std::function<bool()>& shouldStop,
                          const std::function<void(std::vector<TranscriptHit>)>& found) const;
  // The hits in a block of whole JSONL lines whose first byte is at `baseOffset`.
  std::vector<TranscriptHit> search(std::string_view chunk, std::int64_t baseOffset) const;
  // The snippet around the first case-insensitive occurrence of the query.
  std::optional<Excerpt> excerpt(std::string_view text) const;

  // The text as it stands inside a JSON string (control characters, quote and
  // backslash escaped; nothing else).
  static std::string jsonEscaped(std::string_view text);
  // ASCII capitals to small letters; every other byte unchanged.
  static std::string folded(std::string_view bytes);
  // The first place at or after `from` where `bytes`, ASCII capitals taken as small letters,
  // equal `needle` (already folded); found without folding `bytes`. Same answer as
  // folded(bytes).find(needle, from), apart from an empty needle, which is never found.
  static std::optional<std::size_t> find(std::string_view bytes, std::string_view needle,
                                         std::size_t from);
  // The text within snippetRadius units of the match, widened to whole
  // characters, line breaks and tabs as spaces, "…" where it was cut.
  static Excerpt snippet(std::string_view text, Utf16Range match);

 private:
  TranscriptSearch() = default;
  void searchLines(std::string_view chunk, std::int64_t baseOffset,
                   std::vector<TranscriptHit>& hits) const;
  void lineHits(std::string_view line, std::int64_t offset,
                std::vector<TranscriptHit>& hits) const;

  std::string query_;
  std::string needle_;
};

}  // namespace varnel::core
