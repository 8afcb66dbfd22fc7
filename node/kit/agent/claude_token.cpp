#include "node/kit/agent/claude_token.h"

#include <unistd.h>

#include "base/text/whitespace.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

std::optional<std::string> ClaudeToken::normalized(std::string_view text) {
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(text);
  if (trimmed.size() < 16 || trimmed.size() > 4096) return std::nullopt;
  for (char c : trimmed) {
    auto code = static_cast<unsigned char>(c);
    if (code < 33 || code > 126) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string ClaudeToken::withoutGluedWord(std::string_view token) {
  if (!token.starts_with(tokenPrefix)) return std::string(token);
  std::size_t at = token.rfind("Store");
  if (at == std::string_view::npos || at <= tokenPrefix.size() + 8) return std::string(token);
  for (char c : token.substr(at + 5))
    if (c < 'a' || c > 'z') return std::string(token);
  return std::string(token.substr(0, at));
}

std::optional<std::string> ClaudeToken::load(const std::filesystem::path& dataDirectory) {
  auto read = platform::readStateFile(dataDirectory / fileName);
  if (read.isError() || !read.value()) return std::nullopt;
  auto token = normalized(*read.value());
  if (!token) return std::nullopt;
  return withoutGluedWord(*token);
}

bool ClaudeToken::save(std::string_view token, const std::filesystem::path& dataDirectory) {
  auto cleaned = normalized(token);
  if (!cleaned) return false;
  (void)platform::replaceStateFile(dataDirectory / fileName, *cleaned + "\n", platform::FileSecrecy::OwnerOnly);
  auto back = load(dataDirectory);
  return back && *back == *cleaned;
}

bool ClaudeToken::remove(const std::filesystem::path& dataDirectory) {
  return ::unlink((dataDirectory / fileName).c_str()) == 0;
}

Environment ClaudeToken::environment(Environment environment,
                                     const std::filesystem::path& dataDirectory) {
  if (auto it = environment.find(environmentKey); it != environment.end() && !it->second.empty())
    return environment;
  if (auto token = load(dataDirectory)) environment[environmentKey] = *token;
  return environment;
}

}  // namespace varnel::kit
