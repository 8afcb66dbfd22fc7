#include "node/core/launch/wsl_path.h"

#include <algorithm>
#include <vector>

#include "base/text/case_mapping.h"
#include "base/text/pieces.h"

namespace varnel::core {
namespace {

std::string slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string WSLPath::clean(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view piece : base::text::nonEmptyPieces(path, '/')) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string out;
  for (std::string_view piece : kept) {
    out += '/';
    out += piece;
  }
  return out.empty() ? std::string("/") : out;
}

bool WSLPath::isDistroName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

std::optional<WSLPath> WSLPath::make(std::string_view distro, std::string_view linuxPath) {
  if (!isDistroName(distro) || linuxPath.empty() || linuxPath.front() != '/') return std::nullopt;
  return WSLPath{std::string(distro), clean(linuxPath)};
}

std::optional<WSLPath> WSLPath::fromWindowsPath(std::string_view windowsPath) {
  const std::string text = slashed(windowsPath);
  if (text.size() < 2 || text[0] != '/' || text[1] != '/') return std::nullopt;
  const std::vector<std::string_view> pieces =
      base::text::nonEmptyPieces(std::string_view(text).substr(2), '/');
  if (pieces.size() < 2) return std::nullopt;
  const std::string host = base::text::asciiLowercased(pieces[0]);
  if (host != kHost && host != "wsl$") return std::nullopt;
  std::string linuxText;
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    linuxText += '/';
    linuxText += pieces[i];
  }
  if (linuxText.empty()) linuxText = "/";
  return make(pieces[1], linuxText);
}

bool WSLPath::isWSL(std::string_view windowsPath) {
  return fromWindowsPath(windowsPath).has_value();
}

std::string WSLPath::windowsPath() const {
  std::string out = "//";
  out += kHost;
  out += '/';
  out += distro;
  if (linuxPath != "/") out += linuxPath;
  return out;
}

std::optional<std::string> WSLPath::linuxPathOfWindowsPath(std::string_view windowsPath,
                                                           std::string_view automount) {
  if (auto network = fromWindowsPath(windowsPath)) return network->linuxPath;
  const std::string text = slashed(windowsPath);
  if (text.size() < 2 || !isAsciiLetter(text[0]) || text[1] != ':') return std::nullopt;
  if (text.size() > 2 && text[2] != '/') return std::nullopt;
  std::string root(automount);
  if (root.empty() || root.back() != '/') root += '/';
  std::string joined = root;
  joined += lowered(text[0]);
  if (text.size() > 3) {
    joined += '/';
    joined += text.substr(3);
  }
  return clean(joined);
}

std::optional<std::string> WSLPath::windowsPathOfLinuxPath(std::string_view linuxPath,
                                                           std::string_view automount) {
  const std::string root = clean(automount);
  const std::string path = clean(linuxPath);
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  if (first.size() != 1 || !isAsciiLetter(first[0])) return std::nullopt;
  std::string out;
  out += static_cast<char>(first[0] >= 'a' ? first[0] - 'a' + 'A' : first[0]);
  out += ":/";
  if (slash != std::string_view::npos) {
    std::string_view second = rest.substr(slash + 1);
    while (!second.empty() && second.front() == '/') second.remove_prefix(1);
    out += second;
  }
  return out;
}

}  // namespace varnel::core
