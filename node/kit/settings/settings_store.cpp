/*
 * Holds the node's settings in memory and in step with their file. Each change builds a new value,
 * compares it with the current one, saves it and only then takes it, so a failed save leaves
 * memory as it was. The onboarding calls share one such path, and publish hands out a record only
 * when it differs from the last one handed out.
 */
#include "node/kit/settings/settings_store.h"

namespace varnel::kit {

// Loading uses the members file_ and log_, as the parameters are moved from by then, so both must
// be declared before settings_ in the class.
SettingsStore::SettingsStore(std::filesystem::path file, base::Clock::WallTime now, platform::LogLines log)
    : file_(std::move(file)), log_(std::move(log)), settings_(NodeSettings::load(file_, now, log_)) {}

base::Result<void, NodeSettings::Failure> SettingsStore::save(const NodeSettings& next) {
  if (auto written = next.save(file_); written.isError()) {
    return NodeSettings::Failure{std::string(NodeSettings::kSaveFailed) + written.error().text()};
  }
  return {};
}

base::Result<SettingsStore::Changed, NodeSettings::Failure> SettingsStore::change(
    const wire::WireNodeSettingsChange& change, Requester requester,
    const std::function<bool(const std::string&)>& isExecutable) {
  auto applied = settings_.applying(change, requester, isExecutable);
  if (applied.isError()) return applied.releaseError();
  NodeSettings next = applied.releaseValue();
  if (next == settings_) return Changed{Changed::Outcome::Unchanged, settings_};
  // The file first: a setting the node acts on must survive a restart.
  if (auto saved = save(next); saved.isError()) return saved.releaseError();
  // The caller gets the previous settings on Saved. They are moved out here, so the next line must
  // refill settings_ at once.
  Changed changed{Changed::Outcome::Saved, std::move(settings_)};
  settings_ = std::move(next);
  log_.info(std::string(kChangedLog));
  return changed;
}

base::Result<bool, NodeSettings::Failure> SettingsStore::replace(const NodeSettings& next) {
  // False means that nothing was written, not that something failed.
  if (next == settings_) return false;
  if (auto saved = save(next); saved.isError()) return saved.releaseError();
  settings_ = next;
  return true;
}

std::optional<wire::WireNodeSettings> SettingsStore::publish(const NodeSettings::WireFacts& facts) {
  wire::WireNodeSettings record = settings_.wire(facts);
  // Changed facts alone can make the record differ, even with the same settings.
  if (sent_ == record) return std::nullopt;
  sent_ = record;
  return record;
}

base::Result<bool, NodeSettings::Failure> SettingsStore::saveOnboarding(
    std::vector<std::string> done) {
  NodeSettings next = settings_.withOnboardingDone(std::move(done));
  // Success is true even when nothing changed, so the result does not tell whether the file was
  // written.
  if (next == settings_) return true;
  if (auto saved = save(next); saved.isError()) return saved.releaseError();
  settings_ = std::move(next);
  // Reads from settings_, since next has been moved from.
  log_.info(Onboarding::logLine(settings_.onboarding->done));
  return true;
}

base::Result<bool, NodeSettings::Failure> SettingsStore::completeOnboarding(
    const std::vector<std::string>& sent, Requester requester) {
  if (requester == Requester::OtherPC) {
    return NodeSettings::Failure{std::string(Onboarding::kOnlyOnThatPC)};
  }
  const std::vector<std::string> none;
  return saveOnboarding(
      Onboarding::completing(settings_.onboarding ? settings_.onboarding->done : none, sent));
}

base::Result<bool, NodeSettings::Failure> SettingsStore::resetOnboarding(Requester requester) {
  if (requester == Requester::OtherPC) {
    return NodeSettings::Failure{std::string(Onboarding::kOnlyOnThatPC)};
  }
  // An empty list takes the same path as progress does, so a reset is saved and logged alike.
  return saveOnboarding({});
}

}  // namespace varnel::kit
