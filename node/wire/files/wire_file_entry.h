#pragma once
// WireFileEntry: one entry of a folder listing (the server message "files", the
// answer to "files.list"). WireSuggestion: one slash command a client may offer for
// a workspace's sessions (the server message "commands").
//
//   WireFileEntry folder{.name = "src", .path = "C:/work/src", .isDirectory = true};
//   encodeWire(folder)  // {"isDirectory":true,"name":"src","path":"C:/work/src"}
//
// Reading is strict: a missing required key or a wrong JSON type fails the record;
// `size` and `modifiedAt` may be absent or null; unknown keys are ignored.
//
// Thread safety: plain values; the coding functions are pure.

#include <cstdint>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/json/coding.h"

namespace varnel::wire {

struct WireFileEntry {
  std::string name{};  // the last component of `path`
  std::string path{};  // the listed folder joined with `name`
  bool isDirectory = false;
  // Bytes; absent for a folder and when the attributes could not be read.
  std::optional<std::int64_t> size{};
  // Absent when the attributes could not be read.
  std::optional<base::Date> modifiedAt{};

  // The entry's identity in a list: its path.
  const std::string& id() const { return path; }

  bool operator==(const WireFileEntry&) const = default;
};

struct WireSuggestion {
  std::string name{};    // the command, as the slash-command completion gives it
  std::string detail{};  // a short Korean description
  bool isBuiltin = false;  // built into Claude Code (false: from a plugin)

  bool operator==(const WireSuggestion&) const = default;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireFileEntry& out);
base::WireJSON wireEncode(const WireFileEntry& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSuggestion& out);
base::WireJSON wireEncode(const WireSuggestion& value, const base::CodingOptions& options);

}  // namespace varnel::wire
