/*
 * Finds the font face a user has chosen in a terminal by reading that terminal's own settings.
 * Each Reader couples a name, a rank and the files it depends on with a function that returns a
 * face or nothing; choose() runs them and keeps one answer by rank, then by file time. The Windows
 * Terminal reader picks the newest settings file and passes its text to windowsTerminal(), which
 * cleans the JSON and resolves profile, defaults and built-in face in that order. Unreadable or
 * malformed settings give no answer instead of an error.
 */
#include "node/core/fonts/terminal_font_settings.h"

#include <system_error>

#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/pieces.h"
#include "base/text/whitespace.h"
#include "node/core/fonts/jsonc.h"
#include "node/core/fonts/sfnt.h"

namespace varnel::core::TerminalFontSettings {

namespace {

using base::WireJSON;

// Gives nothing for a missing or unreadable file. The file clock is converted to the system clock,
// which Time is based on.
std::optional<Time> settingsFileTime(const std::filesystem::path& file) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  return std::chrono::file_clock::to_sys(time);
}

// The text as written when it is not blank: the blanks around a fallback list's first
// name decide later whether that name counts (" ,Consolas" names nothing).
std::optional<std::string> settingsFaceText(const WireJSON* value) {
  if (!value || !value->isString()) return std::nullopt;
  if (base::text::trimmingWhitespace(*value->stringValue()).empty()) return std::nullopt;
  return *value->stringValue();
}

// A string in font.face decides alone: if it is blank, the result is nothing and fontFace is not
// consulted. The flat fontFace key counts only when font.face is absent or not a string.
std::optional<std::string> settingsProfileFace(const WireJSON* profile) {
  if (!profile || !profile->isObject()) return std::nullopt;
  const WireJSON* font = (*profile)["font"];
  if (font && font->isObject()) {
    const WireJSON* face = (*font)["face"];
    if (face && face->isString()) return settingsFaceText(face);
  }
  return settingsFaceText((*profile)["fontFace"]);
}

// Lower-cased so that profile identifiers match whatever the case of their hex digits.
std::optional<std::string> settingsLowerText(const WireJSON* value) {
  if (!value || !value->isString()) return std::nullopt;
  return base::text::lowercased(*value->stringValue());
}

}  // namespace

// An empty list, or one with no readable file, gives Time::min(), which loses to any real time.
Time lastModified(const std::vector<std::filesystem::path>& files) {
  Time latest = Time::min();
  for (const auto& file : files)
    if (auto time = settingsFileTime(file); time && *time > latest) latest = *time;
  return latest;
}

// Lower rank wins whatever the times: rank 0 with an old file beats rank 1 edited today. Within a
// rank the later file time wins, and on a full tie the earlier reader stays, because both
// comparisons are strict.
std::optional<Choice> choose(const std::vector<Reader>& readers) {
  struct Candidate {
    // Points into the caller's vector, which must stay unchanged while the choice is made.
    const Reader* reader;
    std::string family;
    Time time;
  };
  std::optional<Candidate> best;
  for (const Reader& reader : readers) {
    if (!reader.read) continue;
    const auto answer = reader.read();
    if (!answer) continue;
    std::string family(base::text::trimmingWhitespaceAndNewlines(*answer));
    // A blank answer counts as none, so it cannot push out a usable face of a higher rank number.
    if (family.empty()) continue;
    Candidate candidate{&reader, std::move(family), lastModified(reader.files)};
    if (!best || candidate.reader->rank < best->reader->rank ||
        (candidate.reader->rank == best->reader->rank && candidate.time > best->time))
      best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return Choice{best->family, best->reader->name};
}

std::optional<std::string> windowsTerminal(std::string_view text) {
  const std::string json = JSONC::removeTrailingCommas(JSONC::removeComments(text));
  auto parsed = WireJSON::parse(json);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  // The profile pointers collected below point into this parsed value, so it has to live until the
  // face has been copied out.
  const WireJSON& root = parsed.value();

  const WireJSON* defaults = nullptr;
  std::vector<const WireJSON*> list;
  auto objectsOf = [&](const WireJSON* array) {
    if (!array || !array->isArray()) return;
    // One item that is not an object discards the whole list, not just that item; the defaults can
    // still supply a face.
    for (const WireJSON& item : *array->arrayValue())
      if (!item.isObject()) {
        list.clear();
        return;
      } else {
        list.push_back(&item);
      }
  };
  // Accepts both layouts: an object with "defaults" and "list", or a bare array of profiles, which
  // has no defaults.
  if (const WireJSON* profiles = root["profiles"]; profiles && profiles->isObject()) {
    if (const WireJSON* d = (*profiles)["defaults"]; d && d->isObject()) defaults = d;
    objectsOf((*profiles)["list"]);
  } else {
    objectsOf(profiles);
  }

  const std::optional<std::string> defaultProfile = settingsLowerText(root["defaultProfile"]);
  const WireJSON* profile = nullptr;
  for (const WireJSON* candidate : list) {
    if (settingsLowerText((*candidate)["guid"]) == defaultProfile) {
      profile = candidate;
      break;
    }
  }

  // Blank or missing faces fall through to the next source. If no profile matches, the pointer is
  // null and the defaults are asked straight away.
  std::string face = settingsProfileFace(profile)
                         .value_or(settingsProfileFace(defaults).value_or(std::string(kDefaultFace)));
  // The face may be a fallback list, of which the first name counts: "Cascadia Code, Consolas"
  // gives "Cascadia Code". For " ,Consolas" the first piece is a single blank, which trims to
  // nothing, so there is no answer.
  const auto pieces = base::text::nonEmptyPieces(face, ',');
  if (pieces.empty()) return std::nullopt;
  std::string first(base::text::trimmingWhitespace(pieces.front()));
  if (first.empty()) return std::nullopt;
  return first;
}

Reader windowsTerminalReader(const std::filesystem::path& localAppData) {
  Reader reader;
  reader.name = std::string(kWindowsTerminal);
  reader.rank = 0;
  reader.files = {
      localAppData / "Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json",
      localAppData /
          "Packages/Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe/LocalState/settings.json",
      localAppData / "Microsoft/Windows Terminal/settings.json",
  };
  // The lambda keeps its own copy of the paths, so it still works after this function has returned
  // and the reader has been moved or copied.
  reader.read = [files = reader.files]() -> std::optional<std::string> {
    std::optional<std::filesystem::path> chosen;
    Time chosenTime = Time::min();
    for (const auto& file : files) {
      std::error_code error;
      if (!std::filesystem::exists(file, error)) continue;
      const Time time = lastModified({file});
      // The first existing file is taken even if its time cannot be read and stays at Time::min().
      // After that only a strictly newer file replaces it, so equal times keep the order of the
      // list.
      if (!chosen || time > chosenTime) {
        chosen = file;
        chosenTime = time;
      }
    }
    if (!chosen) return std::nullopt;
    auto text = FontFileReader::text(*chosen);
    if (!text) return std::nullopt;
    return windowsTerminal(*text);
  };
  return reader;
}

// A stored name that is blank or starts with two underscores counts as no choice: "__X" gives
// nothing, " Consolas " gives "Consolas".
std::optional<std::string> consoleFace(std::string_view stored) {
  std::string name(base::text::trimmingWhitespace(stored));
  if (name.empty() || name.starts_with("__")) return std::nullopt;
  return name;
}

}  // namespace varnel::core::TerminalFontSettings
