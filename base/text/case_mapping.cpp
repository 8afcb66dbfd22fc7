#include "base/text/case_mapping.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text/grapheme.h"
#include "base/text/utf8.h"

namespace varnel::base::text {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

enum class Mapping { Lower, Fold };

std::string mapCase(std::string_view text, Mapping mapping) {
  // Outside ASCII, lower-casing and folding differ (ß, final sigma, İ), but on
  // ASCII both are the plain A-Z mapping.
  if (isAscii(text)) return asciiLowercased(text);
  const std::string repaired = decodeUtf8Lossy(text);
  std::string out;
  out.reserve(repaired.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(repaired.data(), static_cast<std::int32_t>(repaired.size()));
  if (mapping == Mapping::Lower) {
    // "" is the root locale (nullptr would be the process's default locale).
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
  }
  // Well-formed input below 2 GiB cannot fail; keep the text rather than lose it.
  if (U_FAILURE(status)) return repaired;
  return out;
}

const UNormalizer2* nfdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance for the life of the process.
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status) || nfd == nullptr) {
    std::fprintf(stderr, "ICU normalizer unavailable: %s\n", u_errorName(status));
    std::abort();
  }
  return nfd;
}

// The search key of one scalar: NFD(fold(NFD(s))), the canonical caseless form
// taken scalar by scalar (marks are not reordered across scalars, which only
// matters for unusual runs of several combining marks). Works in small stack
// buffers: this runs for every scalar of every text searched.
void appendKey(std::string& out, char32_t scalar, const UNormalizer2* nfd) {
  if (scalar < 0x80) {
    out.push_back(asciiLower(static_cast<char>(scalar)));
    return;
  }
  // One scalar decomposes to at most 18 and folds to at most 3 times as many
  // units; these buffers hold far more than that.
  UChar source[2];
  std::int32_t sourceLength = 0;
  U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(scalar));
  UChar decomposed[64];
  UChar folded[192];
  UChar key[256];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t decomposedLength =
      unorm2_normalize(nfd, source, sourceLength, decomposed, 64, &status);
  const std::int32_t foldedLength =
      u_strFoldCase(folded, 192, decomposed, decomposedLength, U_FOLD_CASE_DEFAULT, &status);
  const std::int32_t keyLength = unorm2_normalize(nfd, folded, foldedLength, key, 256, &status);
  if (U_FAILURE(status)) {
    appendUtf8(out, scalar);
    return;
  }
  for (std::int32_t i = 0; i < keyLength;) {
    UChar32 c;
    U16_NEXT(key, i, keyLength, c);
    appendUtf8(out, static_cast<char32_t>(c));
  }
}

// Recently keyed scalars: real texts repeat a small set of scalars (a Korean
// text its few hundred syllables), and keying one through ICU costs far more than
// a lookup. Direct-mapped; keys longer than an entry holds are not cached.
class KeyCache {
 public:
  explicit KeyCache(const UNormalizer2* nfd) : nfd_(nfd) {}

  void append(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
      out.push_back(asciiLower(static_cast<char>(scalar)));
      return;
    }
    Entry& entry = entries_[scalar % kEntries];
    if (entry.length > 0 && entry.scalar == scalar) {
      out.append(entry.bytes, entry.length);
      return;
    }
    const std::size_t before = out.size();
    appendKey(out, scalar, nfd_);
    const std::size_t length = out.size() - before;
    if (length <= sizeof entry.bytes) {
      entry.scalar = scalar;
      entry.length = static_cast<std::uint8_t>(length);
      out.copy(entry.bytes, length, before);
    }
  }

 private:
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    char32_t scalar = 0;
    std::uint8_t length = 0;  // 0: empty
    char bytes[15];
  };
  const UNormalizer2* nfd_;
  std::vector<Entry> entries_ = std::vector<Entry>(kEntries);
};

// A text in search-key form, with where each source scalar's key starts.
struct Keyed {
  std::string key;
  std::vector<std::size_t> keyStarts;     // offsets in `key`, ascending, then key.size()
  std::vector<std::size_t> sourceStarts;  // matching offsets in the source, then its size
};

Keyed keyed(std::string_view text, KeyCache& cache) {
  Keyed out;
  out.key.reserve(text.size());
  for (const Scalar& scalar : Utf8Scalars(text)) {
    out.keyStarts.push_back(out.key.size());
    out.sourceStarts.push_back(scalar.offset);
    cache.append(out.key, scalar.value);
  }
  out.keyStarts.push_back(out.key.size());
  out.sourceStarts.push_back(text.size());
  return out;
}

std::string needleKey(std::string_view needle, KeyCache& cache) {
  std::string key;
  for (const Scalar& scalar : Utf8Scalars(needle)) {
    cache.append(key, scalar.value);
  }
  return key;
}

// The source offset whose key starts at `keyOffset`; nothing when the key offset
// falls inside one scalar's key.
std::optional<std::size_t> sourceOffset(const Keyed& keyed, std::size_t keyOffset) {
  const auto it = std::lower_bound(keyed.keyStarts.begin(), keyed.keyStarts.end(), keyOffset);
  if (it == keyed.keyStarts.end() || *it != keyOffset) return std::nullopt;
  // Several scalars never share a key start (no key is empty), so this is the one.
  return keyed.sourceStarts[static_cast<std::size_t>(it - keyed.keyStarts.begin())];
}

}  // namespace

std::string lowercased(std::string_view text) { return mapCase(text, Mapping::Lower); }
std::string caseFolded(std::string_view text) { return mapCase(text, Mapping::Fold); }

std::optional<ByteRange> findCaseInsensitive(std::string_view haystack, std::string_view needle) {
  KeyCache cache(nfdNormalizer());
  const std::string key = needleKey(needle, cache);
  if (key.empty()) return std::nullopt;
  const Keyed source = keyed(haystack, cache);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = source.key.find(key, from);
    if (at == std::string::npos) return std::nullopt;
    from = at + 1;
    const auto start = sourceOffset(source, at);
    const auto end = sourceOffset(source, at + key.size());
    if (!start || !end) continue;
    if (!isGraphemeBoundary(haystack, *start) || !isGraphemeBoundary(haystack, *end)) continue;
    return ByteRange{*start, *end - *start};
  }
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  return findCaseInsensitive(haystack, needle).has_value();
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace varnel::base::text
