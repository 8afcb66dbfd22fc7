#pragma once
// FontIndex: the usable font files (.ttf, .otf) under a list of folders with the face
// each holds, kept between scans so that a rescan reads only files whose size or
// modification time changed (usable or not). It also keeps the SHA-256 of font files by
// path, size and time for the catalog.
//
//   FontIndex index;
//   auto entries = index.scan(FontFolders::system(environment));   // walks, reads new files
//   auto again = index.scan(FontFolders::system(environment));     // reads nothing new
//
// Nothing is ever removed from the maps: a file that disappeared keeps its entry but is
// no longer returned by a scan.
//
// Thread safety: a plain value without locks; its owner runs one scan at a time.
// `scan` blocks on file I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "node/core/fonts/font_entry.h"
#include "node/core/fonts/sfnt.h"

namespace varnel::kit {

class FontIndex {
 public:
  using Entry = core::FontEntry;
  using Time = core::FontEntry::Time;
  // How a candidate file is read; SFNT::read unless a test counts the reads.
  using Reader = std::function<base::Result<core::SFNTFace, core::SFNT::ReadError>(
      const std::filesystem::path&)>;

  struct Stamp {
    std::int64_t size = 0;
    Time modified = core::FontEntry::distantPast;
    bool operator==(const Stamp&) const = default;
  };
  struct Hash {
    std::int64_t size = 0;
    Time modified = core::FontEntry::distantPast;
    std::string sha256;
    bool operator==(const Hash&) const = default;
  };

  static const std::set<std::string>& extensions();  // {"ttf", "otf"}

  explicit FontIndex(Reader reader = {});

  // Walks the folders in order (recursively, hidden items skipped, unwalkable folders
  // silently empty) and returns the usable font files in walk order, each path once.
  std::vector<Entry> scan(const std::vector<std::filesystem::path>& folders);

  // SHA-256 of the bytes as 64 lower-case hex digits.
  static std::string hash(std::string_view bytes);
  // The key of a file: its lexically normal path, lower-cased.
  static std::string pathKey(const std::filesystem::path& file);

  std::map<std::string, Entry> entries;
  std::map<std::string, Stamp> skipped;
  std::map<std::string, Hash> hashes;  // by the normal path, letter case kept

 private:
  Reader reader_;
};

}  // namespace varnel::kit
