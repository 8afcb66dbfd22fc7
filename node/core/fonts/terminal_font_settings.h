#pragma once
// TerminalFontSettings: which font face the PC's own terminal uses. Each source of that
// answer is a Reader; choose() asks all of them and keeps the best answer (lower rank
// first, then the most recently saved settings file). The Windows Terminal reader reads
// its commented settings.json; the system's monospace face (node/kit/fonts) is the other
// source.
//
//   auto choice = TerminalFontSettings::choose(readers);   // {"Cascadia Mono", "Windows Terminal"}
//
// Thread safety: pure functions and plain values; a Reader's `read` may be called from
// any thread. Reading settings files blocks on file I/O.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::TerminalFontSettings {

using Time = std::chrono::system_clock::time_point;

struct Reader {
  std::string name;  // shown to clients as the font's source
  std::vector<std::filesystem::path> files;  // their modification times date the answer
  int rank = 0;                              // lower wins
  std::function<std::optional<std::string>()> read;
};

struct Choice {
  std::string family;  // trimmed
  std::string source;  // the reader's name
  bool operator==(const Choice&) const = default;
};

inline constexpr std::string_view kWindowsTerminal = "Windows Terminal";
inline constexpr std::string_view kDefaultFace = "Cascadia Mono";

// Every reader is asked; nothing when none gives a non-blank name.
std::optional<Choice> choose(const std::vector<Reader>& readers);
// The latest modification time among the files that have one; Time::min() when none.
Time lastModified(const std::vector<std::filesystem::path>& files);

// The default profile's face in a Windows Terminal settings text (comments and trailing
// commas allowed): the profile's face, else the defaults', else "Cascadia Mono"; the
// first name of a comma-separated list. Nothing when the text is not a JSON object or
// the face is blank.
std::optional<std::string> windowsTerminal(std::string_view text);

// The Windows Terminal reader over its three settings files under `localAppData`
// (Store, Preview, unpackaged): the most recently saved one is read.
Reader windowsTerminalReader(const std::filesystem::path& localAppData);

// A console face name as the system stores it: trimmed of white space; nothing when
// empty or beginning with "__" (the console's internal names).
std::optional<std::string> consoleFace(std::string_view stored);

}  // namespace varnel::core::TerminalFontSettings
