/*
 * Checks the recogniser for update notices against a table: each row holds one line of text and
 * whether ClaudeUpdate::containsNotice must accept it. Together the rows fix what may stand
 * directly before and after the words of the notice.
 */
#include "node/core/agent/claude_update.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(ClaudeUpdate, ContainsNotice) {
  struct Case {
    std::string line;
    bool notice;
  };
  // Neighbouring rows often differ in one detail. Two spaces after "x" pass and one fails; one
  // space before the middle dot passes, none or two fail. The row with "installedness" followed by
  // a real notice passes, so a failed first match must not end the search.
  const Case cases[] = {
      {"Update installed", true},
      {"  Update installed  ", true},
      {"\u2714 Update installed", true},
      {"\u2713 Update installed \u00B7 Restart to apply", true},
      {"\u221AUpdate installed", true},
      {"\u2713   Update installed", true},
      {"x  Update installed \u00B7 Restart", true},
      {"x Update installed", false},
      {"Update installed now", false},
      {"the line Update installed appeared", false},
      {"Update installed\u2026", true},
      {"Update installed \u2026", true},
      {"Update installed via the package manager", true},
      {"Update installedness", false},
      {"Update installedness  Update installed", true},
      {"Update installed\t\n", true},
      {"Update installed \u00B7", true},
      {"Update installed\u00B7", false},
      {"Update installed  \u00B7", false},
      {"update installed", false},
      {"Update  installed", false},
      {"", false},
      // A no-break space counts as a space before and after the notice.
      {"\u2713\u00A0Update installed", true},
      {"x\u00A0\u00A0Update installed", true},
      {"x\u00A0Update installed", false},
      {"Update installed\u00A0\u00B7 Restart", true},
      {"Update installed\u00A0via npm", true},
      // The mark must be the nearest character before the spaces.
      {"\u2713 x Update installed", false},
      {"\u2713x Update installed", false},
      {"\u2715 Update installed", false},
  };
  for (const Case& c : cases) {
    // The rows share one expectation, so the trace names the line that failed.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ClaudeUpdate::containsNotice(c.line), c.notice);
  }
}

}  // namespace
}  // namespace varnel::core
