#pragma once
// CopyResults: the answer an agent reads for a copy between PCs, built from the call and its
// per-item progress: the files that landed, what was left out and what failed (Korean
// fragments of the pull turned into English), the bytes so far and the sentence that tells
// the agent what to do next.
//
//   core::RemoteCopy::Result result = CopyResults::result(facts, items, State::Done);
//   std::string text = result.json();
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/chat/remote_copy.h"
#include "node/wire/files/wire_attachment.h"

namespace varnel::kit::CopyResults {

// What a result says of its call, besides the items.
struct Facts {
  core::RemoteCopy::Direction direction = core::RemoteCopy::Direction::Put;
  std::string transfer;  // the handle
  std::string machine;   // the other PC's name
  std::vector<std::string> paths;
  std::string folder;
  std::optional<std::string> source;  // the third PC of a put with from
  std::int64_t elapsed = 0;           // whole seconds
  std::int64_t callSlice = 45;        // seconds, for the copying sentence
};

// True for a text holding a Hangul syllable (U+AC00 to U+D7A3).
bool holdsHangulSyllable(std::string_view text);

// An item's text for the agent: " (링크)" and " (읽지 못함)" in English, anything still
// holding a Hangul syllable "could not copy".
std::string agentWording(std::string_view text);

core::RemoteCopy::Result result(const Facts& facts, const std::vector<wire::WireAttachPull::Item>& items,
                                core::RemoteCopy::Result::State state);

// The failure of a copy in which no item arrived: "No file was copied", then ": " with the
// first failed item's source and error, or ".".
std::string nothingCopied(const std::vector<wire::WireAttachPull::Item>& items);

}  // namespace varnel::kit::CopyResults
