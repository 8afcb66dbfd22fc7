#pragma once
// PathSeparators: making a path relative to a folder when either may be written
// with "/" or "\" (paths from Windows agents, mixed with the node's own).
//
//   PathSeparators::relative("C:\\a\\b.txt", "C:/a/")   // "b.txt"
//   PathSeparators::relative("C:\\ab", "C:\\a")         // nothing: not inside
//   PathSeparators::relative("\\x", "/")                // "x"
//
// Lengths and positions count characters (grapheme clusters); two characters
// match when both are separators, or when they are canonically equivalent. Letter
// case counts. Nothing is resolved: "..", "." and links are plain names.
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace varnel::core::PathSeparators {

// The path relative to the root when it lies inside it (never the root itself),
// or nothing. Trailing separators of the root are ignored (a lone separator
// stays the root "/"). Pure.
std::optional<std::string> relative(std::string_view path, std::string_view root);

}  // namespace varnel::core::PathSeparators
