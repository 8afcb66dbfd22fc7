#include "node/core/chat/path_separators.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/text/grapheme.h"
#include "base/text/normalization.h"

namespace varnel::core::PathSeparators {

namespace {

bool isSeparator(std::string_view character) { return character == "/" || character == "\\"; }

// The characters of the text. Plain ASCII without carriage returns (the one
// ASCII pair that forms a single character, CR LF) is cut byte by byte without
// asking ICU.
std::vector<std::string_view> characters(std::string_view text) {
  const bool simple = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\r';
  });
  if (!simple) return base::text::graphemes(text);
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
  return out;
}

bool sameCharacter(std::string_view a, std::string_view b) {
  const bool separatorA = isSeparator(a);
  const bool separatorB = isSeparator(b);
  if (separatorA || separatorB) return separatorA && separatorB;
  return a == b || base::text::canonicallyEquivalent(a, b);
}

// The rest of the text after its first `count` characters.
std::string after(std::string_view text, const std::vector<std::string_view>& chars,
                  std::size_t count) {
  if (count >= chars.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(chars[count].data() - text.data())));
}

}  // namespace

std::optional<std::string> relative(std::string_view path, std::string_view root) {
  std::vector<std::string_view> rootChars = characters(root);
  while (rootChars.size() > 1 && isSeparator(rootChars.back())) rootChars.pop_back();
  const std::vector<std::string_view> pathChars = characters(path);

  if (rootChars.size() == 1 && isSeparator(rootChars[0])) {
    if (pathChars.size() >= 2 && isSeparator(pathChars[0])) return after(path, pathChars, 1);
    return std::nullopt;
  }
  const std::size_t length = rootChars.size();
  // The path needs the root, a separator and at least one more character; so the
  // root itself never counts as inside itself.
  if (pathChars.size() <= length + 1 || !isSeparator(pathChars[length])) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) {
    if (!sameCharacter(pathChars[i], rootChars[i])) return std::nullopt;
  }
  return after(path, pathChars, length + 1);
}

}  // namespace varnel::core::PathSeparators
