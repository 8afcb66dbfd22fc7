#include "node/core/markdown/auto_link.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::core::AutoLink {

namespace {

constexpr std::u32string_view kJoined = U"/@.-_:%#=&?+";
constexpr std::u32string_view kWordEnd = U".,)!?:;";
constexpr std::u32string_view kTrailing = U"?!.,:;*_~'\"";
constexpr std::array<std::u32string_view, 3> kPrefixes{U"https://", U"http://", U"www."};

bool isAsciiAlphanumeric(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char32_t asciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool endsAddress(const std::vector<char32_t>& s, std::size_t i) {
  const char32_t c = s[i];
  if (c <= 0x1F || c == '<' || base::text::isWhitespace(c)) return true;
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF65)) return true;
  if (c > 0x7F && i > 0) {
    const char32_t before = s[i - 1];
    if (before <= 0x7F && (isAsciiAlphanumeric(before) || kWordEnd.find(before) != std::u32string_view::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::size_t> address(const std::vector<char32_t>& s, std::size_t start) {
  if (start >= s.size()) return std::nullopt;
  if (start > 0) {
    const char32_t before = s[start - 1];
    if (isAsciiAlphanumeric(before) || kJoined.find(before) != std::u32string_view::npos) {
      return std::nullopt;
    }
  }
  std::size_t prefixEnd = 0;
  for (std::u32string_view prefix : kPrefixes) {
    if (s.size() - start < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      same = asciiLower(s[start + i]) == prefix[i];
    }
    if (same) {
      prefixEnd = start + prefix.size();
      break;
    }
  }
  if (prefixEnd == 0) return std::nullopt;
  if (prefixEnd >= s.size() || !isAsciiAlphanumeric(s[prefixEnd])) return std::nullopt;
  std::size_t end = prefixEnd;
  while (end < s.size() && !endsAddress(s, end)) ++end;
  while (end > prefixEnd) {
    const char32_t last = s[end - 1];
    if (kTrailing.find(last) != std::u32string_view::npos) {
      --end;
      continue;
    }
    if (last == ')') {
      const auto opens = std::count(s.begin() + static_cast<std::ptrdiff_t>(start),
                                    s.begin() + static_cast<std::ptrdiff_t>(end), U'(');
      const auto closes = std::count(s.begin() + static_cast<std::ptrdiff_t>(start),
                                     s.begin() + static_cast<std::ptrdiff_t>(end), U')');
      if (closes > opens) {
        --end;
        continue;
      }
    }
    break;
  }
  if (end <= prefixEnd) return std::nullopt;
  return end;
}

std::vector<InlineRun> runs(const InlineRun& run) {
  if (run.link || run.style.contains(InlineRun::Style::code)) return {run};
  // Scalars and the byte offset where each begins, so runs are cut from the
  // original bytes.
  std::vector<char32_t> scalars;
  std::vector<std::size_t> offsets;
  const std::string_view text = run.text;
  for (std::size_t i = 0; i < text.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(text, i);
    scalars.push_back(scalar.value);
    offsets.push_back(i);
    i += std::max<std::size_t>(scalar.length, 1);
  }
  offsets.push_back(text.size());
  std::vector<InlineRun> out;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < scalars.size();) {
    const std::optional<std::size_t> end = address(scalars, i);
    if (!end) {
      ++i;
      continue;
    }
    if (i > previous) {
      out.push_back(InlineRun{.text = std::string(text.substr(offsets[previous], offsets[i] - offsets[previous])),
                              .style = run.style,
                              .link = std::nullopt});
    }
    std::string found(text.substr(offsets[i], offsets[*end] - offsets[i]));
    std::string lowered = found.substr(0, 4);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::string target = lowered == "www." ? "https://" + found : found;
    out.push_back(InlineRun{.text = std::move(found), .style = run.style, .link = std::move(target)});
    previous = *end;
    i = *end;
  }
  if (out.empty()) return {run};
  if (previous < scalars.size()) {
    out.push_back(InlineRun{.text = std::string(text.substr(offsets[previous])),
                            .style = run.style,
                            .link = std::nullopt});
  }
  return out;
}

}  // namespace varnel::core::AutoLink
