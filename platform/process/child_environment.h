#pragma once
// ChildEnvironment: the environment of a child that runs in a pseudo terminal: the
// terminal's defaults with the session's chosen environment laid over them, except that
// the terminal keeps its own "TERM" and "COLORTERM".
//
//   merged({"TERM=xterm-256color", "COLORTERM=truecolor"}, {{"TERM", "dumb"}, {"FOO", "1"}})
//     == {"COLORTERM=truecolor", "FOO=1", "TERM=xterm-256color"}
//
// Keys are compared exactly ("Path" and "PATH" are two variables). The result is sorted
// by byte order of the whole "KEY=VALUE" text.
//
// Threading contract: pure functions; callable from any thread.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnel::platform {

class ChildEnvironment {
 public:
  // The variables the terminal decides, whatever the session asks for.
  static const std::set<std::string>& terminalOwnedKeys();

  // `terminalDefaults` are "KEY=VALUE" texts (later duplicates win; texts without "=" or
  // with an empty key are skipped); `environment` is the session's choice.
  static std::vector<std::string> merged(const std::vector<std::string>& terminalDefaults,
                                         const std::map<std::string, std::string>& environment);
};

}  // namespace varnel::platform
