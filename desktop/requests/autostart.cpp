/*
 * Keeps the desktop entry that starts the program at login, and the marker that says the first-run
 * default was already applied. A page request goes from autostartWishOf to applyAutostartWish, and
 * start-up goes through applyAutostartDefault; both write through writeAutostartEntry and set the
 * marker in the settings file. For the page, readAutostartEntry, autostartStateOf and
 * autostartPushScript turn the file into a script. The two files on disk are the only state, read
 * anew on each call.
 */
#include "desktop/requests/autostart.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "desktop/nav/url.h"
#include "platform/autostart.h"

namespace varnel::desktop {
namespace {

constexpr std::string_view kSettingsFile = "app-settings.json";

// Escapes the characters that would break a value's single line, and the backslash itself, so that
// unescapeEntryString gives the same text back.
std::string escapeEntryString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescapeEntryString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the end makes the value invalid; readAutostartEntry then treats the
    // entry as not ours.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // An unknown escape keeps its backslash, so the Exec parser still sees it.
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// equivalent compares the files themselves, through links, but fails when they can't be examined.
// Then the normalized texts decide: "/opt/x/../a" equals "/opt/a".
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

std::string entryTrimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  // A "\r" is cut at the end too, so a file with CRLF line ends reads the same.
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string autostartStateJson(const AutostartState& state) {
  base::WireJSON value = base::WireJSON::object();
  value.set("enabled", base::WireJSON::boolean(state.enabled));
  value.set("changeable", base::WireJSON::boolean(state.changeable));
  if (state.blockedBy) value.set("blockedBy", base::WireJSON::string(*state.blockedBy));
  value.set("kind", base::WireJSON::string(state.kind));
  // Keys keep the order of the set calls above.
  auto written = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten});
  return written.isError() ? "{}" : written.value();
}

// Object.assign keeps what else is on varnelNative, and the event comes after the assignment so
// that its listeners read the new state.
std::string autostartPushScript(const AutostartState& state) {
  return "window.varnelNative = Object.assign(window.varnelNative || {}, { autostartState: " +
         autostartStateJson(state) + " }); window.dispatchEvent(new Event('varnel-autostart'))";
}

std::filesystem::path autostartEntryPath(const EnvironmentMap& environment) {
  auto config = environment.find("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as if it were not set.
  if (config != environment.end() && !config->second.empty() && config->second[0] == '/') {
    base = config->second;
  } else {
    auto home = environment.find("HOME");
    base = std::filesystem::path(home != environment.end() ? home->second : "") / ".config";
  }
  return base / "autostart" / kAutostartEntryName;
}

// Two layers of quoting: execLine builds the command line, then its backslashes are escaped for
// the entry format. readAutostartEntry undoes them in the reverse order.
std::string autostartEntryText(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnel Code\n"
         "Comment=Varnel Code를 로그인할 때 창 없이 켜요\n"
         "Exec=" +
         escapeEntryString(platform::Autostart::execLine({program.string(), "--background"})) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartEntry readAutostartEntry(const std::filesystem::path& entry,
                                  const std::filesystem::path& program) {
  std::ifstream in(entry);
  AutostartEntry out;
  if (!in) return out;
  out.exists = true;
  std::string line;
  bool mainGroup = false;
  bool sawExec = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Keys count only inside this group; those of an action group or before the first header are
      // skipped.
      mainGroup = entryTrimmed(line) == "[Desktop Entry]";
      continue;
    }
    // The first "=" splits the line, so a value may contain more of them.
    const auto equals = line.find('=');
    if (!mainGroup || equals == std::string::npos) continue;
    const std::string key = entryTrimmed(std::string_view(line).substr(0, equals));
    const std::string value = entryTrimmed(std::string_view(line).substr(equals + 1));
    // Only the first Exec decides, even when it can't be parsed.
    if (key == "Exec" && !sawExec) {
      sawExec = true;
      auto unescaped = unescapeEntryString(value);
      auto command = unescaped ? platform::Autostart::parseExec(*unescaped) : std::nullopt;
      out.ours = command && !command->empty() && samePath(command->front(), program);
    } else if (key == "Hidden" && value == "true") {
      out.disabled = true;
    } else if (key == "X-GNOME-Autostart-enabled" && value == "false") {
      out.disabled = true;
    }
  }
  return out;
}

AutostartState autostartStateOf(const AutostartEntry& entry) {
  AutostartState state;
  state.enabled = entry.exists && entry.ours && !entry.disabled;
  // blockedBy is set only for our own entry; another program's entry just reads as not enabled.
  if (entry.exists && entry.ours && entry.disabled) state.blockedBy = "user";
  return state;
}

base::Result<void, std::string> writeAutostartEntry(const std::filesystem::path& entry,
                                                    const std::filesystem::path& program) {
  std::error_code ignored;
  std::filesystem::create_directories(entry.parent_path(), ignored);
  auto replaced = base::replaceFile(entry, autostartEntryText(program), base::FileAccess::Shared);
  // Only an error that left the old file in place is reported. At any other stage the new entry is
  // already there, so the write counts as done.
  if (replaced.isError() && replaced.error().stage == base::ReplaceStage::NotReplaced)
    return replaced.error().text();
  return {};
}

// The result is dropped: with no entry there, the start at login is off anyway.
void removeAutostartEntry(const std::filesystem::path& entry) { ::unlink(entry.c_str()); }

AutostartWish autostartWishOf(std::string_view query) {
  for (auto& [key, value] : queryPairs(query))
    if (key == "on") return value == "1" ? AutostartWish::On : AutostartWish::Off;
  return AutostartWish::None;
}

std::optional<std::string> applyAutostartWish(AutostartWish wish,
                                              const std::filesystem::path& entry,
                                              const std::filesystem::path& program,
                                              const std::filesystem::path& dataDir) {
  if (wish == AutostartWish::None) return std::nullopt;
  std::string line;
  if (wish == AutostartWish::On) {
    auto written = writeAutostartEntry(entry, program);
    line = written.isError() ? "로그인할 때 Varnel Code 실행을 바꾸지 못했어요: " + written.error()
                             : "로그인할 때 Varnel Code 실행: 켬";
  } else {
    removeAutostartEntry(entry);
    line = "로그인할 때 Varnel Code 실행: 끔";
  }
  // Marked even when the write failed: the user has made a choice, and the next start must not
  // apply the first-run default over it.
  markAutostartDefaulted(dataDir);
  return line;
}

std::optional<std::string> applyAutostartDefault(const std::filesystem::path& entry,
                                                 const std::filesystem::path& program,
                                                 const std::filesystem::path& dataDir) {
  auto settings = readAppSettings(dataDir);
  const base::WireJSON* marker = settings ? (*settings)["autostartDefaulted"] : nullptr;
  // A missing file, a missing key or false all count as the first run.
  if (marker && marker->boolValue() == true) {
    const AutostartEntry found = readAutostartEntry(entry, program);
    // Off (no entry) or disabled by the user: the user's choice stands.
    if (!found.exists || found.ours || found.disabled) return std::nullopt;
    // A failed repair gives no log line and is tried again at the next start.
    if (writeAutostartEntry(entry, program).isError()) return std::nullopt;
    return "로그인 실행의 Varnel Code를 이 설치 폴더로 고쳤어요";
  }
  auto written = writeAutostartEntry(entry, program);
  std::string line =
      written.isError()
          ? "로그인 실행에 Varnel Code를 적지 못했어요: " + written.error()
          : "로그인할 때 Varnel Code를 켜도록 해 뒀어요 (처음 한 번, 설정에서 끌 수 있어요)";
  // Also marked after a failed write, so the default is tried once and not at each start.
  markAutostartDefaulted(dataDir);
  return line;
}

std::optional<base::WireJSON> readAppSettings(const std::filesystem::path& dataDir) {
  std::ifstream in(dataDir / kSettingsFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::WireJSON::parse(text.str());
  if (parsed.isError()) return std::nullopt;
  return std::move(parsed.value());
}

void markAutostartDefaulted(const std::filesystem::path& dataDir) {
  // A missing file and one that isn't JSON both start from an empty object, so unreadable content
  // is replaced.
  base::WireJSON value = readAppSettings(dataDir).value_or(base::WireJSON::object());
  if (value.isObject()) value.set("autostartDefaulted", base::WireJSON::boolean(true));
  std::error_code ignored;
  std::filesystem::create_directories(dataDir, ignored);
  auto written = base::writeJson(value);
  if (written.isError()) return;
  // If this write fails the marker is not stored, and the next start may count as a first run
  // again.
  [[maybe_unused]] auto replaced =
      base::replaceFile(dataDir / kSettingsFile, written.value(), base::FileAccess::Private);
}

}  // namespace varnel::desktop
