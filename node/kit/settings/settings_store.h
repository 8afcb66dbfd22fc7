#pragma once
// SettingsStore: the node's settings as the node actor keeps them: loaded once, changed
// only by writing the file first and then taking the new value, and published to the
// owner's clients only when the record they see changed.
//
//   SettingsStore store(dataDir / "settings.json", clock.wallNow(), log);
//   auto changed = store.change(change, Requester::ThisPC, isExecutableFile);
//   if (changed.isError()) sendError(client, changed.error().message);
//   else if (auto record = store.publish(facts)) sendToOwners(*record);
//
// Thread safety: affine to the node actor. `change`, `completeOnboarding` and
// `resetOnboarding` write the settings file (blocking I/O): the node runs them on its
// blocking pool and awaits them, so two changes never overlap.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/instance/log_lines.h"
#include "node/kit/settings/node_settings.h"

namespace varnel::kit {

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, base::Clock::WallTime now, platform::LogLines log);

  const NodeSettings& settings() const { return settings_; }

  struct Changed {
    enum class Outcome {
      Unchanged,  // nothing differs: answer the asking client with the current record
      Saved,      // written, then taken
    };
    Outcome outcome = Outcome::Unchanged;
    NodeSettings previous;
  };
  // Applies a client's change: a refusal gives its text; a failed write gives
  // "설정을 저장하지 못했어요: " and the cause, and the settings stay as they were.
  // Logs "노드 설정을 바꿨어요" once saved. Blocking I/O.
  base::Result<Changed, NodeSettings::Failure> change(
      const wire::WireNodeSettingsChange& change, Requester requester,
      const std::function<bool(const std::string&)>& isExecutable);

  // The record for the owners when it differs from the one last published (then it
  // counts as published); nothing otherwise. The first call always gives one.
  std::optional<wire::WireNodeSettings> publish(const NodeSettings::WireFacts& facts);

  // Onboarding steps finished by a client; a client from another PC is refused with
  // "그 PC에서만 할 수 있어요". True when the owner state must be published (also when
  // the stored list was already that). Blocking I/O.
  base::Result<bool, NodeSettings::Failure> completeOnboarding(const std::vector<std::string>& sent,
                                                               Requester requester);
  base::Result<bool, NodeSettings::Failure> resetOnboarding(Requester requester);

  // Writes `next` when it differs from the settings, then takes it: true when it did, false
  // when nothing differed; a failed write gives "설정을 저장하지 못했어요: " and the cause,
  // and the settings stay as they were. For the power area's own three settings, which it
  // checks itself. Blocking I/O.
  base::Result<bool, NodeSettings::Failure> replace(const NodeSettings& next);

  static constexpr std::string_view kChangedLog = "노드 설정을 바꿨어요";

 private:
  base::Result<bool, NodeSettings::Failure> saveOnboarding(std::vector<std::string> done);
  base::Result<void, NodeSettings::Failure> save(const NodeSettings& next);

  // Not const: the node changes a copy off its actor and then takes the copy.
  std::filesystem::path file_;
  platform::LogLines log_;
  NodeSettings settings_;
  std::optional<wire::WireNodeSettings> sent_;
};

}  // namespace varnel::kit
