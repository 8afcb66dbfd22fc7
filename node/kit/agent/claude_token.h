#pragma once
// ClaudeToken: the agent's long-lived sign-in token that the owner can leave with the
// node (`claude-token` in the data folder, 0600), so every agent it launches is signed in.
//
//   ClaudeToken::normalized("  sk-ant-oat01-...  \n")   // the token, trimmed
//   auto env = ClaudeToken::environment(processEnv, dataDir);  // adds the variable
//
// The token is a secret: never logged, never shown, stored only in its file.
//
// Thread safety: no state. The file operations block.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::kit {

using Environment = std::map<std::string, std::string>;

struct ClaudeToken {
  static constexpr const char* fileName = "claude-token";
  static constexpr const char* environmentKey = "CLAUDE_CODE_OAUTH_TOKEN";
  // The vendor's long-lived OAuth tokens begin with these ten characters.
  static constexpr std::string_view tokenPrefix = "sk-ant-oat";

  // Trimmed; 16 to 4096 bytes of printable ASCII without spaces; else nothing.
  static std::optional<std::string> normalized(std::string_view text);
  // Cuts "Store" and any lower-case letters after it off the end of a prefixed token (a
  // word that a paste can glue on); the token unchanged otherwise.
  static std::string withoutGluedWord(std::string_view token);
  static std::optional<std::string> load(const std::filesystem::path& dataDirectory);
  // True when the file now yields exactly the cleaned token.
  static bool save(std::string_view token, const std::filesystem::path& dataDirectory);
  // True when a token file was deleted.
  static bool remove(const std::filesystem::path& dataDirectory);
  // `environment` with the saved token, unless it already has a non-empty one.
  static Environment environment(Environment environment,
                                 const std::filesystem::path& dataDirectory);
};

}  // namespace varnel::kit
