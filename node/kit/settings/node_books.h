#pragma once
// NodeBooks: the settings-side books the node keeps in its data folder, loaded together
// when the node is built: the settings ("settings.json"), the model catalogue
// ("model-catalog.json" and "claude-models.json") and the session mutes
// ("session-notify.json"). The node holds one and reaches each book through it.
//
//   NodeBooks books(folders.dataDirectory, clock.wallNow(), log);
//   books.settings.settings().allowShells;
//   books.modelCatalog.catalog();
//
// Thread safety: `settings` and `mutes` are affine to the node actor; `modelCatalog` is
// thread-safe. Construction reads the files (blocking I/O): build it before sharing.

#include <filesystem>

#include "node/kit/settings/model_catalog_store.h"
#include "node/kit/settings/session_mutes.h"
#include "node/kit/settings/settings_store.h"

namespace varnel::kit {

struct NodeBooks {
  NodeBooks(const std::filesystem::path& dataDirectory, base::Clock::WallTime now,
            const platform::LogLines& log)
      : settings(dataDirectory / NodeSettings::kFileName, now, log),
        modelCatalog(dataDirectory / "model-catalog.json", log),
        mutes(SessionMutes::load(dataDirectory / SessionMutes::kFileName, now, log)),
        mutesFile(dataDirectory / SessionMutes::kFileName) {}

  SettingsStore settings;
  ModelCatalogStore modelCatalog;
  SessionMutes mutes;
  std::filesystem::path mutesFile;
};

}  // namespace varnel::kit
