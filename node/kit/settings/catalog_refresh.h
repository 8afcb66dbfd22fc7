#pragma once
// CatalogRefresh: keeps the node's model list fresh from its actor: starts the
// twelve-hourly fetch of the curated catalogue (retrying at most once a minute while no
// address is known or the service is away), and reads the installed agent program's
// model table once per program path and version.
//
//   if (refresh.startFetch(store, now)) spawn(executor, fetchCatalog, store, environment, service, now, t);
//   if (auto key = refresh.startRead(claudePath, claudeVersion)) {
//     auto models = co_await offThread([&] { return readModelTable(*claudePath); });
//     refresh.finishRead(*key);
//     if (models) log(CatalogRefresh::learnedLog(version, store.learn(*models)));
//   }
//
// Thread safety: CatalogRefresh is affine to the node actor. fetchCatalog and
// readModelTable block (network, a ~300 MB file): run them off the actor.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node/core/launch/session_switches.h"
#include "node/kit/settings/model_catalog_store.h"

namespace varnel::kit {

struct CatalogRefresh {
  std::optional<base::Date> checkedAt;  // when this node last started a fetch
  std::optional<std::string> modelsKey; // path "\n" version of the last model-table read
  bool reading = false;

  static constexpr double kRetry = 60;
  static constexpr std::string_view kFetchedLog = "모델 목록을 새로 받았어요";

  // Whether to start a fetch now: the store is due, and none was started in the last
  // minute (then `checkedAt` is now).
  bool startFetch(const ModelCatalogStore& store, base::Date now);
  // The key to read the model table under, when the program's path or version changed
  // and no read runs (then `reading` is set); nothing for an agent in WSL.
  std::optional<std::string> startRead(const std::optional<std::string>& claudePath,
                                       const std::optional<std::string>& claudeVersion);
  // The read is over, whatever it found: the key is not read again.
  void finishRead(const std::string& key);

  // "Claude Code <version>가 아는 새 모델을 목록에 더했어요: <ids>"; nothing without ids.
  static std::optional<std::string> learnedLog(const std::string& version,
                                               const std::vector<std::string>& ids);
  // The title the node's messages show for a model or effort value: an effort's Korean
  // word and raw value ("낮음 (low)", "자동" for auto, an unknown text as it is); a model's
  // title in `catalog`, then in the built-in one, else the value.
  static std::string title(core::SessionSwitches::Kind kind, const std::string& value,
                           const std::vector<core::ModelOption>& catalog);
};

// Fetches when the store is due: the address from VARNEL_MODELS_URL or the sign-in's
// service; true when the curated list changed. Blocking.
bool fetchCatalog(ModelCatalogStore& store, const std::map<std::string, std::string>& environment,
                  const std::optional<std::string>& service, base::Date now,
                  const ModelCatalogStore::Transport& transport);

// The models in the program's table (links resolved, read in 8 MiB chunks); nothing
// when it cannot be read. Blocking I/O.
std::optional<std::vector<core::ClaudeModelTable::Model>> readModelTable(const std::string& path);

}  // namespace varnel::kit
