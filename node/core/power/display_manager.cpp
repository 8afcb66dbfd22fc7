#include "node/core/power/display_manager.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace varnel::core {
namespace {

std::string trimmedINI(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> sectionOf(const std::string& line) {
  std::string t = trimmedINI(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// The key of a "key=value" line that is not a comment.
std::optional<std::string> keyOf(const std::string& line) {
  std::string t = trimmedINI(line);
  if (t.empty() || t[0] == '#' || t[0] == ';') return std::nullopt;
  auto equals = t.find('=');
  if (equals == std::string::npos) return std::nullopt;
  return trimmedINI(std::string_view(t).substr(0, equals));
}

std::string readConfigText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const char* sectionFor(DisplayManager::Kind kind) {
  switch (kind) {
    case DisplayManager::Kind::Gdm3: return "daemon";
    case DisplayManager::Kind::LightDM: return "Seat:*";
    case DisplayManager::Kind::Sddm: return "Autologin";
  }
  return "daemon";
}

// A section the login screen still reads as the same settings under an older name: lightdm
// takes `[SeatDefaults]` for `[Seat:*]`, so an auto-login left there outlives an edit of the
// current section and must go with it.
std::optional<std::string_view> legacySectionFor(DisplayManager::Kind kind) {
  if (kind == DisplayManager::Kind::LightDM) return "SeatDefaults";
  return std::nullopt;
}

// The settings that express `user` (or off) for each login screen; an empty value for
// a key means the line is removed.
std::vector<std::pair<std::string, std::string>> settingsFor(
    DisplayManager::Kind kind, const std::optional<std::string>& user) {
  switch (kind) {
    case DisplayManager::Kind::Gdm3:
      if (user) return {{"AutomaticLoginEnable", "true"}, {"AutomaticLogin", *user}};
      return {{"AutomaticLoginEnable", "false"}, {"AutomaticLogin", ""}};
    case DisplayManager::Kind::LightDM:
      return {{"autologin-user", user.value_or("")}};
    case DisplayManager::Kind::Sddm:
      return {{"User", user.value_or("")}};
  }
  return {};
}

}  // namespace

std::string_view DisplayManager::name() const {
  switch (kind) {
    case Kind::Gdm3: return "gdm3";
    case Kind::LightDM: return "lightdm";
    case Kind::Sddm: return "sddm";
  }
  return "gdm3";
}

std::filesystem::path DisplayManager::configFile() const {
  switch (kind) {
    case Kind::Gdm3: return "etc/gdm3/daemon.conf";
    case Kind::LightDM: return "etc/lightdm/lightdm.conf";
    case Kind::Sddm: return "etc/sddm.conf";
  }
  return "etc/gdm3/daemon.conf";
}

std::optional<DisplayManager> DisplayManager::find(const std::filesystem::path& root) {
  std::string chosen = trimmedINI(readConfigText(root / "etc/X11/default-display-manager"));
  while (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
  auto base = std::filesystem::path(chosen).filename().string();
  if (base == "gdm3" || base == "gdm") return DisplayManager{Kind::Gdm3};
  if (base == "lightdm") return DisplayManager{Kind::LightDM};
  if (base == "sddm") return DisplayManager{Kind::Sddm};
  std::error_code error;
  if (std::filesystem::is_directory(root / "etc/gdm3", error)) return DisplayManager{Kind::Gdm3};
  if (std::filesystem::is_directory(root / "etc/lightdm", error))
    return DisplayManager{Kind::LightDM};
  if (std::filesystem::exists(root / "etc/sddm.conf", error) ||
      std::filesystem::is_directory(root / "etc/sddm.conf.d", error))
    return DisplayManager{Kind::Sddm};
  return std::nullopt;
}

std::optional<std::string> DisplayManager::value(std::string_view text, std::string_view section,
                                                 std::string_view key) {
  std::optional<std::string> found;
  std::string current;
  for (const auto& line : linesOf(text)) {
    if (auto name = sectionOf(line)) {
      current = *name;
      continue;
    }
    if (current != section) continue;
    if (auto k = keyOf(line); k && *k == key) {
      std::string t = trimmedINI(line);
      found = trimmedINI(std::string_view(t).substr(t.find('=') + 1));
    }
  }
  return found;
}

std::optional<std::string> DisplayManager::autoLoginUser(const std::filesystem::path& root) const {
  std::string text = readConfigText(root / configFile());
  const char* section = sectionFor(kind);
  std::optional<std::string> user;
  switch (kind) {
    case Kind::Gdm3: {
      auto enabled = value(text, section, "AutomaticLoginEnable");
      if (!enabled || (*enabled != "true" && *enabled != "True" && *enabled != "1")) return std::nullopt;
      user = value(text, section, "AutomaticLogin");
      break;
    }
    case Kind::LightDM:
      user = value(text, section, "autologin-user");
      if (!user) user = value(text, "SeatDefaults", "autologin-user");
      break;
    case Kind::Sddm:
      user = value(text, section, "User");
      break;
  }
  if (user && user->empty()) return std::nullopt;
  return user;
}

std::string DisplayManager::withAutoLogin(Kind kind, std::string_view text,
                                          const std::optional<std::string>& user) {
  const std::string section = sectionFor(kind);
  const std::optional<std::string_view> legacy = legacySectionFor(kind);
  auto settings = settingsFor(kind, user);
  std::vector<std::string> lines = linesOf(text);
  std::vector<std::string> out;
  std::vector<bool> written(settings.size(), false);
  bool inSection = false, sawSection = false, inLegacy = false;

  auto flushMissing = [&] {
    for (std::size_t i = 0; i < settings.size(); ++i) {
      if (!written[i] && !settings[i].second.empty())
        out.push_back(settings[i].first + "=" + settings[i].second);
      written[i] = true;
    }
  };
  for (const auto& line : lines) {
    if (auto name = sectionOf(line)) {
      if (inSection) flushMissing();
      inSection = *name == section;
      inLegacy = legacy && *name == *legacy;
      sawSection |= inSection;
      out.push_back(line);
      continue;
    }
    if (inLegacy) {
      auto key = keyOf(line);
      auto isSetting = [&](const auto& setting) { return key && setting.first == *key; };
      if (std::any_of(settings.begin(), settings.end(), isSetting)) continue;
    }
    if (inSection) {
      if (auto key = keyOf(line)) {
        bool replaced = false;
        for (std::size_t i = 0; i < settings.size(); ++i) {
          if (settings[i].first != *key) continue;
          if (!written[i] && !settings[i].second.empty())
            out.push_back(settings[i].first + "=" + settings[i].second);
          written[i] = true;
          replaced = true;
        }
        if (replaced) continue;
      }
    }
    out.push_back(line);
  }
  if (inSection) flushMissing();
  if (!sawSection) {
    bool anyValue = false;
    for (const auto& [key, value] : settings) anyValue |= !value.empty();
    if (anyValue) {
      if (!out.empty() && !trimmedINI(out.back()).empty()) out.push_back("");
      out.push_back("[" + section + "]");
      flushMissing();
    }
  }
  std::string result;
  for (const auto& line : out) result += line + "\n";
  return result;
}

}  // namespace varnel::core
