/*
 * Walks font folders and returns the parsed face of each usable font file, opening as few files as
 * it can. The scan applies the cheap checks first (name, extension, path key, size), then looks
 * the key up in entries and skipped, and calls reader_ for what neither map answers. What it reads
 * goes into one of these two maps, which carry the work over to the next scan.
 */
#include "node/kit/fonts/font_index.h"

#include <openssl/evp.h>

#include <system_error>

#include "base/text/case_mapping.h"
#include "base/text/hex.h"
#include "node/wire/state/wire_terminal_font.h"

namespace varnel::kit {

namespace fs = std::filesystem;

namespace {

bool indexIsHidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

}  // namespace

const std::set<std::string>& FontIndex::extensions() {
  static const std::set<std::string> kExtensions = {"ttf", "otf"};
  return kExtensions;
}

FontIndex::FontIndex(Reader reader) : reader_(std::move(reader)) {
  if (!reader_) reader_ = [](const fs::path& file) { return core::SFNT::read(file); };
}

std::string FontIndex::pathKey(const fs::path& file) {
  return base::text::lowercased(file.lexically_normal().string());
}

std::string FontIndex::hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::text::hexEncoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::vector<FontIndex::Entry> FontIndex::scan(const std::vector<fs::path>& folders) {
  std::set<std::string> seen;
  std::vector<Entry> result;
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    if (error) continue;
    for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      // The walked items are tested, not the listed folders themselves, so a listed
      // /home/ann/.fonts is still walked.
      if (indexIsHidden(path)) {
        std::error_code ignored;
        // Without this the iterator would still descend into the hidden folder after the continue.
        if (it->is_directory(ignored)) it.disable_recursion_pending();
        continue;
      }
      std::string extension = path.extension().string();
      if (!extension.empty()) extension.erase(0, 1);
      if (!extensions().count(base::text::asciiLowercased(extension))) continue;
      const std::string key = pathKey(path);
      if (!seen.insert(key).second) continue;

      std::error_code statError;
      if (!fs::is_regular_file(path, statError)) continue;
      const auto size = fs::file_size(path, statError);
      if (statError) continue;
      if (size == 0 || size > std::uint64_t(wire::WireTerminalFont::maxFileSize)) continue;
      // Stays at this value when the time cannot be read; the size alone then tells two versions
      // of the file apart.
      Time modified = core::FontEntry::distantPast;
      if (auto time = fs::last_write_time(path, statError); !statError)
        modified = std::chrono::file_clock::to_sys(time);
      const Stamp stamp{std::int64_t(size), modified};

      if (auto known = entries.find(key);
          known != entries.end() && known->second.size == stamp.size &&
          known->second.modified == stamp.modified) {
        result.push_back(known->second);
        continue;
      }
      if (auto bad = skipped.find(key); bad != skipped.end() && bad->second == stamp) continue;

      auto face = reader_(path);
      // A face without family names is kept out just like an unreadable one. Its stamp goes into
      // skipped, so the file is not read again until its size or time changes.
      if (face.isError() || face.value().families.empty()) {
        skipped[key] = stamp;
        continue;
      }
      Entry entry{path, stamp.size, stamp.modified, face.releaseValue()};
      entries[key] = entry;
      result.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace varnel::kit
