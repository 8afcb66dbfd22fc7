#pragma once
// InputEncoder: a message for a running Claude Code session as the writes the
// node makes into its terminal: bracketed pastes of at most 700 UTF-16 units
// and 2 line feeds each (so Claude Code shows them inline rather than as
// "[Pasted text #N]"), a space when the message ends in an open @-mention (so
// the file menu closes), then Enter. Also the fixed keys the node sends.
//
// Control characters never reach the terminal as keys: a message keeps tab and
// line feed and loses every other C0 and C1 control and DEL, so a guest's text
// cannot become keystrokes.
//
//   InputEncoder::submitChunks("hello");   // {"\e[200~hello\e[201~", "\r"}
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::InputEncoder {

enum class Kind : unsigned char { Space, Text, Mention };

inline constexpr double enterDelay = 0.15;  // seconds before the Enter byte
inline constexpr std::string_view interrupt = "\x1b";
inline constexpr std::string_view clearInput = "\x03";
inline constexpr std::string_view sendNow = "\x18\x13";
inline constexpr std::size_t maxChunkLength = 700;
inline constexpr std::size_t maxChunkNewlines = 2;
// Claude Code quits on a second Ctrl-C within about 2 s of the first; the node
// waits longer than this before it sends clearInput again.
inline constexpr double clearInputSpacing = 2.5;

// Without control characters other than tab and line feed (C0, DEL, C1).
std::string withoutControls(std::string_view text);
// CR LF and CR become LF, controls go (withoutControls), then NFC.
std::string normalised(std::string_view text);

std::vector<std::string> submitChunks(std::string_view message);
std::vector<std::string> pieces(std::string_view normalisedText);
std::vector<Kind> characterKinds(const std::vector<std::string_view>& characters);
std::size_t greedyEnd(const std::vector<std::string_view>& characters, std::size_t start);
bool isMentionsOnly(std::size_t begin, std::size_t end, const std::vector<Kind>& kinds);
std::optional<std::size_t> mentionCompanionCut(const std::vector<std::string_view>& characters,
                                               const std::vector<Kind>& kinds, std::size_t start,
                                               std::size_t end);
bool endsInMention(std::string_view normalisedText);

}  // namespace varnel::core::InputEncoder
