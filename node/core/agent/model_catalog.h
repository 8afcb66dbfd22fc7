#pragma once
// ModelCatalog: the rules about model values (the texts passed to the agent's
// "--model" option and reported back by it).
//
//   ModelCatalog::isValidID("claude-opus-4-8[1m]")   // true
//   ModelCatalog::isValidID("Opus")                  // false (upper case)
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/agent/claude_model_table.h"

namespace varnel::core {

// One model choice offered to clients.
struct ModelOption {
  enum class Group { Default, Latest, Version };  // "default", "latest", "version"
  std::string id;  // the value given to the agent's "/model " command
  std::string title;
  std::optional<std::string> detail;
  Group group = Group::Version;
  bool operator==(const ModelOption&) const = default;
};

std::string_view groupText(ModelOption::Group group);

}  // namespace varnel::core

namespace varnel::core::ModelCatalog {

// The longest model value accepted, in characters.
inline constexpr std::size_t kMaxIDLength = 100;

// True when the value is a usable model value: 1 to 100 characters, the first a
// lower-case ASCII letter or digit, every one a lower-case ASCII letter, digit,
// "-", ".", "[" or "]". Anything else (upper case, white space, other
// characters) makes it invalid. Pure.
bool isValidID(std::string_view value);

inline constexpr std::string_view kDefaultID = "default";
// The family aliases, in the order new versions are added.
inline constexpr std::string_view kFamilies[] = {"fable", "opus", "sonnet", "haiku"};

// The catalogue used when no downloaded one is at hand (17 options).
const std::vector<ModelOption>& builtIn();

// Trimmed and lower-cased, when that is a valid id; else nothing.
std::optional<std::string> normalized(std::string_view value);
// Lower case, without a "[...]" suffix and without a trailing eight-digit date.
std::string canonical(std::string_view id);
// The numbers after "claude-<family>-" (each part at most three digits), or nothing.
std::optional<std::vector<std::int64_t>> versionNumbers(std::string_view id,
                                                        std::string_view family);
// Position by position, a missing one counting as 0.
bool isNewer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);
// The options of a catalogue document {"models": [...]}; nothing when it is not
// usable (see the rules in the .cpp).
std::optional<std::vector<ModelOption>> decode(std::string_view bytes);
// The catalogue with the learned versions newer than each family's newest known
// one inserted before that family's version rows, newest first.
std::vector<ModelOption> adding(const std::vector<ClaudeModelTable::Model>& learned,
                                const std::vector<ModelOption>& catalog);
// Whether the model id the agent reports satisfies the requested value.
bool confirms(std::string_view requested, const std::optional<std::string>& modelID);
// The title of the option with exactly that id, else the value itself.
std::string title(std::string_view value, const std::vector<ModelOption>& catalog);

}  // namespace varnel::core::ModelCatalog
