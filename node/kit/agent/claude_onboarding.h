#pragma once
// ClaudeOnboarding: marks the agent's first-run screens as done in its own `.claude.json`
// (top-level `hasCompletedOnboarding`), so an agent signed in by a saved token does not
// stop at its sign-in choice screen. Every other key of the file is kept.
//
// Thread safety: no state. Blocks on file I/O.

#include <filesystem>

#include "node/kit/agent/claude_token.h"

namespace varnel::kit {

struct ClaudeOnboarding {
  // `.claude.json` in CLAUDE_CONFIG_DIR when set and not empty, else in `home`.
  static std::filesystem::path configFile(const Environment& environment,
                                          const std::filesystem::path& home);
  // True when it wrote the mark now. A file that exists but cannot be read or parsed as
  // an object is never overwritten.
  static bool markComplete(const Environment& environment, const std::filesystem::path& home);
};

}  // namespace varnel::kit
