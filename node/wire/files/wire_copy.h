#pragma once
// A copy of files or folders from one of the user's PCs to another, without the
// contents passing through the chat: the calling node asks the receiving PC's
// node to pull them straight from the source PC.
//
//   WireCopyStart     the request ("copy.start", node to node; "copy.stop" cancels it)
//   WireCopyProgress  the receiving node's report ("copy.progress"), one item per path
//
// A refused copy is answered with one report holding the copy's id, no folder, no
// items and the reason in `error`; such a report is finished.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/files/wire_attachment.h"

namespace varnel::wire {

struct WireCopyStart {
  // The most paths one copy may name; a copy with none or more is refused.
  static constexpr std::size_t maxPaths = 200;
  // Under the receiving user's home: copies without `to` go to this folder, then a
  // folder named after the safe form of `sourceName`.
  static constexpr std::string_view defaultFolder = "Varnel Files";

  std::string copy{};                  // the copy's id (lower-case UUID text), chosen by the caller
  std::string source{};                // the device ID of the PC to copy from
  std::vector<std::string> paths{};    // on the source PC, in order
  std::vector<std::string> folders{};  // those of `paths` that are folders
  std::optional<std::string> to{};     // receiving folder; absent or blank: the default
  std::string sourceName{};            // the source PC's display name
  std::optional<bool> includeAll{};    // true: no skip rules; the caller writes only true
  std::string callerMachineName{};     // the PC whose session asked, for notices

  bool operator==(const WireCopyStart&) const = default;
};

struct WireCopyProgress {
  std::string copy{};                   // the id from WireCopyStart
  std::optional<std::string> folder{};  // the folder that receives the files
  std::vector<WireAttachPull::Item> items{};
  std::optional<std::string> error{};  // why the copy as a whole was refused or failed

  // True when `error` is present (even empty); otherwise when there are items and
  // every one is final. Unlike a pull, a report without items is not finished.
  bool isFinished() const;

  bool operator==(const WireCopyProgress&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireCopyStart&);
base::WireJSON wireEncode(const WireCopyStart&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireCopyProgress&);
base::WireJSON wireEncode(const WireCopyProgress&, const base::CodingOptions&);

}  // namespace varnel::wire
