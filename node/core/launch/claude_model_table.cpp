/*
 * Pulls model entries out of a file of arbitrary bytes, without parsing the file as a whole.
 * models() reads it in chunks and hands each chunk, joined to a tail of the previous bytes, to
 * scan(). That tries entry() after every "{", and entry() reads three members in a fixed order
 * through field(). The `seen` list lives across chunks, so an entry met again in the tail is
 * reported once.
 */
#include "node/core/launch/claude_model_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json/record_coding.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/launch/model_catalog.h"

namespace varnel::core {
namespace ClaudeModelTable {
namespace {

// Also bounds the search for a closing quote, so a chance match in unrelated bytes is given up
// early.
constexpr std::size_t kMaxValueBytes = 240;

// One member `key:"value"` or `"key":"value"` at `at`, no white space anywhere.
std::optional<std::string_view> field(std::string_view bytes, std::string_view key,
                                      std::size_t& at) {
  // Works on a copy: `at` moves only on success, to just past the closing quote. For id:"ab" read
  // from 0 the value starts at 4 and `at` becomes 7.
  std::size_t i = at;
  bool quoted = false;
  if (i < bytes.size() && bytes[i] == '"') {
    quoted = true;
    ++i;
  }
  if (bytes.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  if (quoted) {
    if (i >= bytes.size() || bytes[i] != '"') return std::nullopt;
    ++i;
  }
  if (bytes.substr(i, 2) != ":\"") return std::nullopt;
  i += 2;
  const std::size_t start = i;
  while (true) {
    if (i >= bytes.size() || i - start > kMaxValueBytes) return std::nullopt;
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"') break;
    // Escapes are refused, not decoded, so the returned view is the value exactly as it lies in
    // the bytes.
    if (c == '\\' || c < 0x20) return std::nullopt;
    ++i;
  }
  if (i - start > kMaxValueBytes) return std::nullopt;
  const std::string_view value = bytes.substr(start, i - start);
  // U+FFFD is valid UTF-8 but usually marks text already damaged by an earlier decoding, so it is
  // refused too.
  if (!base::text::isValidUtf8(value) || value.find("\xEF\xBF\xBD") != std::string_view::npos) {
    return std::nullopt;
  }
  at = i + 1;
  return value;
}

bool isFamily(std::string_view family) {
  return !family.empty() && family.size() <= 20 &&
         std::all_of(family.begin(), family.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isTitle(std::string_view title) {
  const std::size_t count = base::text::graphemeCount(title);
  return count >= 1 && count <= 60 && base::text::trimmingWhitespace(title) == title;
}

// `at` is a copy, so a failed attempt leaves the scan's position alone. Exactly one comma must
// separate the members; whatever follows display_name is not looked at.
std::optional<Model> entry(std::string_view bytes, std::size_t at) {
  const auto id = field(bytes, "id", at);
  if (!id || id->substr(0, kIdPrefix.size()) != kIdPrefix || !ModelCatalog::isValidID(*id)) {
    return std::nullopt;
  }
  if (at >= bytes.size() || bytes[at] != ',') return std::nullopt;
  ++at;
  const auto family = field(bytes, "family", at);
  if (!family || !isFamily(*family)) return std::nullopt;
  if (at >= bytes.size() || bytes[at] != ',') return std::nullopt;
  ++at;
  const auto title = field(bytes, "display_name", at);
  if (!title || !isTitle(*title)) return std::nullopt;
  return Model{std::string(*id), std::string(*family), std::string(*title)};
}

}  // namespace

void scan(std::string_view bytes, std::vector<std::string>& seen, std::vector<Model>& out) {
  std::size_t at = bytes.find('{');
  while (at != std::string_view::npos) {
    if (std::optional<Model> model = entry(bytes, at + 1)) {
      if (std::find(seen.begin(), seen.end(), model->id) == seen.end()) {
        seen.push_back(model->id);
        out.push_back(std::move(*model));
      }
    }
    // Moves on from this brace, not from the end of the entry, so an object nested in a rejected
    // one still gets its turn.
    at = bytes.find('{', at + 1);
  }
}

std::optional<std::vector<Model>> models(const std::filesystem::path& file, std::size_t chunkSize) {
  // A zero size would make read() return 0, which the loop takes for the end of the file.
  chunkSize = std::max<std::size_t>(chunkSize, 1);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::string> seen;
  std::vector<Model> found;
  std::string carry;
  std::string chunk(chunkSize, '\0');
  while (true) {
    ssize_t n = 0;
    do {
      n = ::read(fd, chunk.data(), chunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ::close(fd);
      // A read error discards the models found so far; an empty list means the file was read to
      // its end without a match.
      return std::nullopt;
    }
    if (n == 0) break;
    // Objects lying wholly inside the carried tail were read already and are
    // dropped as seen; only the tail plus the new chunk is scanned.
    carry.append(chunk.data(), static_cast<std::size_t>(n));
    scan(carry, seen, found);
    // Trimmed after the scan, so an entry cut off by the chunk's end is completed by the next
    // read, provided its start lies within the last kCarry bytes.
    if (carry.size() > kCarry) carry.erase(0, carry.size() - kCarry);
  }
  ::close(fd);
  return found;
}

namespace {
// One list serves both directions. The name is "title" here, but "display_name" in the scanned
// bytes.
const auto kModelFields =
    base::recordFields<Model>(base::need("id", &Model::id), base::need("family", &Model::family),
                              base::need("title", &Model::title));
}  // namespace

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, Model& out) {
  kModelFields.decode(value, options, out);
}

base::WireJSON wireEncode(const Model& value, const base::CodingOptions& options) {
  return kModelFields.encode(value, options);
}

}  // namespace ClaudeModelTable

}  // namespace varnel::core
