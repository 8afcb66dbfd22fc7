#pragma once
// SlashCommands and ModelChoice: the slash commands a client offers while the
// user types a prompt (Claude Code's built-ins with Korean descriptions, merged
// with the command and skill names learned from the agent, ranked against what
// was typed), and the model aliases offered for the model command.
//
//   SlashCommands::query("/Mo");                              // "mo"
//   SlashCommands::suggestions("re", {"review"}, {"review"});  // rename, resume, review, ...
//
// Thread safety: pure functions over constant tables.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

namespace SlashCommands {

struct Suggestion {
  std::string name{};
  std::string detail{};
  bool isBuiltin = false;
  const std::string& id() const { return name; }
  bool operator==(const Suggestion&) const = default;
};

// The partial command name to complete: the text after "/", lower-cased;
// nothing when the text is no bare slash command.
std::optional<std::string> query(std::string_view typed);
// `query` lower-cased already (as query() returns it).
std::vector<Suggestion> suggestions(std::string_view query,
                                    const std::vector<std::string>& commands,
                                    const std::set<std::string>& skills);

}  // namespace SlashCommands

enum class ModelChoice : std::uint8_t { Default, Fable, Opus, Sonnet, Haiku };

namespace ModelChoices {

inline constexpr std::array<ModelChoice, 5> allCases{ModelChoice::Default, ModelChoice::Fable,
                                                     ModelChoice::Opus, ModelChoice::Sonnet,
                                                     ModelChoice::Haiku};
std::string_view rawValue(ModelChoice choice);
std::optional<ModelChoice> fromRawValue(std::string_view text);
std::string_view title(ModelChoice choice);
std::string_view detail(ModelChoice choice);
// "/model " and the raw value.
std::string command(ModelChoice choice);
// The alias family a model identifier belongs to (never Default).
std::optional<ModelChoice> matching(std::optional<std::string_view> modelID);

}  // namespace ModelChoices

}  // namespace varnel::core
