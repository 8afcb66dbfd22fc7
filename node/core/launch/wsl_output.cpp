#include "node/core/launch/wsl_output.h"

#include <charconv>

#include "base/text/character_properties.h"
#include "base/text/lines.h"
#include "base/text/utf16.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/launch/wsl_path.h"

namespace varnel::core {

namespace {

bool wslBlankOrBom(char32_t c) { return base::text::isInlineWhitespace(c) || c == 0xFEFF; }

bool wslBlankNewlineOrBom(char32_t c) {
  return base::text::isWhitespace(c) || base::text::isNewline(c) || c == 0xFEFF;
}

std::vector<std::string_view> wslLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : base::text::nonEmptyLines(text)) out.push_back(line);
  return out;
}

std::vector<std::string_view> wslSplitOn(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::vector<std::string_view> wslWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t begin = at;
    while (begin < text.size()) {
      const auto scalar = base::text::decodeScalar(text, begin);
      if (!base::text::isWhitespace(scalar.value) && !base::text::isNewline(scalar.value)) break;
      begin += scalar.length;
    }
    std::size_t end = begin;
    while (end < text.size()) {
      const auto scalar = base::text::decodeScalar(text, end);
      if (base::text::isWhitespace(scalar.value) || base::text::isNewline(scalar.value)) break;
      end += scalar.length;
    }
    if (end > begin) words.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

}  // namespace

namespace WSLOutput {

std::string text(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.find('\0') != std::string_view::npos) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      units.push_back(char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8)));
    std::string decoded = base::text::fromUtf16Lossy(units);
    std::erase(decoded, '\0');
    return decoded;
  }
  return base::text::decodeUtf8Lossy(bytes);
}

std::vector<std::string> distros(std::string_view bytes) {
  const std::string decoded = text(bytes);
  std::vector<std::string> out;
  for (std::string_view line : wslLines(decoded)) {
    const std::string_view name = base::text::trimming(line, wslBlankNewlineOrBom);
    if (WSLPath::isDistroName(name)) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> defaultDistro(std::string_view bytes) {
  const std::string decoded = text(bytes);
  for (std::string_view line : wslLines(decoded)) {
    const std::string_view trimmed = base::text::trimming(line, wslBlankOrBom);
    if (!trimmed.starts_with("*")) continue;
    const auto words = wslWords(trimmed.substr(1));
    if (words.empty() || !WSLPath::isDistroName(words.front())) return std::nullopt;
    return std::string(words.front());
  }
  return std::nullopt;
}

std::optional<WSLDistroInfo> info(std::string_view name, std::string_view bytes,
                                  const std::optional<std::string>& claudeHome) {
  const std::string decoded = text(bytes);
  std::vector<std::string_view> lines;
  for (std::string_view line : wslLines(decoded))
    lines.push_back(base::text::trimmingWhitespace(line));
  if (lines.empty()) return std::nullopt;
  const std::size_t colon = lines[0].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  WSLDistroInfo info;
  info.name = std::string(name);
  info.home = std::string(lines[0].substr(0, colon));
  if (!info.home.starts_with("/")) return std::nullopt;
  if (std::string_view shell = lines[0].substr(colon + 1); !shell.empty())
    info.shell = std::string(shell);
  info.automount = "/mnt/";
  if (lines.size() > 1 && lines[1].starts_with("/")) {
    std::string mount(lines[1]);
    if (mount.ends_with("/")) mount.pop_back();
    std::string lowered = mount;
    for (char& c : lowered) c = char(std::tolower(std::uint8_t(c)));
    if (lowered.ends_with("/c")) info.automount = mount.substr(0, mount.size() - 1);
  }
  if (claudeHome && claudeHome->starts_with("/")) {
    info.claudeHome = *claudeHome;
  } else {
    info.claudeHome = info.home == "/" ? "/.claude" : info.home + "/.claude";
  }
  return info;
}

std::optional<WSLClaude> claude(std::string_view distro, std::string_view bytes) {
  const std::string decoded = text(bytes);
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<ClaudeAuthStatus> auth;
  for (std::string_view line : wslLines(decoded)) {
    if (line.starts_with("@@claude ")) {
      path = std::string(base::text::trimmingWhitespace(line.substr(9)));
    } else if (line.starts_with("@@version ")) {
      std::string rest(base::text::trimmingWhitespace(line.substr(10)));
      version = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
    } else if (line.starts_with("@@auth ")) {
      auth = ClaudeAuthStatus::parse(line.substr(7));
    }
  }
  if (!path || !path->starts_with("/")) return std::nullopt;
  return WSLClaude{std::string(distro), *path, version, auth};
}

std::set<std::int32_t> pids(std::string_view bytes) {
  const std::string decoded = text(bytes);
  std::set<std::int32_t> out;
  for (std::string_view word : wslWords(decoded)) {
    std::int32_t value = 0;
    std::string_view digits = word;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) out.insert(value);
  }
  return out;
}

std::optional<ClaudeProcessFacts> facts(std::string_view bytes) {
  const std::string decoded = text(bytes);
  const auto parts = wslSplitOn(decoded, "\n@@\n");
  if (parts.size() < 3) return std::nullopt;
  ClaudeProcessFacts facts;
  for (std::string_view argument : wslSplitOn(parts[0], "\n"))
    if (!argument.empty()) facts.arguments.emplace_back(argument);
  if (facts.arguments.empty()) return std::nullopt;
  const std::string_view cwd = base::text::trimmingWhitespaceAndNewlines(parts[1]);
  if (!cwd.empty()) facts.cwd = std::string(cwd);
  const std::string start(base::text::trimmingWhitespaceAndNewlines(parts[2]));
  double seconds = 0;
  const auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), seconds);
  if (!start.empty() && error == std::errc() && end == start.data() + start.size())
    facts.startedAt = seconds;
  return facts;
}

}  // namespace WSLOutput

namespace WSLScripts {

std::string_view info() {
  return R"x(getent passwd "$(id -un)" | cut -d: -f6,7; wslpath -a -u 'C:\' 2>/dev/null || echo /mnt/c/)x";
}

std::string find(std::string_view candidates) {
  std::string script = "c=''\n";
  script += "for p in ";
  script += candidates;
  script +=
      R"x(; do case "$p" in /*) if [ -x "$p" ]; then c=$p; break; fi ;; esac; done)x"
      "\n";
  script += R"x([ -n "$c" ] || exit 3)x" "\n";
  script += R"x(printf '\n@@claude %s\n' "$c")x" "\n";
  script += R"x(printf '@@version %s\n' "$(timeout 20 "$c" --version 2>/dev/null | head -n 1)")x" "\n";
  script += R"x(printf '@@auth %s\n' "$(timeout 20 "$c" auth status --json 2>/dev/null | tr -d '\r\n')")x";
  return script;
}

std::string_view alive() { return R"x(ps -o pid= -p "$0" 2>/dev/null; true)x"; }

std::string_view isAlive() { return R"x(kill -0 "$0" 2>/dev/null)x"; }

// The start tick is field 22 of /proc/<pid>/stat; the command name (field 2) may hold
// spaces and parentheses, so everything up to the last ") " is cut first.
std::string_view startTicks() {
  return R"x(sed 's/.*) //' "/proc/$0/stat" | cut -d' ' -f20)x";
}

std::string_view sendIfSame() {
  return R"x(start=$(sed 's/.*) //' "/proc/$0/stat" 2>/dev/null | cut -d' ' -f20)
[ -n "$start" ] && [ "$start" = "$2" ] || exit 2
kill -s "$1" "$0")x";
}

std::string_view facts() {
  return R"x([ -r "/proc/$0/cmdline" ] || exit 1
tr '\0' '\n' < "/proc/$0/cmdline"; printf '\n@@\n'
readlink "/proc/$0/cwd"; printf '@@\n'
start=$(sed 's/.*) //' "/proc/$0/stat" | cut -d' ' -f20)
boot=$(awk '/^btime /{print $2}' /proc/stat)
awk -v s="$start" -v b="$boot" -v h="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f\n", b + s / h}')x";
}

}  // namespace WSLScripts

}  // namespace varnel::core
