#pragma once
// WorkspacePath: a path made relative to a workspace folder (forward slashes),
// and the prompt text for files dropped onto a session.
//
//   WorkspacePath::relative("/w/a/b", "/w/")            // "a/b"
//   WorkspacePath::dropText({"/w/a b.txt", "/w/c.txt"}, "/w")   // "\"a b.txt\" c.txt"
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::WorkspacePath {

// "." for the root itself, the rest after "<root>/", or nothing.
std::optional<std::string> relative(std::string_view path, std::string_view root);
// Each path relative to the root (or as it is), double-quoted when it holds white
// space or a double quote (inner quotes as \"), joined with spaces.
std::string dropText(const std::vector<std::string>& paths, std::string_view root);
// A line feed, or a CR LF pair taken as one character; a lone CR is none.
bool isLineBreak(std::string_view character);

}  // namespace varnel::core::WorkspacePath
