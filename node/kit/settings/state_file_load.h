#pragma once
// loadStateFile: how the settings-side books read their files. A missing file is no
// value, silently; a file that exists but cannot be read or does not decode is moved
// aside ("<name>.broken-N") and the caller gets a note for its ERROR line, so the next
// save never silently destroys what the owner had chosen.
//
//   auto loaded = loadStateFile<SessionMutes>(file, now, &SessionMutes::decode);
//   if (loaded.setAside) log.error("... (" + *loaded.setAside + ")");
//
// Thread safety: no state; blocking file I/O.

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/json/wire_json.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

template <class T>
struct StateLoad {
  std::optional<T> value;                // decoded; absent when missing or set aside
  std::optional<std::string> setAside;  // "<new name>로 옮겼어요[: <why>]" when set aside
};

// The form these files are written in: sorted keys, pretty printed, slashes plain.
// Only for values the writer cannot refuse (texts, integers, flags).
std::string prettyStateJson(const base::WireJSON& value);

// Moves the file aside; the note says where (or why it could not be moved) and `why`.
std::string setStateFileAside(const std::filesystem::path& file, base::Clock::WallTime now,
                              const std::string& why);

template <class T, class Decode>
StateLoad<T> loadStateFile(const std::filesystem::path& file, base::Clock::WallTime now,
                           Decode&& decode) {
  auto read = platform::readStateFile(file);
  if (read.isOk() && !read.value()) return {};
  if (read.isOk()) {
    if (std::optional<T> value = decode(*read.value())) return {std::move(value), std::nullopt};
  }
  return {std::nullopt, setStateFileAside(file, now, read.isError() ? read.error().text() : "")};
}

}  // namespace varnel::kit
