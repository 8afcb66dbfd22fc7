#include "node/kit/settings/node_settings.h"

#include <algorithm>

#include "base/json/wire_json.h"
#include "base/text/whitespace.h"
#include "node/core/agent/model_catalog.h"
#include "platform/instance/state_files.h"
#include "node/kit/settings/state_file_load.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

// How a key of the file is read when it holds a value of the wrong type.
enum class OnWrongType { Unreadable, UseDefault };

// A text member: absent (or null) leaves `out` as it is; false when the type is wrong.
bool readSettingText(const WireJSON& object, std::string_view key,
                     std::optional<std::string>& out) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (!value->isString()) return false;
  out = *value->stringValue();
  return true;
}

bool readSettingFlag(const WireJSON& object, std::string_view key, bool& out,
                     OnWrongType onWrong) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (const std::optional<bool> flag = value->boolValue()) {
    out = *flag;
    return true;
  }
  return onWrong == OnWrongType::UseDefault;
}

std::optional<OnboardingRecord> readOnboardingRecord(const WireJSON* value) {
  if (!value || !value->isObject()) return std::nullopt;
  const WireJSON* version = (*value)["version"];
  const WireJSON* done = (*value)["done"];
  if (!version || !done || !done->isArray()) return std::nullopt;
  const std::optional<std::int64_t> number = version->integerValue();
  if (!number) return std::nullopt;
  OnboardingRecord record{.version = *number, .done = {}};
  for (const WireJSON& step : *done->arrayValue()) {
    if (!step.isString()) return std::nullopt;
    record.done.push_back(*step.stringValue());
  }
  return record;
}

constexpr std::string_view kStepNames[] = {"account", "claude", "access",
                                           "remote",  "awake",  "advanced"};
constexpr std::string_view kThisOS = "Windows";

bool containsText(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string_view rawValue(KeepAwake mode) {
  switch (mode) {
    case KeepAwake::Off:
      return "off";
    case KeepAwake::Working:
      return "working";
    case KeepAwake::Always:
      return "always";
  }
  return "working";
}

std::string NodeSettings::hoursOutOfRange() {
  return "다른 곳에서 연 세션은 0~" + std::to_string(kMaxExternalHours) +
         "시간 안에서 골라 주세요";
}

std::optional<NodeSettings> NodeSettings::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& json = parsed.value();
  NodeSettings s;
  const bool strictOk =
      readSettingText(json, "model", s.model) &&
      readSettingText(json, "permissionMode", s.permissionMode) &&
      readSettingText(json, "effort", s.effort) &&
      readSettingText(json, "claudePath", s.claudePath) &&
      readSettingFlag(json, "allowShells", s.allowShells, OnWrongType::Unreadable) &&
      readSettingFlag(json, "allowScreen", s.allowScreen, OnWrongType::Unreadable) &&
      readSettingFlag(json, "allowBypassPermissions", s.allowBypassPermissions,
                      OnWrongType::Unreadable) &&
      readSettingFlag(json, "allowRemotePower", s.allowRemotePower, OnWrongType::Unreadable) &&
      readSettingFlag(json, "lockOnAutoLogin", s.lockOnAutoLogin, OnWrongType::Unreadable);
  if (!strictOk) return std::nullopt;
  if (const WireJSON* mode = json["keepAwake"]; mode && mode->isString()) {
    const std::string& text = *mode->stringValue();
    s.keepAwake = text == "off" ? KeepAwake::Off
                  : text == "always" ? KeepAwake::Always
                                     : KeepAwake::Working;
  }
  if (const WireJSON* hours = json["externalSessionHours"]) s.externalSessionHours = hours->integerValue();
  for (auto [key, field] : {std::pair{"pushNotifications", &NodeSettings::pushNotifications},
                            {"pushDelayWhenActive", &NodeSettings::pushDelayWhenActive},
                            {"autoApplyClaudeUpdates", &NodeSettings::autoApplyClaudeUpdates},
                            {"subagentsFollowSessionMode", &NodeSettings::subagentsFollowSessionMode},
                            {"allowRemoteSessions", &NodeSettings::allowRemoteSessions},
                            {"handleSecureDesktop", &NodeSettings::handleSecureDesktop}}) {
    (void)readSettingFlag(json, key, s.*field, OnWrongType::UseDefault);
  }
  s.onboarding = readOnboardingRecord(json["onboarding"]);
  return s;
}

std::string NodeSettings::encoded() const {
  WireJSON json = WireJSON::object();
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) json.set(key, WireJSON::string(*value));
  };
  text("model", model);
  text("permissionMode", permissionMode);
  text("effort", effort);
  text("claudePath", claudePath);
  json.set("allowShells", WireJSON::boolean(allowShells));
  json.set("allowScreen", WireJSON::boolean(allowScreen));
  json.set("allowBypassPermissions", WireJSON::boolean(allowBypassPermissions));
  json.set("keepAwake", WireJSON::string(std::string(rawValue(keepAwake))));
  json.set("allowRemotePower", WireJSON::boolean(allowRemotePower));
  json.set("lockOnAutoLogin", WireJSON::boolean(lockOnAutoLogin));
  if (externalSessionHours) {
    json.set("externalSessionHours", WireJSON::integer(*externalSessionHours));
  }
  json.set("pushNotifications", WireJSON::boolean(pushNotifications));
  json.set("pushDelayWhenActive", WireJSON::boolean(pushDelayWhenActive));
  json.set("autoApplyClaudeUpdates", WireJSON::boolean(autoApplyClaudeUpdates));
  json.set("subagentsFollowSessionMode", WireJSON::boolean(subagentsFollowSessionMode));
  json.set("allowRemoteSessions", WireJSON::boolean(allowRemoteSessions));
  json.set("handleSecureDesktop", WireJSON::boolean(handleSecureDesktop));
  if (onboarding) {
    WireJSON done = WireJSON::array();
    for (const std::string& step : onboarding->done) done.push(WireJSON::string(step));
    WireJSON record = WireJSON::object();
    record.set("done", std::move(done));
    record.set("version", WireJSON::integer(onboarding->version));
    json.set("onboarding", std::move(record));
  }
  return prettyStateJson(json);
}

NodeSettings NodeSettings::load(const std::filesystem::path& file, base::Clock::WallTime now,
                                const platform::LogLines& log) {
  StateLoad<NodeSettings> loaded = loadStateFile<NodeSettings>(file, now, &NodeSettings::decode);
  if (loaded.value) return *loaded.value;
  if (!loaded.setAside) return NodeSettings{};
  // What the owner had allowed is unknown: start with the abilities that reach this PC
  // from elsewhere switched off.
  log.error(std::string(kUnreadable) + file.string() + " (" + *loaded.setAside + ")");
  NodeSettings safe;
  safe.allowShells = false;
  safe.allowScreen = false;
  safe.allowRemotePower = false;
  return safe;
}

base::Result<void> NodeSettings::save(const std::filesystem::path& file) const {
  // A replace that got past the rename holds the new state: take it, even unflushed.
  return base::requireReplaced(platform::replaceStateFile(file, encoded(), platform::FileSecrecy::Shared));
}

base::Result<NodeSettings, NodeSettings::Failure> NodeSettings::applying(
    const wire::WireNodeSettingsChange& change, Requester requester,
    const std::function<bool(const std::string&)>& isExecutable) const {
  using Refusal = Failure;
  if (requester == Requester::OtherPC && !change.allowedFromOtherPC()) {
    return Refusal{std::string(wire::WireNodeSettingsChange::kOnlyOnThisPC)};
  }
  NodeSettings next = *this;
  if (change.model) {
    const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(*change.model);
    if (trimmed.empty()) {
      next.model.reset();
    } else {
      const std::optional<std::string> normal = core::ModelCatalog::normalized(trimmed);
      if (!normal) return Refusal{std::string(kUnknownModel) + std::string(trimmed)};
      if (*normal == core::ModelCatalog::kDefaultID) {
        next.model.reset();
      } else {
        next.model = *normal;
      }
    }
  }
  if (change.permissionMode) {
    if (change.permissionMode->empty()) {
      next.permissionMode.reset();
    } else if (!core::PermissionModes::fromRawValue(*change.permissionMode)) {
      return Refusal{std::string(kUnknownMode) + *change.permissionMode};
    } else {
      next.permissionMode = *change.permissionMode;
    }
  }
  if (change.effort) {
    const std::optional<core::EffortLevel> level = core::EffortLevels::fromRawValue(*change.effort);
    if (change.effort->empty() || level == core::EffortLevel::Auto) {
      next.effort.reset();
    } else if (!level) {
      return Refusal{std::string(kUnknownEffort) + *change.effort};
    } else {
      next.effort = *change.effort;
    }
  }
  if (change.claudePath) {
    const std::string trimmed(base::text::trimmingWhitespaceAndNewlines(*change.claudePath));
    if (trimmed.empty()) {
      next.claudePath.reset();
    } else if (!isExecutable(trimmed)) {
      return Refusal{std::string(kNotExecutable) + trimmed};
    } else {
      next.claudePath = trimmed;
    }
  }
  for (auto [wanted, field] :
       {std::pair{change.allowShells, &NodeSettings::allowShells},
        {change.allowScreen, &NodeSettings::allowScreen},
        {change.allowBypassPermissions, &NodeSettings::allowBypassPermissions},
        {change.pushNotifications, &NodeSettings::pushNotifications},
        {change.pushDelayWhenActive, &NodeSettings::pushDelayWhenActive},
        {change.autoApplyClaudeUpdates, &NodeSettings::autoApplyClaudeUpdates},
        {change.subagentsFollowSessionMode, &NodeSettings::subagentsFollowSessionMode},
        {change.allowRemoteSessions, &NodeSettings::allowRemoteSessions},
        {change.handleSecureDesktop, &NodeSettings::handleSecureDesktop}}) {
    if (wanted) next.*field = *wanted;
  }
  if (change.externalSessionHours) {
    const std::int64_t hours = *change.externalSessionHours;
    if (hours < 0 || hours > kMaxExternalHours) return Refusal{hoursOutOfRange()};
    if (hours == kDefaultExternalHours) {
      next.externalSessionHours.reset();
    } else {
      next.externalSessionHours = hours;
    }
  }
  return next;
}

core::SessionDefaults NodeSettings::sessionDefaults() const {
  core::SessionDefaults defaults;
  if (model && core::ModelCatalog::isValidID(*model)) defaults.model = *model;
  if (permissionMode) defaults.permissionMode = core::PermissionModes::fromRawValue(*permissionMode);
  if (effort) defaults.effort = core::EffortLevels::fromRawValue(*effort);
  defaults.allowBypassPermissions = allowBypassPermissions;
  return defaults;
}

wire::WireNodeSettings NodeSettings::wire(const WireFacts& facts) const {
  wire::WireNodeSettings out;
  out.model = model;
  out.permissionMode = permissionMode;
  out.effort = effort;
  out.claudePath = claudePath;
  out.allowShells = allowShells;
  out.allowScreen = allowScreen;
  out.allowBypassPermissions = allowBypassPermissions;
  out.resolvedClaudePath = facts.resolvedClaudePath;
  out.externalSessionHours =
      externalSessionHours ? std::clamp<std::int64_t>(*externalSessionHours, 0, kMaxExternalHours)
                           : kDefaultExternalHours;
  out.pushNotifications = pushNotifications;
  out.pushDelayWhenActive = pushDelayWhenActive;
  out.autoApplyClaudeUpdates = autoApplyClaudeUpdates;
  out.subagentsFollowSessionMode = subagentsFollowSessionMode;
  out.allowRemoteSessions = allowRemoteSessions;
  if (facts.secureDesktopAvailable) {
    out.handleSecureDesktop = handleSecureDesktop;
    if (handleSecureDesktop && facts.secureDesktopUpdate) out.secureDesktopUpdate = true;
  }
  if (facts.secureDesktopChanging) out.secureDesktopChanging = true;
  return out;
}

NodeSettings NodeSettings::withOnboardingDone(std::vector<std::string> done) const {
  NodeSettings next = *this;
  next.onboarding = OnboardingRecord{.version = 1, .done = std::move(done)};
  return next;
}

std::string wslResolvedClaudePath(std::string_view distribution, std::string_view path) {
  return "WSL · " + std::string(distribution) + " " + std::string(path);
}

namespace Onboarding {

std::vector<std::string> steps(std::string_view os) {
  std::vector<std::string> out;
  for (std::string_view step : kStepNames) {
    if (step == "access" && os != "macOS") continue;
    out.emplace_back(step);
  }
  return out;
}

std::vector<std::string> pending(std::string_view os, const std::vector<std::string>& done,
                                 bool hasAccount) {
  std::vector<std::string> out;
  for (const std::string& step : steps(os)) {
    const bool finished = step == "account" ? hasAccount : containsText(done, step);
    if (!finished) out.push_back(step);
  }
  return out;
}

wire::WireOnboarding record(const std::optional<OnboardingRecord>& stored, bool hasAccount) {
  const std::vector<std::string> none;
  return wire::WireOnboarding{.version = 1,
                              .pending = pending(kThisOS, stored ? stored->done : none,
                                                 hasAccount)};
}

std::vector<std::string> completing(const std::vector<std::string>& done,
                                    const std::vector<std::string>& sent) {
  std::vector<std::string> known = steps(kThisOS);
  known.erase(std::remove(known.begin(), known.end(), "account"), known.end());
  std::vector<std::string> out;
  for (const std::string& step : known) {
    if (containsText(done, step) || containsText(sent, step)) out.push_back(step);
  }
  for (const std::string& name : done) {
    if (!containsText(known, name)) out.push_back(name);
  }
  return out;
}

std::string logLine(const std::vector<std::string>& done) {
  if (done.empty()) return "처음 설정을 처음부터 다시 보여요";
  std::string line = "처음 설정에서 마친 단계: ";
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) line += ", ";
    line += done[i];
  }
  return line;
}

}  // namespace Onboarding

namespace PermissionModeNotice {

std::string_view title(core::PermissionMode mode) {
  using core::PermissionMode;
  switch (mode) {
    case PermissionMode::Manual:
      return "수동 승인";
    case PermissionMode::AcceptEdits:
      return "편집 자동 승인";
    case PermissionMode::Plan:
      return "계획 모드";
    case PermissionMode::Auto:
      return "자동 모드";
    case PermissionMode::BypassPermissions:
      return "권한 확인 건너뛰기";
    case PermissionMode::DontAsk:
      return "묻지 않기";
  }
  return "";
}

wire::WireText text(core::PermissionMode mode, bool allowed, bool launchedWithFlag) {
  if (mode == core::PermissionMode::BypassPermissions && !launchedWithFlag) {
    return wire::WireText(allowed ? wire::WireText::Code::BypassAllowed
                                  : wire::WireText::Code::BypassOff);
  }
  return wire::WireText::permissionModeUnavailable(
      std::string(core::PermissionModes::rawValue(mode)), std::string(title(mode)));
}

}  // namespace PermissionModeNotice

}  // namespace varnel::kit
