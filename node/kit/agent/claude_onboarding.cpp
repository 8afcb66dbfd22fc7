#include "node/kit/agent/claude_onboarding.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

std::filesystem::path ClaudeOnboarding::configFile(const Environment& environment,
                                                   const std::filesystem::path& home) {
  if (auto it = environment.find("CLAUDE_CONFIG_DIR");
      it != environment.end() && !it->second.empty())
    return std::filesystem::path(it->second) / ".claude.json";
  return home / ".claude.json";
}

bool ClaudeOnboarding::markComplete(const Environment& environment,
                                    const std::filesystem::path& home) {
  auto file = configFile(environment, home);
  auto read = platform::readStateFile(file);
  if (read.isError()) return false;
  base::WireJSON config = base::WireJSON::object();
  if (read.value()) {
    auto parsed = base::WireJSON::parse(*read.value());
    if (parsed.isError() || !parsed.value().isObject()) return false;
    config = parsed.releaseValue();
  }
  if (const auto* done = config["hasCompletedOnboarding"]; done && done->boolValue() == true)
    return false;
  config.set("hasCompletedOnboarding", base::WireJSON::boolean(true));
  base::WriteOptions options;
  options.layout = base::Layout::Pretty;
  auto bytes = base::writeJson(config, options);
  if (bytes.isError()) return false;
  // The agent keeps its own account details in this file: owner only.
  return platform::replaceStateFile(file, bytes.value(), platform::FileSecrecy::OwnerOnly).isOk();
}

}  // namespace varnel::kit
