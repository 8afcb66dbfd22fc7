/*
 * Works on path text alone and never asks the file system, so ".." and links are not resolved.
 * dropText runs each path through relative and keeps the path as given when it lies outside the
 * root.
 */
#include "node/core/workspace/workspace_path.h"

#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::core::WorkspacePath {

std::optional<std::string> relative(std::string_view path, std::string_view root) {
  // The size check keeps a root of "/" from becoming empty.
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) return std::string(".");
  // Under the root folder every path is relative: the lone "/" is its own
  // separator.
  if (root == "/") {
    if (path.size() > 1 && path.front() == '/') return std::string(path.substr(1));
    return std::nullopt;
  }
  // The slash test stops a sibling from matching: "/wx" begins with "/w", but index 2 holds 'x'.
  if (path.size() > root.size() && path.substr(0, root.size()) == root &&
      path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

std::string dropText(const std::vector<std::string>& paths, std::string_view root) {
  std::string out;
  for (const std::string& path : paths) {
    const std::string text = relative(path, root).value_or(path);
    bool quote = false;
    // Decodes whole characters, so white space that takes several UTF-8 bytes also causes quoting.
    for (std::size_t at = 0; at < text.size();) {
      const base::text::Scalar scalar = base::text::decodeScalar(text, at);
      if (scalar.value == '"' || base::text::isWhitespace(scalar.value)) quote = true;
      at += scalar.length;
    }
    if (!out.empty()) out += ' ';
    if (!quote) {
      out += text;
      continue;
    }
    out += '"';
    for (char c : text) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool isLineBreak(std::string_view character) { return character == "\n" || character == "\r\n"; }

}  // namespace varnel::core::WorkspacePath
