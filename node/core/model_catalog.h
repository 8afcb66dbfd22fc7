#pragma once
// ModelCatalog: the rules about model values (the texts passed to the agent's
// "--model" option and reported back by it).
//
//   ModelCatalog::isValidID("claude-opus-4-8[1m]")   // true
//   ModelCatalog::isValidID("Opus")                  // false (upper case)
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <string_view>

namespace varnel::core::ModelCatalog {

// The longest model value accepted, in characters.
inline constexpr std::size_t kMaxIDLength = 100;

// True when the value is a usable model value: 1 to 100 characters, the first a
// lower-case ASCII letter or digit, every one a lower-case ASCII letter, digit,
// "-", ".", "[" or "]". Anything else (upper case, white space, other
// characters) makes it invalid. Pure.
bool isValidID(std::string_view value);

}  // namespace varnel::core::ModelCatalog
