/*
 * Reads the names, weight and slant of a single font from a file or from memory. Both entry points
 * supply a reader callback to sfntContainer, which checks the header, the directory and the needed
 * table ranges; only then does FreeType open the font, and sfntFaceFrom combines the directory's
 * listed lengths with FreeType's tables. Name records pass through applyNames, which decodes,
 * orders and sorts them into the face's fields. The comparison helpers behind isNamed and belongs
 * serve the font picker.
 */
#include "node/core/fonts/sfnt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H

#include "base/files/atomic_file.h"
#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"

namespace varnel::core {

namespace {

constexpr std::uint32_t kTagTrue = 0x74727565;
constexpr std::uint32_t kVersionTrueType = 0x00010000;
constexpr std::uint32_t kTagOTTO = 0x4F54544F;
constexpr std::uint32_t kMaxTables = 511;
// A name table of this size or more is ignored, not refused: the font loads without names.
constexpr std::uint64_t kNameTableLimit = 4194304;  // 4 MiB
// Reaches the end of fsSelection, the last OS/2 field used here; the head limit below likewise
// ends with Mac_Style.
constexpr std::uint64_t kOS2Needed = 64;
constexpr std::uint64_t kHeadNeeded = 46;

std::uint32_t sfntUint16(std::string_view bytes, std::size_t at) {
  // Too few bytes left gives 0 instead of an out-of-range read.
  if (at + 2 > bytes.size()) return 0;
  // The cast to an unsigned byte matters where char is signed: 0x80 would otherwise widen to a
  // negative number and spoil the upper bits.
  return (std::uint32_t(std::uint8_t(bytes[at])) << 8) | std::uint8_t(bytes[at + 1]);
}

std::uint32_t sfntUint32(std::string_view bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return (sfntUint16(bytes, at) << 16) | sfntUint16(bytes, at + 2);
}

// Position and size as the directory lists them, unverified until the range checks; 64 bits wide
// to match the file size they are compared with.
struct SfntTable {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What the header and directory say, checked against the file's size before FreeType
// is asked anything: a table that the rules read must lie inside the file.
struct SfntContainer {
  std::string format;
  std::map<std::string, SfntTable> tables;
};

// `readAt(offset, length)` gives up to `length` bytes at `offset`, or nothing on a read
// error (which the caller reports itself).
using SfntReadAt = std::function<std::optional<std::string>(std::uint64_t, std::uint64_t)>;

// Header first, then directory, then table ranges, since each step relies on the one before. A
// failed read and a short one both come out as truncated; read() tells them apart afterwards.
base::Result<SfntContainer, SFNT::Failure> sfntContainer(const SfntReadAt& readAt,
                                                         std::uint64_t fileSize) {
  auto header = readAt(0, 12);
  if (!header || header->size() < 12) return SFNT::Failure::truncated;
  const std::uint32_t count = sfntUint16(*header, 4);
  // The upper limit also bounds the directory read, to at most 511 * 16 = 8176 bytes.
  if (count == 0 || count > kMaxTables) return SFNT::Failure::notSingleFont;
  auto directory = readAt(12, std::uint64_t(count) * 16);
  if (!directory || directory->size() < std::size_t(count) * 16) return SFNT::Failure::truncated;

  SfntContainer container;
  const std::uint32_t version = sfntUint32(*header, 0);
  if (version == kTagTrue || version == kVersionTrueType) {
    container.format = "ttf";
  } else if (version == kTagOTTO) {
    container.format = "otf";
  } else {
    // A font collection ends up here, as its leading tag matches neither accepted kind.
    return SFNT::Failure::notSingleFont;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    // A record is 16 bytes: tag at 0, checksum at 4, offset at 8, length at 12. The checksum is
    // not looked at.
    const std::string_view record = std::string_view(*directory).substr(k * 16, 16);
    // A tag listed twice keeps its later record.
    container.tables[base::text::decodeUtf8Lossy(record.substr(0, 4))] =
        SfntTable{sfntUint32(record, 8), sfntUint32(record, 12)};
  }
  auto within = [&](const SfntTable& table, std::uint64_t needed) {
    // The first test keeps the subtraction from wrapping below zero. In a file of 1000 bytes, a
    // table at 980 leaves 20, so a need of 64 fails.
    return table.offset <= fileSize && needed <= fileSize - table.offset;
  };
  if (auto name = container.tables.find("name"); name != container.tables.end()) {
    const SfntTable& table = name->second;
    // Tables outside these length limits are let through because sfntFaceFrom skips their names
    // under the same limits; change both together.
    if (table.length >= 6 && table.length < kNameTableLimit && !within(table, table.length))
      return SFNT::Failure::truncated;
  }
  auto os2 = container.tables.find("OS/2");
  // Only the first 64 bytes must lie in the file, not the whole listed length. The head table is
  // checked only when OS/2 is absent or listed too short.
  if (os2 != container.tables.end() && os2->second.length >= kOS2Needed) {
    if (!within(os2->second, kOS2Needed)) return SFNT::Failure::truncated;
  } else if (auto head = container.tables.find("head");
             head != container.tables.end() && head->second.length >= kHeadNeeded) {
    if (!within(head->second, kHeadNeeded)) return SFNT::Failure::truncated;
  }
  return container;
}

// One FreeType instance per read: nothing is shared between threads.
class SfntLibrary {
 public:
  SfntLibrary() {
    // A failed start leaves null, which makes both open methods return false and the destructor
    // skip the release.
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~SfntLibrary() {
    // The face goes before the library, because FT_Done_FreeType also destroys the faces that
    // belong to it.
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  // A copy would release the same handles twice.
  SfntLibrary(const SfntLibrary&) = delete;
  SfntLibrary& operator=(const SfntLibrary&) = delete;

  // Opens face 0. Call one open method once per object, as another call would overwrite the handle
  // the destructor has to release.
  bool openFile(const std::filesystem::path& file) {
    return library_ && FT_New_Face(library_, file.c_str(), 0, &face_) == 0;
  }
  // FreeType keeps pointing into these bytes instead of copying them, so they must outlive this
  // object.
  bool openMemory(std::string_view bytes) {
    return library_ && FT_New_Memory_Face(library_,
                                          reinterpret_cast<const FT_Byte*>(bytes.data()),
                                          FT_Long(bytes.size()), 0, &face_) == 0;
  }
  // Borrowed: the handle is valid only while this object lives.
  FT_Face face() const { return face_; }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

// Fills the names first, then the style from OS/2 or else from head, and last reconciles the flags
// with weight and subfamily. It returns copies, so the result does not depend on the FreeType
// face.
SFNTFace sfntFaceFrom(FT_Face ftFace, const SfntContainer& container) {
  SFNTFace face;
  face.format = container.format;

  auto name = container.tables.find("name");
  if (name != container.tables.end() && name->second.length >= 6 &&
      name->second.length < kNameTableLimit) {
    std::vector<SFNT::NameRecord> records;
    const FT_UInt count = FT_Get_Sfnt_Name_Count(ftFace);
    for (FT_UInt k = 0; k < count; ++k) {
      FT_SfntName entry;
      // One unreadable record is skipped and the remaining names still count.
      if (FT_Get_Sfnt_Name(ftFace, k, &entry) != 0) continue;
      SFNT::NameRecord record{entry.platform_id, entry.encoding_id, entry.language_id,
                              entry.name_id, std::string()};
      // The string is not zero-terminated and belongs to the FreeType face, so it is copied by
      // length.
      if (entry.string && entry.string_len > 0)
        record.bytes.assign(reinterpret_cast<const char*>(entry.string), entry.string_len);
      records.push_back(std::move(record));
    }
    // Has to run before the style code, which reads the subfamily set here.
    SFNT::applyNames(records, face);
  }

  // FreeType marks a missing or unreadable OS/2 table with version 0xFFFF.
  auto os2Listed = container.tables.find("OS/2");
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ftFace, FT_SFNT_OS2));
  const auto* head = static_cast<const TT_Header*>(FT_Get_Sfnt_Table(ftFace, FT_SFNT_HEAD));
  if (os2Listed != container.tables.end() && os2Listed->second.length >= kOS2Needed && os2 &&
      os2->version != 0xFFFF) {
    int weight = os2->usWeightClass;
    // Weights given on a 1 to 9 scale are brought to hundreds: 7 becomes 700.
    if (weight >= 1 && weight <= 9) weight *= 100;
    // Zero leaves the weight the face was created with.
    if (weight != 0) face.weight = weight;
    // Bits 0 and 9 mark italic and oblique; either one counts as italic.
    face.italic = (os2->fsSelection & 0x0201) != 0;
    face.bold = (os2->fsSelection & 0x0020) != 0;
  } else if (head && container.tables.count("head") &&
             container.tables.at("head").length >= kHeadNeeded) {
    face.bold = (head->Mac_Style & 0x1) != 0;
    face.italic = (head->Mac_Style & 0x2) != 0;
    // The head table has no weight field, so one is derived from its bold bit.
    face.weight = face.bold ? 700 : 400;
  }
  // The bold flag beats a lighter listed weight: 400 with the flag becomes 700, while 600 stays.
  if (face.bold && face.weight <= 599) face.weight = 700;
  // A subfamily such as "Bold Oblique" can add the slant when the flags lack it, but never removes
  // it.
  if (!face.italic && face.subfamily) {
    const std::string lowered = base::text::lowercased(*face.subfamily);
    if (lowered.find("italic") != std::string::npos ||
        lowered.find("oblique") != std::string::npos)
      face.italic = true;
  }
  return face;
}

bool sfntTrimmed(char32_t c) {
  return base::text::isWhitespace(c) || base::text::isNewline(c) ||
         base::text::generalCategory(c) == base::text::GeneralCategory::Control;
}

// The form in which names are compared. Both sides must go through it, so `wanted` in sfntAnyNamed
// is expected to be converted already.
std::string sfntComparable(std::string_view name) {
  return base::text::lowercased(base::text::trimmingWhitespaceAndNewlines(name));
}

bool sfntAnyNamed(const std::vector<std::string>& names, const std::string& wanted) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return sfntComparable(n) == wanted; });
}

}  // namespace

bool SFNTFace::isNamed(std::string_view name) const {
  // Wider than belongs(): full and PostScript names count too, so "Fam Light" can find one face of
  // the family "Fam".
  const std::string wanted = sfntComparable(name);
  return sfntAnyNamed(families, wanted) || sfntAnyNamed(fullNames, wanted) ||
         (postScriptName && sfntComparable(*postScriptName) == wanted);
}

bool SFNTFace::belongs(std::string_view family) const {
  return sfntAnyNamed(families, sfntComparable(family));
}

namespace SFNT {

std::string_view failureName(Failure failure) {
  switch (failure) {
    case Failure::notSingleFont:
      return "notSingleFont";
    case Failure::truncated:
      return "truncated";
    case Failure::damaged:
      return "damaged";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// The descriptor opened here serves the directory checks; FreeType then opens the path itself.
// System errors carry errno, while format problems carry a Failure.
base::Result<SFNTFace, ReadError> read(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadError(base::Error::fromErrno("open", errno));
  // Closes the descriptor on every return below, early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return ReadError(base::Error::fromErrno("fstat", errno));
  // The callback can only answer "nothing", so the cause of a failed read is kept here for the
  // check after sfntContainer.
  std::optional<base::Error> readError;
  auto readAt = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
    std::string out(length, '\0');
    std::size_t got = 0;
    // pread may deliver less than asked, so it repeats from where it stopped. An interrupted call
    // is retried, and end of file leaves a short string that sfntContainer reports as truncated.
    while (got < length) {
      const ssize_t n = ::pread(fd, out.data() + got, length - got, off_t(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        readError = base::Error::fromErrno("read", errno);
        return std::nullopt;
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  };
  auto container = sfntContainer(readAt, std::uint64_t(info.st_size));
  // Must come before the container's own error, which would present a failed read as truncated.
  if (readError) return ReadError(*readError);
  if (container.isError()) return ReadError(container.error());
  SfntLibrary library;
  if (!library.openFile(file)) return ReadError(Failure::damaged);
  return sfntFaceFrom(library.face(), container.value());
}

base::Result<SFNTFace, Failure> parse(std::string_view bytes) {
  auto readAt = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
    // substr throws for an offset beyond the end, hence this test; a length that runs past the end
    // is merely cut.
    if (offset >= bytes.size()) return std::string();
    return std::string(bytes.substr(offset, length));
  };
  auto container = sfntContainer(readAt, bytes.size());
  if (container.isError()) return container.error();
  SfntLibrary library;
  if (!library.openMemory(bytes)) return Failure::damaged;
  return sfntFaceFrom(library.face(), container.value());
}

// Decodes the usable records, moves English ones to the front, then fills the face by name ID.
// Records that cannot be decoded or trim to nothing are dropped.
void applyNames(const std::vector<NameRecord>& records, SFNTFace& face) {
  struct Kept {
    int id;
    bool english;
    std::string text;
  };
  std::vector<Kept> kept;
  for (const NameRecord& record : records) {
    const int id = record.nameID;
    // 1 and 2 are the legacy family and subfamily, 4 the full name, 6 the PostScript name, 16 and
    // 17 the typographic family and subfamily.
    if (id != 1 && id != 2 && id != 4 && id != 6 && id != 16 && id != 17) continue;
    if (record.bytes.empty()) continue;
    std::optional<std::string> text;
    if (record.platform == 0) {
      text = utf16BE(record.bytes);
    } else if (record.platform == 1) {
      if (record.encoding == 0) text = macRoman(record.bytes);
    } else if (record.platform == 3) {
      // Any other encoding leaves `text` empty and the record is dropped, so wrongly decoded names
      // do not get in.
      if (record.encoding == 0 || record.encoding == 1 || record.encoding == 10)
        text = utf16BE(record.bytes);
    }
    if (!text) continue;
    std::string trimmed(base::text::trimming(*text, sfntTrimmed));
    if (trimmed.empty()) continue;
    // Unicode-platform records count as English whatever their language field says.
    const bool english = record.platform == 0 ||
                         (record.platform == 3 && record.language == 0x0409) ||
                         (record.platform == 1 && record.language == 0);
    kept.push_back(Kept{id, english, std::move(trimmed)});
  }
  // Stable, so file order holds within each group; first() then yields an English name whenever
  // one was kept.
  std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return k.english; });

  // Texts of one ID in kept order, without exact repeats; names differing only in case both stay.
  auto all = [&](int id) {
    std::vector<std::string> out;
    for (const Kept& k : kept)
      if (k.id == id && std::find(out.begin(), out.end(), k.text) == out.end())
        out.push_back(k.text);
    return out;
  };
  auto first = [](const std::vector<std::string>& list) -> std::optional<std::string> {
    if (list.empty()) return std::nullopt;
    return list.front();
  };
  const auto typographic = all(16);
  const auto legacy = all(1);
  // Typographic names lead and legacy ones follow. With "Fam" under 16 and "Fam Light" under 1,
  // both match as families and "Fam" is preferred.
  face.families = typographic;
  for (const std::string& name : legacy)
    if (std::find(face.families.begin(), face.families.end(), name) == face.families.end())
      face.families.push_back(name);
  face.fullNames = all(4);
  face.postScriptName = first(all(6));
  face.preferredFamily = typographic.empty() ? first(legacy) : first(typographic);
  const auto typographicSub = all(17);
  face.subfamily = typographicSub.empty() ? first(all(2)) : first(typographicSub);
}

std::optional<std::string> utf16BE(std::string_view bytes) {
  // An odd byte count cannot be whole 16-bit units, so the name is refused.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = sfntUint16(bytes, i);
    // i + 3 must be in range because the second unit occupies bytes i + 2 and i + 3.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = sfntUint16(bytes, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        base::text::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // With the loop's own step this passes all four bytes of the pair.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes the replacement character and uses up only its own
    // two bytes, so the next unit is decoded afresh.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      base::text::appendUtf8(out, base::text::kReplacementCharacter);
    } else {
      base::text::appendUtf8(out, unit);
    }
  }
  return out;
}

std::string macRoman(std::string_view bytes) {
  // ASCII bytes are the same in Mac Roman and UTF-8, so such names need no conversion.
  if (base::text::isAscii(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) {
    const auto byte = std::uint8_t(c);
    // Only the upper half needs the table: byte 0x80 reads entry 0 and 0xFF entry 127. The
    // unsigned `byte` keeps the index from going negative.
    base::text::appendUtf8(out, byte < 0x80 ? char32_t(byte) : macRomanHigh[byte - 0x80]);
  }
  return out;
}

// The published Mac OS Roman to Unicode mapping (with the euro sign at 0xDB and the
// Apple logo's private-use point at 0xF0).
const char32_t macRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

}  // namespace SFNT

namespace FontFileReader {

base::Result<std::string> data(const std::filesystem::path& file) {
  return base::readWholeFile(file);
}

std::optional<std::string> text(const std::filesystem::path& file) {
  auto bytes = data(file);
  // The cause of a failed read is lost here; a caller that needs it uses data(). After a
  // successful read there is always a value.
  if (bytes.isError()) return std::nullopt;
  return base::text::decodeUtf8Lossy(bytes.value());
}

}  // namespace FontFileReader

}  // namespace varnel::core
