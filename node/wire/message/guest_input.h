#pragma once
// GuestInput: whether a text typed into the agent's input box would leave plain
// prompting and switch the agent's input mode (a slash command or a shell
// command). The node's share policy lets a guest with the write role send a text
// only when it does not, and records no sender for a text that does.
//
//   GuestInput::switchesInputMode("/clear")          // true
//   GuestInput::switchesInputMode("  !ls")           // true
//   GuestInput::switchesInputMode("\u200B/help")     // true: the zero-width space is skipped
//   GuestInput::switchesInputMode("fix a/b please")  // false
//
// Thread safety: pure; safe from any thread.

#include <string_view>

namespace varnel::wire::GuestInput {

// Skips the leading scalars that draw nothing or only space (Unicode White_Space,
// default-ignorable code points, general categories Zs, Zl, Zp, Cc, Cf, Mn, Me;
// spacing marks Mc are not skipped) and answers whether the first scalar left is
// "/", "!", "／" (U+FF0F) or "！" (U+FF01). False when nothing is left. Ill-formed
// UTF-8 reads as U+FFFD, which switches nothing.
bool switchesInputMode(std::string_view text);

}  // namespace varnel::wire::GuestInput
