#pragma once
// Test support, for test programs only: FontTestBytes, the bytes of a small real font
// (testdata/fonts/tiny.ttf, made by scripts/make_test_fonts.py) with helpers that change
// one thing in it: a field of OS/2 or head, a table's listed length, a table moved to
// the end of the file, a new name table. FreeType ignores checksums, so the result is a
// font it opens like the original.
//
//   FontTestBytes font = FontTestBytes::tiny();
//   font.put16("OS/2", 4, 700);          // usWeightClass
//   writeFile(folder / "x.ttf", font.bytes);

#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::test_support {

struct FontTestName {
  int platform = 3;
  int encoding = 1;
  int language = 0x0409;
  int nameID = 1;
  std::string bytes;  // as stored
};

// The standard output of a shell command (fc-scan, fc-match, python3), read to its end.
inline std::string fontCommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// UTF-16BE of an ASCII text, as Windows and Unicode name records store it.
inline std::string fontUtf16BE(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

struct FontTestBytes {
  std::string bytes;

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static FontTestBytes tiny(std::string_view name = "tiny.ttf") {
    return FontTestBytes{readFile(std::filesystem::path(VARNEL_SOURCE_DIR) / "node/core/testdata/fonts" /
                                  std::string(name))};
  }

  std::uint32_t get16(std::size_t at) const {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 8) | std::uint8_t(bytes[at + 1]);
  }
  std::uint32_t get32(std::size_t at) const { return (get16(at) << 16) | get16(at + 2); }
  void set16(std::size_t at, std::uint32_t value) {
    bytes[at] = char((value >> 8) & 0xFF);
    bytes[at + 1] = char(value & 0xFF);
  }
  void set32(std::size_t at, std::uint32_t value) {
    set16(at, value >> 16);
    set16(at + 2, value & 0xFFFF);
  }
  // The directory record of a table, or nothing.
  std::optional<std::size_t> record(std::string_view tag) const {
    const std::uint32_t count = get16(4);
    for (std::uint32_t k = 0; k < count; ++k)
      if (std::string_view(bytes).substr(12 + 16 * k, 4) == tag) return 12 + 16 * k;
    return std::nullopt;
  }
  std::uint32_t offset(std::string_view tag) const { return get32(*record(tag) + 8); }
  void put16(std::string_view tag, std::size_t at, std::uint32_t value) {
    set16(offset(tag) + at, value);
  }
  void setLength(std::string_view tag, std::uint32_t length) { set32(*record(tag) + 12, length); }
  void rename(std::string_view tag, std::string_view to) {
    bytes.replace(*record(tag), 4, std::string(to));
  }
  // The table's bytes at the end of the file (4-byte aligned), listed with `length`.
  void moveToEnd(std::string_view tag, const std::string& data, std::uint32_t length) {
    while (bytes.size() % 4) bytes.push_back('\0');
    const std::size_t at = bytes.size();
    bytes += data;
    set32(*record(tag) + 8, std::uint32_t(at));
    set32(*record(tag) + 12, length);
  }
  std::string table(std::string_view tag) const {
    return bytes.substr(offset(tag), get32(*record(tag) + 12));
  }
  // A format-0 name table holding the records in order.
  void replaceNames(const std::vector<FontTestName>& names) {
    std::string records;
    std::string strings;
    for (const FontTestName& n : names) {
      std::string r(12, '\0');
      auto put = [&](std::size_t at, std::uint32_t v) {
        r[at] = char((v >> 8) & 0xFF);
        r[at + 1] = char(v & 0xFF);
      };
      put(0, n.platform);
      put(2, n.encoding);
      put(4, n.language);
      put(6, n.nameID);
      put(8, std::uint32_t(n.bytes.size()));
      put(10, std::uint32_t(strings.size()));
      records += r;
      strings += n.bytes;
    }
    std::string table(6, '\0');
    const std::uint32_t count = std::uint32_t(names.size());
    const std::uint32_t storage = 6 + 12 * count;
    table[2] = char(count >> 8);
    table[3] = char(count & 0xFF);
    table[4] = char(storage >> 8);
    table[5] = char(storage & 0xFF);
    table += records + strings;
    moveToEnd("name", table, std::uint32_t(table.size()));
  }
  void write(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }
};

}  // namespace varnel::test_support
