/*
 * Remembers, per session, which files were attached to messages and under which mention, and
 * converts that book to and from JSON. entriesOf checks the files a message names against the disk
 * and the workspace roots, add stores the accepted entries within fixed limits, and placed,
 * filePaths and strippedPrompt read them back. Mentions are stored as they came but compared in
 * NFC form, so two spellings of the same accented name meet. encode only returns text, so a change
 * made by add lasts once a caller writes that text out.
 */
#include "node/core/fileaccess/attached_file_book.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/files/atomic_file.h"
#include "base/files/checked_files.h"
#include "base/json/json_writer.h"
#include "base/json/record_coding.h"
#include "base/text/normalization.h"
#include "node/core/workspace/attachment_reference.h"

namespace varnel::core {

namespace fs = std::filesystem;
using BookEntry = AttachedFileBook::Entry;

namespace {

constexpr base::CodingOptions kBookCoding{base::DateForm::Iso8601};

// These names are the keys of the stored file, so changing one makes books already written
// unreadable. Only isDirectory may be absent.
const auto kBookEntryFields = base::recordFields<BookEntry>(
    base::need("mention", &BookEntry::mention), base::need("path", &BookEntry::path),
    base::maybe("isDirectory", &BookEntry::isDirectory), base::need("at", &BookEntry::at));

// Storing and looking up both go through this one lower-case form; a key built in another way
// would miss its session.
std::string bookSessionKey(const base::Uuid& session) { return session.lowerText(); }

// The whole-second time the file keeps, so a book read back equals the one written.
base::Date wholeSeconds(base::Date at) {
  // The cast drops the fraction: 1700000000.9 becomes 1700000000.
  return base::Date::fromSecondsSince1970(static_cast<double>(static_cast<long long>(at.secondsSince1970())));
}

std::string bookAsideStamp(base::Date now) {
  std::string stamp = now.iso8601();
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return stamp;
}

// Returns the last non-empty part, with both slashes as separators: "/srv/logs/" gives "logs" and
// "C:\w\a.txt" gives "a.txt". A path of separators only, such as "/", comes back whole.
std::string lastNameOfPath(std::string_view path) {
  std::string last;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) last = std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return last.empty() ? std::string(path) : last;
}

}  // namespace

// Returns nothing when the text is not an object or an entry is malformed, which makes load set
// the file aside. A missing "sessions" member is fine and gives an empty book.
std::optional<AttachedFileBook> AttachedFileBook::decode(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  AttachedFileBook book;
  const base::WireJSON* sessions = parsed.value()["sessions"];
  if (sessions == nullptr) return book;
  if (!sessions->isObject()) return std::nullopt;
  try {
    for (const auto& member : *sessions->objectValue()) {
      if (!member.value.isArray()) return std::nullopt;
      std::vector<Entry> entries;
      for (const base::WireJSON& item : *member.value.arrayValue()) {
        Entry entry;
        kBookEntryFields.decode(item, kBookCoding, entry);
        if (!entry.mention.empty() && !entry.path.empty()) entries.push_back(std::move(entry));
      }
      // A key that is no UUID drops just that session, but its entries have been decoded by now,
      // so a malformed one among them still fails the whole text.
      auto session = base::Uuid::parse(member.key);
      if (!session) continue;
      if (entries.empty()) {
        // Two keys differing only in case name one session, and the later one wins even when it
        // has no usable entries.
        book.sessions.erase(bookSessionKey(*session));
      } else {
        book.sessions[bookSessionKey(*session)] = std::move(entries);
      }
    }
  } catch (const base::DecodeFailure&) {
    return std::nullopt;  // one malformed entry makes the whole file unreadable
  }
  return book;
}

std::string AttachedFileBook::encode() const {
  base::WireJSON bySession = base::WireJSON::object();
  for (const auto& [key, entries] : sessions) {
    base::WireJSON list = base::WireJSON::array();
    for (const Entry& entry : entries) list.push(kBookEntryFields.encode(entry, kBookCoding));
    bySession.set(key, std::move(list));
  }
  base::WireJSON root = base::WireJSON::object();
  root.set("sessions", std::move(bySession));
  auto text = base::writeJson(root, {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Pretty});
  return text.isOk() ? text.releaseValue() : std::string("{}");
}

base::Result<AttachedFileBook::Loaded> AttachedFileBook::load(const fs::path& file, base::Date now) {
  auto bytes = base::readWholeFile(file);
  // A file that does not exist yet is the normal first start: an empty book and nothing set aside.
  if (bytes.isError() && bytes.error().code() == ENOENT) return Loaded{};
  if (bytes.isOk()) {
    if (auto book = decode(bytes.value())) return Loaded{std::move(*book), std::nullopt};
  }
  const std::string stem = file.stem().string();
  const std::string stamp = bookAsideStamp(now);
  // Reached when the file could not be read or decoded. It is moved, not deleted, and never over
  // an existing file: for "book.json" the name starts with "book.unreadable-" and the stamp, and
  // further tries append "-2", "-3" and so on up to "-100".
  for (int n = 1; n <= 100; ++n) {
    const fs::path aside = file.parent_path() /
                           (stem + ".unreadable-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".json");
    auto moved = base::moveNoReplace(file, aside);
    if (moved.isError()) return moved.releaseError();
    if (moved.value()) return Loaded{AttachedFileBook{}, aside};
  }
  return base::Error::fromErrno("renameat2", EEXIST);
}

void AttachedFileBook::add(const std::vector<Entry>& entries, const base::Uuid& session) {
  if (entries.empty()) return;
  const std::string key = bookSessionKey(session);
  std::vector<Entry> list = sessions[key];
  for (const Entry& entry : entries) {
    const std::string mention = base::text::toNfc(entry.mention);
    // Dropping the older entry before appending moves a repeated mention to the end of the list.
    // This also covers a mention given twice in the same call, where the later one stays.
    std::erase_if(list, [&](const Entry& old) { return base::text::toNfc(old.mention) == mention; });
    Entry kept = entry;
    kept.at = wholeSeconds(entry.at);
    list.push_back(std::move(kept));
  }
  // New entries go to the back, so cutting from the front removes the ones added longest ago.
  if (list.size() > kMaxEntries) list.erase(list.begin(), list.end() - kMaxEntries);
  sessions[key] = std::move(list);
  if (sessions.size() <= kMaxSessions) return;
  std::vector<std::pair<base::Date, std::string>> newest;
  for (const auto& [each, list] : sessions) {
    // Starts below any real time, so a session with no entries sorts last and is the first to go.
    base::Date latest = base::Date::fromSecondsSince1970(-1e18);
    for (const Entry& entry : list) latest = std::max(latest, entry.at);
    newest.emplace_back(latest, each);
  }
  std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kMaxSessions; i < newest.size(); ++i) sessions.erase(newest[i].second);
}

std::map<std::string, wire::WireAttachedFile> AttachedFileBook::placed(const base::Uuid& session) const {
  std::map<std::string, wire::WireAttachedFile> byMention;
  auto found = sessions.find(bookSessionKey(session));
  if (found == sessions.end()) return byMention;
  for (const Entry& entry : found->second) {
    // Keyed by the NFC form, while the value keeps the mention as it was stored. If a loaded list
    // repeats a mention, the last entry wins.
    byMention[base::text::toNfc(entry.mention)] = {entry.path, entry.mention, entry.isDirectory};
  }
  return byMention;
}

std::vector<std::string> AttachedFileBook::filePaths() const {
  std::vector<std::string> paths;
  for (const auto& [key, entries] : sessions) {
    for (const Entry& entry : entries) {
      // An unset flag counts as a file. A path attached in two sessions is listed twice.
      if (entry.isDirectory != true) paths.push_back(entry.path);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string AttachedFileBook::strippedPrompt(std::string_view text, const base::Uuid& session) const {
  auto found = sessions.find(bookSessionKey(session));
  // Without recorded mentions the prompt text can only be split by its form; with them, exactly
  // the known mentions are handed over for removal.
  if (found == sessions.end() || found->second.empty()) return AttachmentReference::split(text).text;
  std::set<std::string> mentions;
  for (const Entry& entry : found->second) mentions.insert(entry.mention);
  return AttachmentReference::stripped(text, mentions);
}

AttachedFileBook::Found AttachedFileBook::entriesOf(const std::vector<wire::WireAttachedFile>& files,
                                                    std::string_view text,
                                                    const std::vector<std::string>& workspaceRoots,
                                                    base::Date now) {
  Found found;
  const std::string normalized = base::text::toNfc(text);
  // The limit applies to the files as sent, so ones skipped below use up a place too.
  const size_t count = std::min(files.size(), kMaxFilesPerMessage);
  for (size_t i = 0; i < count; ++i) {
    const wire::WireAttachedFile& file = files[i];
    // A path holding a NUL names what lies before it to the system, not itself.
    if (file.path.empty() || file.path.find('\0') != std::string::npos) continue;
    const std::string mention = base::text::toNfc(file.mention);
    // A file whose mention no longer occurs in the text is left out silently and is not reported
    // as mismatched.
    if (normalized.find(mention) == std::string::npos) continue;
    struct stat info {};
    if (::stat(file.path.c_str(), &info) != 0) continue;
    const bool folder = S_ISDIR(info.st_mode);
    bool matches = false;
    for (const std::string& root : workspaceRoots) {
      const std::string expected = folder ? AttachmentReference::folderMention(file.path, root)
                                          : AttachmentReference::fileMention(file.path, root);
      // The mention must be the one derived from this path under at least one root, so a mention
      // cannot stand for some other file. With no roots, nothing matches.
      matches = matches || base::text::toNfc(expected) == mention;
    }
    if (!matches) {
      found.mismatched.push_back(file.mention);
      continue;
    }
    found.entries.push_back({file.mention, file.path, folder ? std::optional<bool>(true) : std::nullopt, now});
  }
  return found;
}

wire::WireAttachment AttachedFileBook::placedAttachment(const wire::WireAttachedFile& file,
                                                        const std::string& mention) {
  wire::WireAttachment attachment;
  attachment.name = lastNameOfPath(file.path);
  attachment.path = file.path;
  attachment.mention = mention;
  struct stat info {};
  if (::stat(file.path.c_str(), &info) != 0) {
    attachment.missing = true;
    // With nothing on disk to ask, the recorded flag decides between folder and file. When the
    // path exists, the disk decides and the flag is ignored.
    if (file.isDirectory == true) {
      attachment.isDirectory = true;
    } else {
      attachment.isImage = AttachmentReference::isImage(attachment.name);
    }
  } else if (S_ISDIR(info.st_mode)) {
    attachment.isDirectory = true;
  } else {
    attachment.size = static_cast<std::int64_t>(info.st_size);
    attachment.isImage = AttachmentReference::isImage(attachment.name);
  }
  return attachment;
}

}  // namespace varnel::core
