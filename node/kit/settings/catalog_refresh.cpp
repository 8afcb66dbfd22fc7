/*
 * Gates two slow jobs and carries them out: startFetch and startRead only decide and record state,
 * while fetchCatalog and readModelTable do the blocking work and touch no CatalogRefresh field. A
 * key from startRead must be followed by finishRead, also after a failed read, since `reading`
 * refuses further reads until then.
 */
#include "node/kit/settings/catalog_refresh.h"

#include <filesystem>

#include "node/core/launch/wsl_path.h"
#include "node/core/terminal/session_defaults.h"

namespace varnel::kit {

// The start is stamped, not the outcome, so a fetch that fails or finds no address also holds off
// the next. The bound is strict: after a start at 0 s, 59 s is refused and 60 s passes.
bool CatalogRefresh::startFetch(const ModelCatalogStore& store, base::Date now) {
  if (!store.isDue(now)) return false;
  if (checkedAt && now.secondsSince(*checkedAt) < kRetry) return false;
  checkedAt = now;
  return true;
}

std::optional<std::string> CatalogRefresh::startRead(const std::optional<std::string>& claudePath,
                                                     const std::optional<std::string>& claudeVersion) {
  if (!claudePath || !claudeVersion || core::WSLPath::isWSL(*claudePath) || reading) {
    return std::nullopt;
  }
  std::string key = *claudePath + "\n" + *claudeVersion;
  // Only the last finished key is remembered, so going back to an earlier version reads the table
  // again.
  if (key == modelsKey) return std::nullopt;
  reading = true;
  return key;
}

void CatalogRefresh::finishRead(const std::string& key) {
  reading = false;
  modelsKey = key;
}

std::optional<std::string> CatalogRefresh::learnedLog(const std::string& version,
                                                      const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string line = "Claude Code " + version + "가 아는 새 모델을 목록에 더했어요: ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) line += ", ";
    line += ids[i];
  }
  return line;
}

std::string CatalogRefresh::title(core::SessionSwitches::Kind kind, const std::string& value,
                                  const std::vector<core::ModelOption>& catalog) {
  if (kind == core::SessionSwitches::Kind::Effort) {
    const std::optional<core::EffortLevel> level = core::EffortLevels::fromRawValue(value);
    if (!level) return value;
    // Auto returns before the general form, which would append the raw value.
    if (*level == core::EffortLevel::Auto) return "자동";
    return std::string(core::EffortLevels::title(*level)) + " (" + value + ")";
  }
  std::vector<core::ModelOption> both = catalog;
  const auto& builtIn = core::ModelCatalog::builtIn();
  both.insert(both.end(), builtIn.begin(), builtIn.end());
  return core::ModelCatalog::title(value, both);
}

bool fetchCatalog(ModelCatalogStore& store, const std::map<std::string, std::string>& environment,
                  const std::optional<std::string>& service, base::Date now,
                  const ModelCatalogStore::Transport& transport) {
  const std::optional<std::string> url = ModelCatalogStore::url(environment, service);
  // Without an address the store is not asked to refresh, so only kRetry spaces the attempts.
  if (!url) return false;
  return store.refresh(*url, now, transport) == ModelCatalogStore::Outcome::Changed;
}

std::optional<std::vector<core::ClaudeModelTable::Model>> readModelTable(const std::string& path) {
  std::error_code error;
  // The error_code overload turns a missing path into an empty result instead of an exception.
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return core::ClaudeModelTable::models(resolved, core::ClaudeModelTable::kChunkSize);
}

}  // namespace varnel::kit
