/*
 * Runs the input-mode check over a table of texts, covering leading scalars that are skipped,
 * visible ones that end the scan, and texts with nothing visible.
 */
#include "node/wire/message/guest_input.h"

#include <gtest/gtest.h>

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(GuestInput, SwitchesInputMode) {
  struct Case {
    const char* name;
    std::string_view text;
    bool switches;
  };
  // The last row expects false because the byte 0xFF reads as U+FFFD, which counts as visible, so
  // the scan stops before it reaches the slash. The spaces-only row instead runs off the end of
  // the text.
  const Case cases[] = {
      {"slash command", "/clear", true},
      {"two spaces then an exclamation mark", "  !ls", true},
      {"zero-width space then a slash", "\u200B/help", true},
      {"fullwidth solidus", "\uFF0Fmodel", true},
      {"fullwidth exclamation mark", "\uFF01dir", true},
      {"line breaks and tabs first", "\n\r\t/x", true},
      {"ideographic space first", "\u3000/x", true},
      {"a combining mark first (Mn)", "\u0301/x", true},
      {"an enclosing mark first (Me)", "\u20DD!x", true},
      {"a format character first (Cf)", "\u200E/x", true},
      {"a control character first (Cc)", "\x1b/x", true},
      {"a line separator first (Zl)", "\u2028/x", true},
      {"a variation selector first (default-ignorable)", "\uFE0F/x", true},
      {"a hangul filler first (default-ignorable)", "\u3164/x", true},
      {"empty", "", false},
      {"spaces only", "   \u3000", false},
      {"a word with a slash later", "fix a/b please", false},
      {"number sign", "#memo", false},
      {"a spacing mark first (Mc) is seen", "\u0903/x", false},
      {"a backslash", "\\x", false},
      {"ill-formed bytes first", "\xff/x", false},
  };
  for (const Case& c : cases) {
    // The rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuestInput::switchesInputMode(c.text), c.switches);
  }
}

}  // namespace
}  // namespace varnel::wire
