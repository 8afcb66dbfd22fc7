/*
 * Writes state values as text and moves unreadable files aside, turning the outcome into a note
 * for the caller's log.
 */
#include "node/kit/settings/state_file_load.h"

#include "base/json/json_writer.h"

namespace varnel::kit {

std::string prettyStateJson(const base::WireJSON& value) {
  return base::writeJson(value, {.keyOrder = base::KeyOrder::Sorted,
                                 .slashes = base::SlashStyle::Plain,
                                 .layout = base::Layout::Pretty})
      .value();
}

std::string setStateFileAside(const std::filesystem::path& file, base::Clock::WallTime now,
                              const std::string& why) {
  // A failed move is told in the note and not returned as an error, so loading continues either
  // way.
  auto moved = platform::renameBroken(file, now);
  std::string note = moved.isOk() ? moved.value().filename().string() + "로 옮겼어요"
                                  : "옮기지 못했어요: " + moved.error().text();
  // loadStateFile passes an empty reason when the text was read but did not decode.
  if (!why.empty()) note += ": " + why;
  return note;
}

}  // namespace varnel::kit
