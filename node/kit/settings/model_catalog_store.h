#pragma once
// ModelCatalogStore: the two sources of the model list the node offers its clients:
// the curated catalogue the hosted service publishes (fetched at most every 12 hours,
// kept byte for byte in "model-catalog.json") and the models learned from the agent
// program's own model table (kept in "claude-models.json" beside it).
//
//   ModelCatalogStore store(dataDir / "model-catalog.json", log);
//   if (auto url = ModelCatalogStore::url(environment, serviceOrigin))
//     store.refresh(*url, now, curlCatalogTransport(settings));   // on the blocking pool
//   store.learn(ClaudeModelTable::models(claude, kChunkSize).value_or({}));
//   auto offered = store.catalog();   // curated + newer learned versions
//
// Failures never delete what is stored: a transport failure, any status but 200, or a
// body that does not decode leaves the curated list and its file as they were, and the
// next fetch waits the full 12 hours.
//
// Thread safety: thread-safe. Every field is guarded by one mutex, which is never held
// across the network wait. The constructor, `refresh` and `learn` do blocking I/O
// (`refresh` waits up to 15 s for the service): call them off the actors.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "http/client/curl_http.h"
#include "node/core/agent/claude_model_table.h"
#include "node/core/agent/model_catalog.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class ModelCatalogStore {
 public:
  // One GET of the catalogue address: the answer, or nothing when no answer came.
  using Transport =
      std::function<std::optional<http::CurlHTTP::Answer>(const http::CurlHTTP::Request&)>;

  // What one refresh came to.
  enum class Outcome {
    NotDue,     // a fetch runs, or the last one is less than 12 h old: nothing asked
    Changed,    // a new list was taken (and written, unless the write failed)
    Unchanged,  // the service answered the list already held
    // No usable answer for now: no answer at all (the transport or a proxy failed),
    // 408, 429, 407, any 5xx, or a 200 whose body is no catalogue.
    Unavailable,
    Refused,  // any other status (an address the service does not know, ...)
  };

  static constexpr double kInterval = 43200;  // 12 h between fetches
  static constexpr double kTimeout = 15;
  static constexpr std::string_view kLearnedFileName = "claude-models.json";
  static constexpr std::string_view kModelsPath = "/api/models";
  static constexpr std::string_view kSaveFailed = "모델 목록을 저장하지 못했어요: ";
  static constexpr std::string_view kLearnedSaveFailed =
      "Claude Code 모델 표를 저장하지 못했어요: ";

  // Reads both files; a missing or broken curated file gives the built-in list, a
  // missing or broken learned file no learned models. Never fails; blocking I/O.
  ModelCatalogStore(std::filesystem::path file, platform::LogLines log);

  // The address to fetch from: VARNEL_MODELS_URL when set (an empty value or one that
  // is no http(s) address disables fetching), else "/api/models" at the origin of the
  // remembered sign-in's service address, else nothing.
  static std::optional<std::string> url(const std::map<std::string, std::string>& environment,
                                        const std::optional<std::string>& service);

  // Whether a refresh at `now` would fetch (no fetch under way, none in 12 h).
  bool isDue(base::Date now) const;
  // Fetches when due; see Outcome. Blocking (up to 15 s plus the write).
  Outcome refresh(const std::string& url, base::Date now, const Transport& transport);
  // Keeps the models just read from the agent program; returns the ids that the
  // offered catalogue gained, in its order (empty when the models are those held).
  // Writes "claude-models.json" when they changed. Blocking I/O.
  std::vector<std::string> learn(const std::vector<core::ClaudeModelTable::Model>& models);

  // The curated list with the newer learned versions added.
  std::vector<core::ModelOption> catalog() const;
  std::vector<core::ModelOption> curated() const;
  std::vector<core::ClaudeModelTable::Model> learned() const;
  std::optional<base::Date> fetchedAt() const;

 private:
  std::vector<core::ModelOption> catalogLocked() const;

  const std::filesystem::path file_;
  const std::filesystem::path learnedFile_;
  const platform::LogLines log_;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<core::ModelOption> curated_;
  std::vector<core::ClaudeModelTable::Model> learned_;
  std::optional<base::Date> fetchedAt_;
  bool fetching_ = false;
};

// The transport on CurlHTTP with the given settings (proxies from its environment).
ModelCatalogStore::Transport curlCatalogTransport(http::CurlHTTP::Settings settings);

}  // namespace varnel::kit
