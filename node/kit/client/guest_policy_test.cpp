#include "node/kit/client/guest_policy.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::WireShareRole;

TEST(GuestPolicy, AllowsByCaseAndRole) {
  const base::Uuid readable = base::Uuid::random();
  const base::Uuid writable = base::Uuid::random();
  const base::Uuid foreign = base::Uuid::random();
  const GuestPolicy::RoleOf role = [&](const base::Uuid& s) -> std::optional<WireShareRole> {
    if (s == readable) return WireShareRole::Read;
    if (s == writable) return WireShareRole::Write;
    return std::nullopt;
  };
  struct Case {
    const char* what;
    ClientMessage message;
    bool allowed;
  };
  const std::vector<wire::WireAttachedFile> oneFile(1);
  const Case cases[] = {
      {"auth", ClientMessage::Auth{"t"}, true},
      {"presence", ClientMessage::Presence{}, true},
      {"focus on nothing", ClientMessage::Focus{}, true},
      {"focus on a shared session", ClientMessage::Focus{.session = readable}, true},
      {"focus on a session not shared", ClientMessage::Focus{.session = foreign}, false},
      {"reader attaches", ClientMessage::TerminalAttach{readable}, true},
      {"reader searches", ClientMessage::SearchChat{.session = readable}, true},
      {"reader sends", ClientMessage::Send{.session = readable, .text = "hi"}, false},
      {"reader answers", ClientMessage::Answer{.session = readable}, false},
      {"writer sends", ClientMessage::Send{.session = writable, .text = "hi"}, true},
      {"writer sends a slash command", ClientMessage::Send{.session = writable, .text = "  /clear"}, false},
      {"writer sends a full-width bang", ClientMessage::Send{.session = writable, .text = "！ls"}, false},
      {"writer sends a file", ClientMessage::Send{.session = writable, .text = "hi", .files = oneFile}, false},
      {"writer answers", ClientMessage::Answer{.session = writable}, true},
      {"writer types into the terminal", ClientMessage::TerminalInput{writable, "x"}, false},
      {"writer resizes", ClientMessage::TerminalResize{.session = writable, .cols = 80, .rows = 24}, false},
      {"mute a shared session", ClientMessage::MuteSession{" " + writable.text() + "\n"}, true},
      {"mute an outside session", ClientMessage::MuteSession{"ext:" + readable.text()}, false},
      {"mute a foreign session", ClientMessage::UnmuteSession{foreign.text()}, false},
      {"rename the node", ClientMessage::RenameNode{"x"}, false},
      {"unknown", ClientMessage::Unknown{"x.y"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GuestPolicy::allows(c.message, role), c.allowed);
  }
}

TEST(GuestPolicy, CleanedInputKeepsOnlyTypingAndLineBreaks) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 한글 text", "plain 한글 text"},
      {"a\tb\nc", "a\tb\nc"},
      {"up\x1b[A\r", "up[A"},
      {"del\x7f bell\x07", "del bell"},
      {"c1\xc2\x9b" "2J", "c12J"},      // CSI as a C1 control
      {"keep \xc2\xa0 nbsp", "keep \xc2\xa0 nbsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GuestPolicy::cleanedInput(c.in), c.out);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
