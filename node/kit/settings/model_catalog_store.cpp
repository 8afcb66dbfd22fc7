#include "node/kit/settings/model_catalog_store.h"

#include <algorithm>
#include <set>

#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/state_files.h"
#include "node/wire/net/wire_net_invite.h"

namespace varnel::kit {

namespace {

using core::ClaudeModelTable::Model;

std::vector<Model> readLearnedModels(const std::filesystem::path& file) {
  auto bytes = base::readWholeFile(file);
  if (bytes.isError()) return {};
  auto parsed = base::WireJSON::parse(bytes.value());
  if (parsed.isError()) return {};
  const base::WireJSON* models = parsed.value()["models"];
  if (!models || !models->isArray()) return {};
  std::vector<Model> out;
  for (const base::WireJSON& item : *models->arrayValue()) {
    const base::WireJSON* id = item["id"];
    const base::WireJSON* family = item["family"];
    const base::WireJSON* title = item["title"];
    if (!id || !family || !title || !id->isString() || !family->isString() || !title->isString()) {
      return {};
    }
    out.push_back({*id->stringValue(), *family->stringValue(), *title->stringValue()});
  }
  return out;
}

std::string learnedModelsJson(const std::vector<Model>& models) {
  base::WireJSON list = base::WireJSON::array();
  for (const Model& model : models) {
    base::WireJSON item = base::WireJSON::object();
    item.set("id", base::WireJSON::string(model.id));
    item.set("family", base::WireJSON::string(model.family));
    item.set("title", base::WireJSON::string(model.title));
    list.push(std::move(item));
  }
  base::WireJSON root = base::WireJSON::object();
  root.set("models", std::move(list));
  return base::writeJson(root, {.keyOrder = base::KeyOrder::AsWritten}).value();
}

// Statuses that say "not now" rather than "not this": the service or a proxy on the
// way is down, slow or rationing.
bool isPassingTrouble(int status) {
  return status == 407 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

ModelCatalogStore::ModelCatalogStore(std::filesystem::path file, platform::LogLines log)
    : file_(std::move(file)),
      learnedFile_(file_.parent_path() / kLearnedFileName),
      log_(std::move(log)) {
  std::optional<std::vector<core::ModelOption>> curated;
  if (auto bytes = base::readWholeFile(file_); bytes.isOk()) {
    curated = core::ModelCatalog::decode(bytes.value());
  }
  curated_ = curated ? std::move(*curated) : core::ModelCatalog::builtIn();
  learned_ = readLearnedModels(learnedFile_);
}

std::optional<std::string> ModelCatalogStore::url(
    const std::map<std::string, std::string>& environment,
    const std::optional<std::string>& service) {
  if (auto given = environment.find("VARNEL_MODELS_URL"); given != environment.end()) {
    if (given->second.empty() || !http::CurlHTTP::Target::from(given->second)) return std::nullopt;
    return given->second;
  }
  if (!service) return std::nullopt;
  const std::optional<std::string> origin = wire::WireAccountSession::origin(*service);
  if (!origin) return std::nullopt;
  return *origin + std::string(kModelsPath);
}

bool ModelCatalogStore::isDue(base::Date now) const {
  std::lock_guard lock(mutex_);
  return !fetching_ && !(fetchedAt_ && now.secondsSince(*fetchedAt_) < kInterval);
}

ModelCatalogStore::Outcome ModelCatalogStore::refresh(const std::string& url, base::Date now,
                                                      const Transport& transport) {
  {
    std::lock_guard lock(mutex_);
    if (fetching_ || (fetchedAt_ && now.secondsSince(*fetchedAt_) < kInterval)) {
      return Outcome::NotDue;
    }
    fetching_ = true;
  }
  const http::CurlHTTP::Request request{.url = url,
                                        .method = "GET",
                                        .headers = {{"Cache-Control", "no-cache"}},
                                        .body = std::nullopt,
                                        .timeout = kTimeout};
  const std::optional<http::CurlHTTP::Answer> answer = transport(request);
  std::optional<std::vector<core::ModelOption>> decoded;
  if (answer && answer->status == 200) decoded = core::ModelCatalog::decode(answer->body);

  std::lock_guard lock(mutex_);
  fetchedAt_ = now;
  fetching_ = false;
  if (!decoded) {
    if (answer && answer->status != 200 && !isPassingTrouble(answer->status)) {
      return Outcome::Refused;
    }
    return Outcome::Unavailable;
  }
  if (*decoded == curated_) return Outcome::Unchanged;
  curated_ = std::move(*decoded);
  if (auto written = platform::replaceStateFile(file_, answer->body, platform::FileSecrecy::Shared); written.isError()) {
    log_.error(std::string(kSaveFailed) + written.error().text());
  }
  return Outcome::Changed;
}

std::vector<std::string> ModelCatalogStore::learn(const std::vector<Model>& models) {
  std::lock_guard lock(mutex_);
  if (models == learned_) return {};
  std::set<std::string> before;
  for (const core::ModelOption& option : catalogLocked()) before.insert(option.id);
  learned_ = models;
  if (auto written = platform::replaceStateFile(learnedFile_, learnedModelsJson(learned_),
                                      platform::FileSecrecy::Shared);
      written.isError()) {
    log_.error(std::string(kLearnedSaveFailed) + written.error().text());
  }
  std::vector<std::string> added;
  for (const core::ModelOption& option : catalogLocked()) {
    if (!before.contains(option.id)) added.push_back(option.id);
  }
  return added;
}

std::vector<core::ModelOption> ModelCatalogStore::catalogLocked() const {
  return core::ModelCatalog::adding(learned_, curated_);
}

std::vector<core::ModelOption> ModelCatalogStore::catalog() const {
  std::lock_guard lock(mutex_);
  return catalogLocked();
}

std::vector<core::ModelOption> ModelCatalogStore::curated() const {
  std::lock_guard lock(mutex_);
  return curated_;
}

std::vector<Model> ModelCatalogStore::learned() const {
  std::lock_guard lock(mutex_);
  return learned_;
}

std::optional<base::Date> ModelCatalogStore::fetchedAt() const {
  std::lock_guard lock(mutex_);
  return fetchedAt_;
}

ModelCatalogStore::Transport curlCatalogTransport(http::CurlHTTP::Settings settings) {
  return [settings = std::move(settings)](const http::CurlHTTP::Request& request)
             -> std::optional<http::CurlHTTP::Answer> {
    const auto target = http::CurlHTTP::Target::from(request.url);
    if (!target) return std::nullopt;
    return http::CurlHTTP::perform(request, *target, settings);
  };
}

}  // namespace varnel::kit
