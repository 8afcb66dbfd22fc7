#pragma once
// PtyEnvironment: the environment of a program on our pseudo terminal. The
// terminal's own variables (TERM=xterm-256color, COLORTERM=truecolor, a UTF-8
// LANG) and a few of the node's (LOGNAME, USER, DISPLAY, LC_TYPE, HOME) under
// the caller's variables, which win except for TERM and COLORTERM.
//
// LANG is en_US.UTF-8 where that locale is installed and C.UTF-8 otherwise: with
// a locale that is missing, programs fall back to ASCII and Hangul typed into
// them arrives mangled.
//
//   PtyEnvironment::merged({"HOME=/h", "PATH=/bin"}, callerVariables, utf8Locale())
//
// Thread safety: pure functions, except utf8Locale, which asks the C library.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform::PtyEnvironment {

// "en_US.UTF-8" when the C library can load it, else "C.UTF-8".
std::string utf8Locale();

// KEY=VALUE texts, sorted by name, each name once.
std::vector<std::string> merged(const std::vector<std::string>& nodeEnvironment,
                                const std::vector<std::string>& callerEnvironment,
                                std::string_view locale);

}  // namespace varnel::platform::PtyEnvironment
