#include "node/core/power/power_checks.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "node/core/power/display_manager.h"
#include "node/core/power/magic_packet.h"
#include "platform/process/child_launch.h"

namespace varnel::core {
namespace {

using wire::WirePower;
namespace fs = std::filesystem;

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> currentUser() {
  if (const passwd* entry = ::getpwuid(::getuid())) return std::string(entry->pw_name);
  return std::nullopt;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string PowerChecks::wakeOnFrom(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto at = line.find("Wake-on:");
    // "Supports Wake-on:" lists what the adapter can do, not what is set.
    if (at == std::string::npos || line.find("Supports") != std::string::npos) continue;
    std::string value = line.substr(at + 8);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    return value;
  }
  return {};
}

PowerChecks::Facts PowerChecks::read(const Sources& sources) {
  Facts facts;
  fs::path net = sources.root / "sys/class/net";
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(net, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path folder = net / name;
    if (firstLine(folder / "type") != "1") continue;
    if (!fs::exists(folder / "device", error)) continue;  // virtual
    if (fs::exists(folder / "wireless", error) || fs::exists(folder / "phy80211", error)) continue;
    Adapter adapter{.name = name,
                    .mac = firstLine(folder / "address"),
                    .wakeup = firstLine(folder / "device/power/wakeup"),
                    .up = firstLine(folder / "operstate") == "up"};
    if (::geteuid() == 0 && sources.spawner != nullptr) {
      auto child = sources.spawner->launch({.program = sources.ethtool,
                                            .arguments = {name},
                                            .output = platform::StreamMode::Pipe});
      if (child.isOk()) {
        auto reading = child.value().takeOutput();
        auto done = platform::ChildLaunch::finish(
            child.value(), {.reading = std::move(reading), .timeout = std::chrono::seconds(10)});
        if (done.isOk() && done.value().status() == 0) adapter.wakeOn = wakeOnFrom(done.value().output);
      }
    }
    facts.adapters.push_back(adapter);
  }
  auto user = sources.user ? sources.user : currentUser();
  if (user && !user->empty())
    facts.account = WindowsAccount{WindowsAccount::Kind::Local, *user, hostName()};
  if (auto manager = DisplayManager::find(sources.root)) {
    facts.displayManager = std::string(manager->name());
    facts.autoLoginUser = manager->autoLoginUser(sources.root);
  }
  return facts;
}

WirePower::Check PowerChecks::wired(const std::vector<wire::WireLAN>& lan) {
  if (std::any_of(lan.begin(), lan.end(), [](const auto& l) { return l.wired; }))
    return {.id = std::string(WirePower::Check::wired), .ok = true};
  return {.id = std::string(WirePower::Check::wired),
          .ok = false,
          .note = lan.empty() ? "LAN에 이어져 있지 않아요" : "무선으로만 이어져 있어요"};
}

PowerReadiness PowerChecks::judge(const Facts& facts, const std::vector<wire::WireLAN>& lan) {
  PowerReadiness readiness;
  // Wake-on-LAN on the wired adapter.
  WirePower::Check wol{.id = std::string(WirePower::Check::wolNIC)};
  bool wolFixable = false;
  if (facts.adapters.empty()) {
    wol.ok = false;
    wol.note = "유선 랜카드가 없어요";
  } else {
    const Adapter* chosen = nullptr;
    for (const auto& adapter : facts.adapters) {
      auto mac = MagicPacket::parseMAC(adapter.mac);
      for (const auto& record : lan)
        if (record.wired && mac && MagicPacket::parseMAC(record.mac) == mac) chosen = &adapter;
      if (chosen) break;
    }
    if (!chosen)
      for (const auto& adapter : facts.adapters)
        if (adapter.up) {
          chosen = &adapter;
          break;
        }
    if (!chosen) chosen = &facts.adapters.front();
    const std::string& label = chosen->name;
    if (chosen->wakeup == "disabled") {
      wol.ok = false;
      wol.note = label + " · 이 장치로 컴퓨터의 대기 모드 해제가 꺼져 있어요";
      wolFixable = true;
    } else if (chosen->wakeOn.empty()) {
      wol.note = label;  // unknown without admin rights
      wolFixable = true;
    } else if (chosen->wakeOn.find('g') != std::string::npos) {
      wol.ok = true;
      wol.note = label;
    } else {
      wol.ok = false;
      wol.note = label + " · 매직 패킷으로 깨우기가 꺼져 있어요";
      wolFixable = true;
    }
  }
  readiness.checks.push_back(wol);

  if (facts.account) {
    AutoLoginStatus status{.on = facts.autoLoginUser &&
                                 lowerCased(*facts.autoLoginUser) == lowerCased(facts.account->user),
                           .account = *facts.account};
    if (!facts.displayManager)
      status.blocked = "이 PC에서 자동 로그인을 켤 로그인 화면(gdm3, lightdm, sddm)을 찾지 못했어요.";
    readiness.checks.push_back({.id = std::string(WirePower::Check::autoLogin),
                                .ok = status.on,
                                .note = status.on ? std::optional(status.account.user) : std::nullopt});
    readiness.autoLogin = status;
  } else {
    readiness.checks.push_back(
        {.id = std::string(WirePower::Check::autoLogin), .ok = facts.autoLoginUser.has_value()});
  }
  readiness.checks.push_back(wired(lan));
  if (wolFixable) readiness.fixable.push_back(std::string(WirePower::Check::wolNIC));
  return readiness;
}

std::string PowerChecks::describe(const PowerReadiness& readiness) {
  std::string text = "준비 점검:";
  for (const auto& check : readiness.checks) {
    text += "\n  ";
    text += !check.ok ? "?" : *check.ok ? "\u2713" : "\u2715";
    text += " " + check.id;
    if (check.note) text += " · " + *check.note;
  }
  text += "\n자동으로 고칠 것: ";
  if (readiness.fixable.empty()) text += "없음";
  for (std::size_t i = 0; i < readiness.fixable.size(); ++i)
    text += (i ? ", " : "") + readiness.fixable[i];
  if (const auto& status = readiness.autoLogin) {
    text += "\n자동 로그인: " + std::string(status->on ? "켜짐" : "꺼짐") + " · " +
            std::string(rawKind(status->account.kind)) + " " + status->account.user + " (" +
            status->account.domain + ")";
    if (status->blocked) text += "\n  켤 수 없음: " + *status->blocked;
  }
  return text;
}

std::string PowerChecks::describe(const PowerSetupReport& report) {
  using Outcome = WirePower::SetupResult::Outcome;
  using State = WirePower::SetupResult::Step::State;
  const auto& result = report.result;
  std::string outcome = result.outcome == Outcome::Done       ? "done"
                        : result.outcome == Outcome::Partial  ? "partial"
                        : result.outcome == Outcome::Canceled ? "canceled"
                                                              : "failed";
  std::string text = "확인만 (아무것도 바꾸지 않았어요): " + outcome;
  if (result.message) text += " · " + *result.message;
  for (const auto& step : result.steps) {
    text += "\n  " + step.id + ": " +
            (step.state == State::Changed     ? "changed"
             : step.state == State::Unchanged ? "이미 돼 있음"
                                              : "failed");
    if (step.note) text += " · " + *step.note;
  }
  for (const auto& item : report.planned) text += "\n  바꿀 것 " + item.id + ": " + item.detail;
  return text;
}

}  // namespace varnel::core
