#pragma once
// SFNT: reads one TrueType or OpenType font file (the sfnt container) and tells which
// family it belongs to, under which other names it is known, how heavy it is and whether
// it is italic. FreeType opens the file and reads its name, OS/2 and head tables; the
// rules here pick among the name records (English first, then table order), decode
// Macintosh Roman names and derive weight and style.
//
//   auto face = SFNT::read("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
//   face.value().families        // {"DejaVu Sans Mono"}
//   face.value().isNamed(" dejavu sans mono ")   // true
//
// Only the 12-byte header, the table directory and the three tables are touched; glyph
// data is never read. A collection (ttcf), a damaged or truncated file is an error for
// that file, never a crash or a hang.
//
// FontFileReader reads whole files for the other font parts.
//
// Thread safety: stateless (each read makes its own FreeType instance); safe from any
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace varnel::core {

struct SFNTFace {
  std::string format;                    // "ttf" (TrueType outlines) or "otf" (CFF)
  std::vector<std::string> families;     // typographic (ID 16), then legacy (ID 1) names
  std::optional<std::string> subfamily;  // ID 17, else ID 2
  std::vector<std::string> fullNames;    // ID 4
  std::optional<std::string> postScriptName;   // ID 6
  std::optional<std::string> preferredFamily;  // ID 16, else ID 1
  int weight = 400;
  bool italic = false;
  bool bold = false;

  // The name, trimmed and lower-cased, equals a family, a full name or the PostScript
  // name (each trimmed and lower-cased).
  bool isNamed(std::string_view name) const;
  // The same comparison against `families` only.
  bool belongs(std::string_view family) const;

  bool operator==(const SFNTFace&) const = default;
};

namespace SFNT {

enum class Failure {
  notSingleFont,  // not a single sfnt font: a collection, another format, 0 or >511 tables
  truncated,      // the file ends before the header, the directory or a table it lists
  damaged,        // FreeType refuses the face (a table it needs is broken)
};
std::string_view failureName(Failure failure);

// A failure of the file system (open, read) or of the font itself.
using ReadError = std::variant<base::Error, Failure>;

// One name record as the name table holds it, before decoding.
struct NameRecord {
  int platform = 0;
  int encoding = 0;
  int language = 0;
  int nameID = 0;
  std::string bytes;
};

// Reads the file. Blocks on file I/O.
base::Result<SFNTFace, ReadError> read(const std::filesystem::path& file);
// The same over bytes already in memory (the fuzz target's entry).
base::Result<SFNTFace, Failure> parse(std::string_view bytes);

// Fills the name fields of `face` from the records in table order: kept IDs 1, 2, 4, 6,
// 16, 17; decoded by platform and encoding; trimmed; English records first.
void applyNames(const std::vector<NameRecord>& records, SFNTFace& face);

// Big-endian UTF-16; nothing for an odd byte count; unpaired surrogates become U+FFFD.
std::optional<std::string> utf16BE(std::string_view bytes);
// Mac OS Roman: ASCII bytes stand for themselves, 0x80-0xFF map through macRomanHigh.
std::string macRoman(std::string_view bytes);
// Unicode code points of the bytes 0x80-0xFF of Mac OS Roman.
extern const char32_t macRomanHigh[128];

}  // namespace SFNT

namespace FontFileReader {
// All bytes of the file (empty for an empty file). Fails when it cannot be opened or read.
base::Result<std::string> data(const std::filesystem::path& file);
// The file as UTF-8 with invalid sequences replaced; nothing when it cannot be read.
std::optional<std::string> text(const std::filesystem::path& file);
}  // namespace FontFileReader

}  // namespace varnel::core
