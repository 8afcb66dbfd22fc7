#include "node/core/fileaccess/path_canon.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/core/launch/wsl_path.h"

namespace varnel::core::PathCanon {

namespace {

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// A Linux path: one leading "/" (two would be a UNC share).
bool isLinuxAbsolute(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

// The kernel reads any run of leading slashes as the root: "//home/me" opens "/home/me".
std::string_view withOneLeadingSlash(std::string_view path) {
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
  return path;
}

std::string withoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string lexicalForm(std::string_view path) {
  return withoutTrailingSlash(std::filesystem::path(std::string(path)).lexically_normal().string());
}

// weakly_canonical resolves links only up to the first missing component and takes the rest
// as text, so "missing/../link" comes back as "link", unresolved. Each pass resolves what the
// last one left; with no ".." left the second pass already gives the form back unchanged.
base::Result<std::string> resolvedLinuxForm(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::Error::fromErrno("realpath", EINVAL);
  std::string form(path);
  for (int pass = 0; pass < 8; ++pass) {
    std::error_code error;
    const auto found = std::filesystem::weakly_canonical(std::filesystem::path(form), error);
    if (error) return base::Error::fromErrno("realpath", error.value());
    std::string next = withoutTrailingSlash(found.lexically_normal().string());
    if (next == form) return next;
    form = std::move(next);
  }
  return base::Error::fromErrno("realpath", ELOOP);
}

std::optional<std::string> pureForm(std::string_view path) {
  if (auto drive = driveRoot(path)) return *drive;
  if (auto share = unc(path)) return *share;
  return std::nullopt;
}

}  // namespace

std::string canonical(std::string_view path) {
  if (auto pure = pureForm(path)) return *pure;
  auto form = resolvedLinuxForm(path);
  return form.isOk() ? form.releaseValue() : lexicalForm(path);
}

base::Result<std::string> resolved(std::string_view path) {
  // What a path reaches is what this system opens: a path with a leading "/" is never a
  // share here, however many slashes lead.
  if (path.starts_with('/')) return resolvedLinuxForm(withOneLeadingSlash(path));
  if (auto pure = pureForm(path)) return *pure;
  return resolvedLinuxForm(path);
}

std::string displayed(std::string_view path) {
  if (auto pure = pureForm(path)) return *pure;
  return lexicalForm(path);
}

std::optional<std::string> driveRoot(std::string_view path) {
  if (path.size() != 2 && path.size() != 3) return std::nullopt;
  if (!isDriveLetter(path[0]) || path[1] != ':') return std::nullopt;
  if (path.size() == 3 && !isPathSeparator(path[2])) return std::nullopt;
  const char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
  return std::string(1, letter) + ":/";
}

std::optional<std::string> unc(std::string_view path) {
  if (auto wsl = WSLPath::fromWindowsPath(path)) return wsl->windowsPath();
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (!text.starts_with("//") || text.starts_with("//?/") || text.starts_with("//./")) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  std::string_view rest = std::string_view(text).substr(2);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.size() >= 3) kept.pop_back();  // never above the share
      continue;
    }
    kept.push_back(part);
  }
  if (kept.size() < 2) return std::nullopt;
  std::string form = "/";
  for (std::string_view part : kept) {
    form += '/';
    form += part;
  }
  return form;
}

bool isAbsolute(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.starts_with('/')) return true;
  if (unc(path)) return true;
  return path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isPathSeparator(path[2]);
}

std::string expand(std::string_view path, std::string_view home) {
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(path);
  if (trimmed == "~") return std::string(home);
  if (trimmed.starts_with("~/")) return joinRelative(home, trimmed.substr(2));
  if (isAbsolute(trimmed)) return std::string(trimmed);
  if (trimmed.starts_with("./")) trimmed.remove_prefix(2);
  return joinRelative(home, trimmed);
}

std::string joinRelative(std::string_view folder, std::string_view relative) {
  while (folder.size() >= 2 && isPathSeparator(folder.back())) folder.remove_suffix(1);
  if (relative.empty()) return std::string(folder);
  std::string joined(folder);
  if (joined != "/") joined += '/';
  joined += relative;
  return joined;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::optional<std::string> relative(std::string_view path, std::string_view root) {
  const std::string p = canonical(path);
  const std::string r = canonical(root);
  const std::string pKey = comparisonKey(p);
  std::string rKey = comparisonKey(r);
  if (pKey == rKey) return std::string();
  if (rKey.empty() || rKey.back() != '/') rKey += '/';
  if (!pKey.starts_with(rKey)) return std::nullopt;
  return p.substr(rKey.size());
}

std::string comparisonKey(std::string_view canonicalForm) {
  if (isLinuxAbsolute(canonicalForm)) return std::string(canonicalForm);
  return base::text::lowercased(canonicalForm);
}

bool isInside(std::string_view canonicalForm, std::string_view canonicalRoot) {
  const std::string path = comparisonKey(canonicalForm);
  std::string root = comparisonKey(canonicalRoot);
  if (path == root) return true;
  if (root.empty() || root.back() != '/') root += '/';
  return path.starts_with(root);
}

}  // namespace varnel::core::PathCanon
