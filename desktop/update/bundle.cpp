/*
 * Installs an update bundle, a gzipped tar, as a version folder under a prefix and points the
 * `current` link at it. `installBundle` unpacks into a hidden staging folder, checks that the
 * program is there and starts, renames the folder to its version and only then switches the link.
 * `unpackBundle` reads the tar in memory, block by block, and checks each entry's name, parent
 * folders and link target before creating anything for it. Errors carry a Korean and an English
 * text. A failure before the rename removes the staging folder and leaves `current` as it was.
 */
#include "desktop/update/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/files/unique_fd.h"
#include "base/uuid.h"
#include "desktop/i18n/i18n.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::desktop {
namespace {

constexpr std::size_t kBlock = 512;
// A bundle larger than this unpacked is not one of ours.
constexpr std::size_t kMaxUnpackedBytes = std::size_t(2) << 30;

// The unpacked bytes, or nothing when the gzip stream is broken (or unpacks too large).
std::optional<std::string> gunzip(std::string_view gzipped) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, not a bare zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
  stream.avail_in = static_cast<uInt>(gzipped.size());
  std::string out;
  char chunk[65536];
  int status = Z_OK;
  // Input that stops early ends the loop too: `inflate` can't make progress and returns
  // `Z_BUF_ERROR`. Only `Z_STREAM_END` counts as success below.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    // Checked after each chunk, so `out` passes the limit by at most 64 KiB before the loop stops.
    if (out.size() > kMaxUnpackedBytes) status = Z_MEM_ERROR;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// A tar text field that fills its whole width has no terminating zero, so the length is bounded by
// `size`.
std::string fieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Reads a tar number field: leading spaces are skipped, and a zero byte or a space ends it.
// "0000644" gives 420, which is 0644. A field without digits or with another character gives
// nothing. The widest field read here has 12 digits, 36 bits, so the value can't overflow.
std::optional<std::uint64_t> octal(const char* field, std::size_t size) {
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = field[i];
    if (c == ' ' && !any) continue;
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return any ? std::optional(value) : std::nullopt;
}

// A relative path of plain components, without "." and "..", as a path; nothing otherwise.
std::optional<std::filesystem::path> insidePath(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  // "./bin//app/" comes out as "bin/app", while "/etc" and "a/../b" give nothing: ".." is refused
  // even where it would stay inside.
  if (name.empty() || name.starts_with("/")) return std::nullopt;
  std::filesystem::path out;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link at `at` (inside) to `target` stays inside when its lexical resolution does.
bool linkStaysInside(const std::filesystem::path& at, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  // Resolved against the link's own folder, by text alone. For a link at "lib/a", the target
  // "../bin/x" becomes "bin/x" and passes; "../../x" becomes "../x" and is refused.
  const std::filesystem::path resolved =
      (at.parent_path() / std::string(target)).lexically_normal();
  const std::string text = resolved.string();
  return !resolved.empty() && text != ".." && !text.starts_with("../") && !resolved.is_absolute();
}

// The pax records of an extended header ("<length> <key>=<value>\n").
std::map<std::string, std::string> paxRecords(std::string_view data) {
  std::map<std::string, std::string> records;
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return records;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The length counts the whole record: its own digits, the space and the newline. In "12
    // path=abc\n" the space is at 2, so the record is the 12 - 2 - 2 = 8 characters "path=abc". A
    // length that leaves no room for a record or runs past the data ends the reading, keeping the
    // records found so far.
    if (length <= space + 1 || length > data.size()) break;
    std::string_view record = data.substr(space + 1, length - space - 2);
    // Split at the first "=", so a value may contain more of them.
    const std::size_t equals = record.find('=');
    if (equals != std::string_view::npos)
      records[std::string(record.substr(0, equals))] = std::string(record.substr(equals + 1));
    data.remove_prefix(length);
  }
  return records;
}

TwoLanguageText refused(std::string_view name) {
  return {"업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: " + std::string(name),
          "The update bundle has an entry that points outside its folder: " + std::string(name)};
}

TwoLanguageText broken() {
  return {"업데이트 묶음이 깨졌어요", "The update bundle is damaged"};
}

// Creates a new file and writes all bytes, going on after a partial write. Of `mode` only the
// execute bits matter: any of them gives 0755, otherwise 0644, so set-user-ID bits from the
// archive are never applied.
base::Result<void, TwoLanguageText> writeFile(const std::filesystem::path& path, std::string_view bytes,
                                          std::uint64_t mode) {
  // O_EXCL and O_NOFOLLOW: no entry replaces an earlier one or writes through a link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           (mode & 0111) ? 0755 : 0644));
  if (!fd.isValid())
    return TwoLanguageText{
        "파일을 만들지 못했어요: " + path.filename().string() + " (" + std::strerror(errno) + ")",
        "Couldn't create a file: " + path.filename().string() + " (" + std::strerror(errno) +
            ")"};
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
    if (wrote <= 0)
      return TwoLanguageText{"파일을 쓰지 못했어요: " + path.filename().string(),
                             "Couldn't write a file: " + path.filename().string()};
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Every folder between `folder` and `relative`'s parent must be a real folder (never a link).
bool realFolders(const std::filesystem::path& folder, const std::filesystem::path& relative) {
  std::filesystem::path at = folder;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    struct stat info {};
    // `lstat` looks at the link itself, so a link to a folder isn't taken for a folder. Missing
    // parents are created, since an archive may list a file without its folder.
    if (::lstat(at.c_str(), &info) != 0) {
      if (::mkdir(at.c_str(), 0755) != 0) return false;
    } else if (!S_ISDIR(info.st_mode)) {
      return false;
    }
  }
  return true;
}

// Every link unpacked, resolved on disk once all are there, ends inside `folder`: each one's
// target is checked by itself as it comes, but a chain of links, each inside by itself
// (`d/up -> ..`, then `esc -> d/up/..`), may lead out, in whichever order they came.
base::Result<void, TwoLanguageText> linksEndInside(
    const std::filesystem::path& folder,
    const std::vector<std::pair<std::filesystem::path, std::string>>& links) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error) return refused(folder.string());
  for (const auto& [relative, target] : links) {
    // Follows the links on disk as far as the path exists, so a dangling link is judged as well. A
    // loop of links sets `error` and is refused.
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder / relative, error);
    // Compares whole path components, so "/p/ab" doesn't count as inside "/p/a". The path is
    // inside when all of `root` was matched.
    const auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (error || rootEnd != root.end()) return refused(relative.string() + " -> " + target);
  }
  return {};
}

}  // namespace

// Unpacks into `folder`, which must exist already. On an error the entries written so far stay
// there; `installBundle` removes them with the staging folder.
base::Result<void, TwoLanguageText> unpackBundle(std::string_view gzipped,
                                             const std::filesystem::path& folder) {
  auto unpacked = gunzip(gzipped);
  if (!unpacked)
    return TwoLanguageText{"업데이트 묶음의 압축이 깨졌어요",
                           "The update bundle's compression is damaged"};
  const std::string& tar = *unpacked;
  // Set by an extension header for the entry that follows it, and used up by that entry.
  std::optional<std::string> longName, longLink;
  std::vector<std::pair<std::filesystem::path, std::string>> links;
  std::size_t offset = 0;
  while (offset + kBlock <= tar.size()) {
    const char* header = tar.data() + offset;
    // An all-zero block marks the end of a tar. Running out of data without one gives `broken()`,
    // so an archive cut off between two entries isn't taken as complete.
    if (std::all_of(header, header + kBlock, [](char c) { return c == 0; }))
      return linksEndInside(folder, links);
    const auto size = octal(header + 124, 12);
    // The loop condition guarantees a full header block, so the subtraction can't go below zero.
    if (!size || *size > tar.size() - offset - kBlock)
      return broken();
    const std::string_view data(tar.data() + offset + kBlock, *size);
    // Data is padded to whole blocks: a size of 1000 moves on by 512 + 1024 bytes, a size of 0 by
    // the header alone.
    offset += kBlock + (*size + kBlock - 1) / kBlock * kBlock;
    const char type = header[156];
    // These entries create nothing themselves: 'x' holds pax records, 'L' a long name and 'K' a
    // long link target.
    if (type == 'x' || type == 'L' || type == 'K') {
      if (type == 'x') {
        auto records = paxRecords(data);
        if (records.count("path")) longName = records["path"];
        if (records.count("linkpath")) longLink = records["linkpath"];
      } else {
        (type == 'L' ? longName : longLink) = fieldText(data.data(), data.size());
      }
      continue;
    }
    // Global pax defaults are skipped, not applied.
    if (type == 'g') continue;
    std::string name = fieldText(header, 100);
    const std::string prefix = fieldText(header + 345, 155);
    // The ustar format splits a longer path: prefix "a/b" and name "c" make "a/b/c". A name from
    // an extension header replaces the result.
    if (std::string_view(header + 257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
    if (longName) name = *std::exchange(longName, std::nullopt);
    const std::string link =
        longLink ? *std::exchange(longLink, std::nullopt) : fieldText(header + 157, 100);
    const auto mode = octal(header + 100, 8).value_or(0644);

    // The archive's own root: `insidePath` gives nothing for it, so without this line the bundle
    // would be refused.
    if (type == '5' && (name == "." || name == "./")) continue;
    auto relative = insidePath(name);
    if (!relative) return refused(name);
    if (!realFolders(folder, *relative)) return refused(name);
    const std::filesystem::path target = folder / *relative;
    switch (type) {
      case '0':
      // Old tar files mark a regular file with a zero byte, and '7' is a contiguous file, read
      // here as a regular one.
      case '\0':
      case '7':
        if (auto wrote = writeFile(target, data, mode); wrote.isError()) return wrote.error();
        break;
      case '5': {
        struct stat info {};
        // The folder may already be there, for example made by `realFolders` for an earlier entry.
        // Anything else at that path, even a link to a folder, is refused.
        if (::lstat(target.c_str(), &info) == 0 ? !S_ISDIR(info.st_mode)
                                                : ::mkdir(target.c_str(), 0755) != 0)
          return refused(name);
        break;
      }
      case '2':
        if (!linkStaysInside(*relative, link)) return refused(name + " -> " + link);
        // `symlink` fails when the path exists, so a link can't replace an earlier entry either.
        if (::symlink(link.c_str(), target.c_str()) != 0) return refused(name);
        links.emplace_back(*relative, link);
        break;
      default:
        // Hard links, devices and fifos have no place in an installation.
        return TwoLanguageText{"업데이트 묶음에 쓸 수 없는 종류의 항목이 있어요: " + name,
                               "The update bundle has an entry of a kind it may not hold: " +
                                   name};
    }
  }
  return broken();
}

namespace {

// Runs `program --self-check` and waits for it to end with 0: the new version's program must
// load and run before `current` names it. It ends on its own in an instant (the check touches
// neither the running app's instance nor the node); one that does not within the bound is
// ended with its group and counts as not starting.
std::optional<std::string> failedSelfCheck(const std::filesystem::path& program) {
  // The result is the reason for the failure; nothing means the program ended with 0.
  constexpr auto kBound = std::chrono::seconds(30);
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) return spawner.error().text();
  auto child = spawner.value()->launch({.program = program.string(),
                                        .arguments = {"--self-check"},
                                        .output = platform::StreamMode::Inherit,
                                        .error = platform::StreamMode::Inherit});
  if (child.isError()) return std::string(std::strerror(child.error().code()));
  auto done = platform::ChildLaunch::finish(child.value(), {.timeout = kBound});
  if (done.isError()) return done.error().text();
  if (done.value().timedOut) return std::string("no end within 30 s");
  const platform::ExitStatus& exit = done.value().exit;
  // Checked before the exit code, because a program ended by a signal has no exit code of its own
  // to report.
  if (exit.signal != 0) return "signal " + std::to_string(exit.signal);
  if (exit.code != 0) return "exit code " + std::to_string(exit.code);
  return std::nullopt;
}

}  // namespace

// Returns the program's path through `current`. When only the last step, the switch, fails, the
// new version folder stays in place but `current` doesn't name it.
base::Result<std::filesystem::path, TwoLanguageText> installBundle(
    const std::filesystem::path& prefix, const std::string& version, std::string_view gzipped) {
  // The version must be a single path component: "1.2.0" passes, while "..", "." and "a/b" are
  // refused.
  if (!insidePath(version) || version.find('/') != std::string::npos)
    return TwoLanguageText{"버전 이름을 폴더로 쓸 수 없어요: " + version,
                           "The version's name can't be a folder name: " + version};
  std::error_code error;
  // The error isn't looked at here; if the prefix is missing, the `mkdir` below fails and reports
  // it.
  std::filesystem::create_directories(prefix, error);
  const std::string tag = base::Uuid::random().lowerText();
  // Staged inside `prefix`, so that the later rename stays within one parent folder and needs no
  // copying. The random tag keeps two tries for the same version apart.
  const std::filesystem::path staging = prefix / ("." + version + "." + tag + ".partial");
  if (::mkdir(staging.c_str(), 0755) != 0)
    return TwoLanguageText{"설치 폴더를 만들지 못했어요: " + std::string(std::strerror(errno)),
                           "Couldn't create the install folder: " +
                               std::string(std::strerror(errno))};
  auto unpacked = unpackBundle(gzipped, staging);
  struct stat program {};
  // `stat` follows links, so the program may be a link as long as it leads to a regular file that
  // its owner can execute.
  if (unpacked.isOk() && (::stat((staging / "bin" / "varnel-desktop").c_str(), &program) != 0 ||
                          !S_ISREG(program.st_mode) || !(program.st_mode & S_IXUSR)))
    unpacked = TwoLanguageText{"업데이트 묶음에 bin/varnel-desktop이 없어요",
                               "The update bundle has no bin/varnel-desktop"};
  if (unpacked.isError()) {
    std::filesystem::remove_all(staging, error);
    return unpacked.error();
  }
  if (auto failed = failedSelfCheck(staging / "bin" / "varnel-desktop")) {
    std::filesystem::remove_all(staging, error);
    return TwoLanguageText{"새 버전이 켜지지 않아 설치하지 않았어요: " + *failed,
                           "The new version doesn't start, so it wasn't installed: " + *failed};
  }
  const std::filesystem::path installed = prefix / version;
  // A folder of the same version from an earlier, interrupted try gives way.
  if (std::filesystem::exists(std::filesystem::symlink_status(installed))) {
    const std::filesystem::path old = prefix / ("." + version + "." + tag + ".old");
    // Renaming frees the name in one step, before the slower removal. If it fails, a non-empty old
    // folder makes the next rename fail, and that is reported.
    std::filesystem::rename(installed, old, error);
    std::filesystem::remove_all(old, error);
  }
  if (::rename(staging.c_str(), installed.c_str()) != 0) {
    std::filesystem::remove_all(staging, error);
    const std::string why = std::strerror(errno);
    return TwoLanguageText{"설치 폴더를 옮기지 못했어요: " + why,
                           "Couldn't move the install folder into place: " + why};
  }
  if (auto switched = pointCurrentAt(prefix, version); switched.isError()) return switched.error();
  // The path goes through `current` rather than the version folder, so it follows later switches.
  return prefix / "current" / "bin" / "varnel-desktop";
}

// Makes `current` a link to `target`, or removes it when `target` is empty; a link that is already
// gone counts as success. A relative target, such as the bare version name from `installBundle`,
// resolves from `prefix`.
base::Result<void, TwoLanguageText> pointCurrentAt(const std::filesystem::path& prefix,
                                                   const std::filesystem::path& target) {
  const std::filesystem::path current = prefix / "current";
  if (target.empty()) {
    if (::unlink(current.c_str()) == 0 || errno == ENOENT) return {};
  } else {
    const std::filesystem::path link =
        prefix / ("." + base::Uuid::random().lowerText() + ".current");
    // The link is made under a temporary name and renamed over `current`. The rename replaces the
    // old link in one step, so `current` is at no moment missing.
    if (::symlink(target.c_str(), link.c_str()) == 0 &&
        ::rename(link.c_str(), current.c_str()) == 0)
      return {};
    ::unlink(link.c_str());
  }
  const std::string why = std::strerror(errno);
  return TwoLanguageText{"새 버전으로 바꾸지 못했어요: " + why,
                         "Couldn't switch to the new version: " + why};
}

}  // namespace varnel::desktop
