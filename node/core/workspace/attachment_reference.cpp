/*
 * Writes "@path" mentions into messages, finds them again, and turns foreign file names into ones
 * fit for storing. The mention functions shorten a path against the workspace and quote it where
 * needed, and message appends the results to the text. parts goes the other way and cuts a text
 * into plain, uploaded and placed pieces, which split and stripped build on. The quoting in
 * mentionText and the scanning in parts depend on each other, so a change to one needs a matching
 * change to the other. Text is handled in grapheme clusters, not bytes.
 */
#include "node/core/workspace/attachment_reference.h"

#include <algorithm>
#include <array>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core::AttachmentReference {
namespace {

using Chars = std::vector<std::string_view>;

// ASCII only: a cluster such as "é" has more than one byte and is no word character, so a name
// ending in it gets quoted.
bool isWordChar(std::string_view c) {
  if (c.size() != 1) return false;
  const char x = c[0];
  return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9') || x == '_';
}

bool isWhitespace(std::string_view c) {
  // Looks at the first scalar of the cluster, so a space with a combining mark still counts as
  // whitespace.
  return !c.empty() && base::text::isWhitespace(base::text::decodeScalar(c, 0).value);
}

// Searches instead of comparing, because "\r\n" is a single cluster.
bool hasLineFeed(std::string_view c) { return c.find('\n') != std::string_view::npos; }

bool isControl(std::string_view c) {
  for (std::size_t at = 0; at < c.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(c, at);
    if (scalar.value < 0x20 || scalar.value == 0x7F) return true;
    at += scalar.length;
  }
  return false;
}

bool isTrailingPunctuation(std::string_view c) {
  return c.size() == 1 && std::string_view(".,;:!?)]}").find(c[0]) != std::string_view::npos;
}

// Device names that Windows reserves, in any case of letters. COM and LPT need one digit from 1 to
// 9, so "com1" is reserved while "com0" and "com10" are not.
bool isReserved(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

std::string joinChars(const Chars& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// Matches only where a cluster ends together with the prefix: a combining mark on the prefix's
// last character makes the text longer and the comparison fail.
bool startsWith(const Chars& chars, std::size_t at, std::string_view prefix) {
  std::string text;
  for (std::size_t i = at; i < chars.size() && text.size() < prefix.size(); ++i) text += chars[i];
  return text == prefix;
}

std::string trimmingSeparators(std::string_view path) {
  std::string text(path);
  // At least one cluster is kept, so the path "/" stays "/".
  while (base::text::graphemeCount(text) >= 2 && (text.back() == '/' || text.back() == '\\')) {
    text.pop_back();
  }
  return text;
}

std::optional<std::string> relativeFolder(std::string_view path, std::string_view root) {
  std::string p(path);
  std::string r(root);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::replace(r.begin(), r.end(), '\\', '/');
  if (p == r) return std::string(".");
  // The byte after the root must be a separator: with root "/w", "/w/src" gives "src" but "/work"
  // gives nothing.
  if (!r.empty() && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 &&
      p[r.size()] == '/') {
    return p.substr(r.size() + 1);
  }
  return std::nullopt;
}

std::string mentionText(std::string_view t, std::string_view suffix) {
  const Chars chars = base::text::graphemes(t);
  // Unquoted only if parts can find the end again: it stops at whitespace and cuts off trailing
  // characters that are not word characters. "a.txt" stays plain, while "a b.txt" and "notes)" are
  // quoted.
  const bool plain = !chars.empty() && isWordChar(chars.back()) &&
                     std::none_of(chars.begin(), chars.end(),
                                  [](std::string_view c) { return c == "\"" || isWhitespace(c); });
  if (plain) return "@" + std::string(t) + std::string(suffix);
  return "@\"" + std::string(t) + std::string(suffix) + "\"";
}

std::string trimmedReference(std::string_view text) {
  return std::string(base::text::trimmingWhitespaceAndNewlines(text));
}

}  // namespace

std::string relativePath(std::string_view name) {
  return std::string(kFolder) + "/" + std::string(name);
}

std::string mentionOfPath(std::string_view path, bool isDirectory) {
  return mentionText(path, isDirectory ? "/" : "");
}

std::string mention(std::string_view name, bool isDirectory) {
  return mentionOfPath(relativePath(name), isDirectory);
}

std::string folderMention(std::string_view path, std::string_view workspace) {
  std::string t = trimmingSeparators(path);
  std::string suffix = "/";
  // A path written with backslashes alone keeps that style at its end. A path made relative uses
  // "/" throughout, so the suffix is set back below.
  if (t.find('\\') != std::string::npos && t.find('/') == std::string::npos) suffix = "\\";
  if (auto relative = relativeFolder(t, trimmingSeparators(workspace))) {
    // The workspace itself becomes ".", which does not end in a word character, so the mention is
    // @"./" with quotes.
    t = *relative;
    suffix = "/";
  }
  return mentionText(t, suffix);
}

std::string fileMention(std::string_view path, std::string_view workspace) {
  std::string t = trimmingSeparators(path);
  if (auto relative = relativeFolder(t, trimmingSeparators(workspace));
      relative && *relative != ".") {
    t = *relative;
  }
  return mentionText(t, "");
}

std::string message(std::string_view text, const std::vector<std::string>& mentions) {
  // Without mentions the text is returned untouched; with them it is trimmed first.
  if (mentions.empty()) return std::string(text);
  std::string joined;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    if (i) joined += ' ';
    joined += mentions[i];
  }
  const std::string body = trimmedReference(text);
  if (body.empty()) return joined;
  return body + "\n\n" + joined;
}

std::vector<Part> parts(std::string_view text, const std::set<std::string>& placedRaw) {
  if (text.find('@') == std::string_view::npos) return {Part{Part::Kind::Text, std::string(text)}};
  std::set<std::string> placed;
  // Composed and decomposed forms of the same name must match, so both sides are compared in NFC.
  for (const std::string& p : placedRaw) placed.insert(base::text::toNfc(p));
  const Chars c = base::text::graphemes(text);
  const std::size_t n = c.size();
  std::vector<Part> result;
  std::string buffer;
  const auto flush = [&] {
    if (!buffer.empty()) result.push_back(Part{Part::Kind::Text, std::move(buffer)});
    buffer.clear();
  };
  // The two lengths are used as cluster counts below (j + 22, j + 21) and follow from the length
  // of kFolder; they have to change with it.
  const std::string quotedHead = "@\"" + std::string(kFolder) + "/";  // 22 characters
  const std::string plainHead = "@" + std::string(kFolder) + "/";     // 21 characters
  std::size_t j = 0;
  while (j < n) {
    // A mention starts only at the beginning or after whitespace, so the "@" in "me@host" remains
    // text.
    if (c[j] != "@" || (j > 0 && !isWhitespace(c[j - 1]))) {
      buffer += c[j];
      ++j;
      continue;
    }
    // Quoted upload.
    if (startsWith(c, j, quotedHead)) {
      const std::size_t s = j + 22;
      std::size_t q = s;
      while (q < n && c[q] != "\"") ++q;
      bool lineFeed = false;
      for (std::size_t k = s; k < q && k < n; ++k) lineFeed = lineFeed || hasLineFeed(c[k]);
      // Needs a closing quote, at least one character and no line feed between. Otherwise nothing
      // is consumed and the next forms are tried.
      if (q < n && q > s && !lineFeed) {
        flush();
        result.push_back(Part{Part::Kind::Uploaded, joinChars(c, s, q)});
        j = q + 1;
        continue;
      }
    }
    // Plain upload.
    if (startsWith(c, j, plainHead) && j + 21 < n) {
      const std::size_t s = j + 21;
      std::size_t e = s;
      while (e < n && !isWhitespace(c[e])) ++e;
      // Steps back over trailing characters that belong to the sentence: for a name "a.txt)." the
      // part is "a.txt", and ")." goes into the next text.
      std::size_t i = e;
      while (i > s && !isWordChar(c[i - 1])) --i;
      if (i > s) {
        // A slash right after the name marks a folder and is kept: "src/," gives "src/" and leaves
        // ",".
        if (i < e && c[i] == "/") ++i;
        flush();
        result.push_back(Part{Part::Kind::Uploaded, joinChars(c, s, i)});
        buffer += joinChars(c, i, e);
        j = e;
        continue;
      }
    }
    // Placed mention.
    if (!placed.empty()) {
      std::size_t e = j + 1;
      if (j + 1 < n && c[j + 1] == "\"") {
        std::size_t q = j + 2;
        while (q < n && c[q] != "\"") ++q;
        bool lineFeed = false;
        for (std::size_t k = j + 2; k < q && k < n; ++k) lineFeed = lineFeed || hasLineFeed(c[k]);
        // Without a closing quote e stays behind the "@", and the mention is taken up to the next
        // whitespace like an unquoted one.
        if (q < n && !lineFeed) e = q + 1;
      }
      if (e < n) {
        while (e < n && !isWhitespace(c[e])) ++e;
      }
      bool matched = false;
      if (e > j + 1) {
        // Tries the longest candidate first and drops one trailing punctuation mark at a time:
        // "@a.txt).", "@a.txt)", "@a.txt". A placed mention that itself ends in punctuation is
        // therefore still found.
        std::size_t k = e;
        while (true) {
          const std::string candidate = joinChars(c, j, k);
          if (placed.contains(base::text::toNfc(candidate))) {
            flush();
            // The part keeps the spelling of the text, not the normalized form used for comparing.
            result.push_back(Part{Part::Kind::Placed, candidate});
            buffer += joinChars(c, k, e);
            j = e;
            matched = true;
            break;
          }
          // Keeps at least the "@" and one more character.
          if (isTrailingPunctuation(c[k - 1]) && k - 1 > j + 1) {
            --k;
            continue;
          }
          break;
        }
      }
      if (matched) continue;
    }
    // No form matched: the "@" is ordinary text, and the scan goes on right behind it.
    buffer += c[j];
    ++j;
  }
  flush();
  if (result.empty()) result.push_back(Part{Part::Kind::Text, ""});
  return result;
}

Split split(std::string_view text) {
  if (text.find(kFolder) == std::string_view::npos) return Split{std::string(text), {}};
  Split out;
  std::string plain;
  for (const Part& part : parts(text, {})) {
    if (part.kind == Part::Kind::Uploaded) out.names.push_back(part.text);
    if (part.kind == Part::Kind::Text) plain += part.text;
  }
  // Without uploads the text comes back exactly as given, spaces at its ends included.
  if (out.names.empty()) return Split{std::string(text), {}};
  out.text = trimmedReference(plain);
  return out;
}

std::string stripped(std::string_view text, const std::optional<std::set<std::string>>& placed) {
  // With nothing placed this follows split, so a text without uploads is not trimmed; the path
  // below trims in every case.
  if (!placed || placed->empty()) return split(text).text;
  std::string plain;
  for (const Part& part : parts(text, *placed)) {
    if (part.kind == Part::Kind::Text) plain += part.text;
  }
  return trimmedReference(plain);
}

std::pair<std::string, std::string> splitExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot or a final dot starts no extension: ".bashrc" and "a." are all stem. Otherwise
  // the last dot counts, so "a.tar.gz" gives "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {std::string(name), ""};
  }
  const std::string_view ext = name.substr(dot + 1);
  const bool alnum = std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alnum) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(ext)};
}

std::string sanitizedName(std::string_view input) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t stop = input.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = input.size();
    // Empty pieces do not replace the last name, so "a/b/" gives "b".
    if (stop > start) last = input.substr(start, stop - start);
    start = stop + 1;
  }
  std::string cleaned;
  const std::string nfc = base::text::toNfc(last);  // the clusters view it
  for (std::string_view ch : base::text::graphemes(nfc)) {
    const bool unsafe =
        ch.size() == 1 && std::string_view(":*?\"<>|#/\\`$").find(ch[0]) != std::string_view::npos;
    cleaned += (unsafe || isWhitespace(ch) || isControl(ch)) ? std::string("_") : std::string(ch);
  }
  // Leading dots, underscores and dashes go after the replacement, so those that came from
  // replaced characters go too: "..my file.txt" becomes "my_file.txt".
  std::size_t front = 0;
  while (front < cleaned.size() &&
         (cleaned[front] == '.' || cleaned[front] == '_' || cleaned[front] == '-')) {
    ++front;
  }
  cleaned.erase(0, front);
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == '_')) cleaned.pop_back();
  auto [stem, ext] = splitExtension(cleaned);
  if (stem.empty()) stem = "file";
  if (isReserved(stem)) stem = "file-" + stem;
  // The extension is ASCII letters and digits only, so cutting by bytes cannot split a character.
  if (ext.size() > 16) ext.resize(16);
  // The whole name has at most 120 clusters, dot and extension included: with "pdf" the stem gets
  // 120 - 4 = 116.
  const long room = 120 - (ext.empty() ? 0 : static_cast<long>(ext.size()) + 1);
  stem =
      std::string(base::text::graphemePrefix(stem, static_cast<std::size_t>(std::max(room, 1L))));
  return ext.empty() ? stem : stem + "." + ext;
}

std::optional<std::string> sanitizedEntryPath(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t stop = path.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view piece = path.substr(start, stop - start);
    start = stop + 1;
    // Empty and "." pieces vanish, so "/a/./b//c.txt" becomes "a/b/c.txt" and the result is
    // relative.
    if (piece.empty() || piece == ".") continue;
    // One ".." rejects the whole path instead of being resolved.
    if (piece == "..") return std::nullopt;
    std::string cleaned;
    const std::string nfc = base::text::toNfc(piece);  // the clusters view it
    for (std::string_view ch : base::text::graphemes(nfc)) {
      const bool unsafe =
          ch.size() == 1 && std::string_view(":*?\"<>|").find(ch[0]) != std::string_view::npos;
      cleaned += (unsafe || isControl(ch)) ? std::string("_") : std::string(ch);
    }
    while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
    // A piece of dots or spaces alone, such as "...", keeps its place in the path as "_".
    if (cleaned.empty()) cleaned = "_";
    // The stem decides, the prefix goes before the whole piece: "nul.txt" becomes "file-nul.txt".
    if (isReserved(splitExtension(cleaned).first)) cleaned = "file-" + cleaned;
    pieces.push_back(std::string(base::text::graphemePrefix(cleaned, 200)));
  }
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '/';
    out += pieces[i];
  }
  return out;
}

std::string numbered(std::string_view name, long number) {
  // Numbers below 2 leave the name as it is; "a.txt" with 2 becomes "a-2.txt".
  if (number < 2) return std::string(name);
  const auto [stem, ext] = splitExtension(name);
  return stem + "-" + std::to_string(number) + (ext.empty() ? "" : "." + ext);
}

bool isImage(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kImages = {"png",  "jpg",  "jpeg", "gif",
                                                              "webp", "heic", "bmp",  "svg"};
  // Goes by the name alone, ignoring ASCII case, so "photo.JPG" counts; the content is not looked
  // at.
  std::string ext = splitExtension(name).second;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

}  // namespace varnel::core::AttachmentReference
