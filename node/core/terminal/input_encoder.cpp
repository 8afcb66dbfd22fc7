/*
 * Turns a message into the terminal writes that paste and submit it. submitChunks normalises the
 * text, has pieces() split it, wraps each piece in bracketed-paste markers and ends with a return
 * of its own. pieces() works on grapheme clusters, each marked as text, space or mention; it takes
 * the longest piece that fits and lets mentionCompanionCut shorten it when only mentions would
 * follow. The helpers share half-open index ranges into the same cluster list, so chars and kinds
 * must stay equally long.
 */
#include "node/core/terminal/input_encoder.h"

#include <algorithm>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/normalization.h"
#include "base/text/utf16.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core::InputEncoder {

namespace {

namespace text = base::text;

bool isWhite(std::string_view character) {
  return !character.empty() && text::trimmingWhitespaceAndNewlines(character).empty();
}

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

}  // namespace

std::string withoutControls(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (text::Scalar scalar : text::Utf8Scalars(t)) {
    const char32_t c = scalar.value;
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
      continue;
    }
    // Dropping ESC keeps a paste-end marker inside the message from closing the paste early: its
    // remaining "[201~" is plain text. A carriage return is dropped too, so line ends have to be
    // converted before this runs.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    text::appendUtf8(out, c);
  }
  return out;
}

std::string normalised(std::string_view t) {
  std::string lines;
  lines.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      lines += '\n';
      // Skips the second half of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" with no blank line
      // added.
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      lines += t[i];
    }
  }
  return text::toNfc(withoutControls(lines));
}

std::vector<Kind> characterKinds(const std::vector<std::string_view>& chars) {
  std::vector<Kind> kinds(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i)
    kinds[i] = isWhite(chars[i]) ? Kind::Space : Kind::Text;
  std::size_t i = 0;
  while (i < chars.size()) {
    // The "@" must start the text or follow whitespace, and something must follow it, so "a@b"
    // stays text.
    const bool begins = chars[i] == "@" && (i == 0 || isWhite(chars[i - 1])) &&
                        i + 1 < chars.size() && !isWhite(chars[i + 1]);
    if (!begins) {
      ++i;
      continue;
    }
    std::size_t e = i + 1;
    // A quoted mention may contain spaces and runs through its closing quote. If the line ends
    // before one, the mention stops at the first whitespace like an unquoted one.
    if (chars[i + 1] == "\"" && i + 2 < chars.size()) {
      for (std::size_t j = i + 2; j < chars.size(); ++j) {
        if (chars[j] == "\n") break;
        if (chars[j] == "\"") {
          e = j + 1;
          break;
        }
      }
    }
    while (e < chars.size() && !isWhite(chars[e])) ++e;
    for (std::size_t j = i; j < e; ++j) kinds[j] = Kind::Mention;
    i = e;
  }
  return kinds;
}

std::size_t greedyEnd(const std::vector<std::string_view>& chars, std::size_t start) {
  std::size_t length = 0;
  std::size_t newlines = 0;
  std::size_t i = start;
  for (; i < chars.size(); ++i) {
    const std::size_t units = text::utf16Length(chars[i]);
    const bool newline = chars[i] == "\n";
    // The first cluster is taken even when it alone exceeds the limit. Without that, pieces()
    // would never advance past it.
    if (i > start) {
      if (length + units > maxChunkLength) break;
      if (newline && newlines >= maxChunkNewlines) break;
    }
    length += units;
    if (newline) ++newlines;
  }
  return i;
}

bool isMentionsOnly(std::size_t begin, std::size_t end, const std::vector<Kind>& kinds) {
  bool mention = false;
  for (std::size_t i = begin; i < end && i < kinds.size(); ++i) {
    if (kinds[i] == Kind::Text) return false;
    if (kinds[i] == Kind::Mention) mention = true;
  }
  // An empty range or one of spaces alone gives false, since there is no mention in it.
  return mention;
}

// Looks for a cut before e that lets some text travel with the mentions of the next piece. With a
// limit of 4 units, "abc @x" would split into "abc " and "@x"; a cut at 1 leaves "bc @x", which is
// too long, so the result is 2, giving "ab" and "c @x". Nothing is returned when the greedy cut
// should stand.
std::optional<std::size_t> mentionCompanionCut(const std::vector<std::string_view>& chars,
                                               const std::vector<Kind>& kinds, std::size_t s,
                                               std::size_t e) {
  const std::size_t n = greedyEnd(chars, e);
  if (!isMentionsOnly(e, n, kinds)) return std::nullopt;
  std::size_t f = e;
  while (f < n && kinds[f] != Kind::Mention) ++f;
  std::size_t l = f;
  for (std::size_t i = f; i < n; ++i) {
    if (kinds[i] == Kind::Mention) l = i + 1;
  }
  std::size_t m = f;
  while (m < chars.size() && kinds[m] == Kind::Mention) ++m;
  std::optional<std::size_t> lastText;
  for (std::size_t i = s; i < e; ++i) {
    if (kinds[i] == Kind::Text) lastText = i;
  }
  if (!lastText) return std::nullopt;
  const std::size_t t = *lastText + 1;
  std::size_t lineStart = s;
  for (std::size_t i = *lastText; i > s; --i) {
    if (chars[i - 1] == "\n") {
      lineStart = i;
      break;
    }
  }
  // The cut stays on the line of the last text cluster, and at least one cluster stays behind so
  // that the current piece is not empty.
  const std::size_t from = std::max(lineStart, s + 1);
  if (t == 0 || from > t - 1) return std::nullopt;
  // Rejects a cut that would leave the current piece with mentions but no text, which would only
  // move the problem forward.
  auto admissible = [&](std::size_t c) {
    bool mention = false;
    bool anyText = false;
    for (std::size_t i = s; i < c; ++i) {
      mention = mention || kinds[i] == Kind::Mention;
      anyText = anyText || kinds[i] == Kind::Text;
    }
    return !mention || anyText;
  };
  // First tries to keep all mentions of the next piece together with the text, then settles for
  // the first run of mentions. The earliest cut that fits wins, so as much text as possible goes
  // along.
  for (std::size_t target : {l, m}) {
    for (std::size_t c = from; c <= t - 1; ++c) {
      if (admissible(c) && greedyEnd(chars, c) >= target) return c;
    }
  }
  return std::nullopt;
}

std::vector<std::string> pieces(std::string_view t) {
  std::vector<std::string> out;
  const std::vector<std::size_t> bounds = text::graphemeBoundaries(t);
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    chars.push_back(t.substr(bounds[i], bounds[i + 1] - bounds[i]));
  }
  const std::vector<Kind> kinds = characterKinds(chars);
  std::size_t s = 0;
  while (s < chars.size()) {
    std::size_t e = greedyEnd(chars, s);
    if (e < chars.size()) {
      if (auto cut = mentionCompanionCut(chars, kinds, s, e)) e = *cut;
    }
    // The bounds hold one entry more than there are clusters, so bounds[e] is valid at the end
    // too, and the pieces joined together give back the input.
    out.emplace_back(t.substr(bounds[s], bounds[e] - bounds[s]));
    s = e;
  }
  return out;
}

bool endsInMention(std::string_view t) {
  if (t.empty()) return false;
  const text::Scalar last = text::decodeScalarBefore(t, t.size());
  if (text::isWhitespace(last.value)) return false;
  std::size_t start = t.size();
  while (start > 0) {
    const text::Scalar scalar = text::decodeScalarBefore(t, start);
    if (text::isWhitespace(scalar.value)) break;
    // Steps back by whole scalars to the start of the last word. A quoted mention with a space,
    // such as @"a b", is therefore judged by its last part and gives false.
    start -= scalar.length;
  }
  return t.substr(start).starts_with("@");
}

std::vector<std::string> submitChunks(std::string_view message) {
  const std::string t = normalised(message);
  std::vector<std::string> writes;
  for (const std::string& piece : pieces(t)) {
    std::string write(kPasteStart);
    write += piece;
    write += kPasteEnd;
    writes.push_back(std::move(write));
  }
  // The space and the return are sent outside the paste markers, so they arrive as typed keys. An
  // empty message yields just the return.
  if (endsInMention(t)) writes.emplace_back(" ");
  writes.emplace_back("\r");
  return writes;
}

}  // namespace varnel::core::InputEncoder
