/*
 * Loads, saves and merges the sender names of sessions, with one JSON file per session. load and
 * write work on the disk, while adopt and add change the map in memory, so a change lasts beyond
 * the process only once write has stored it. The result of add tells whether the held names
 * changed.
 */
#include "node/kit/settings/sender_book.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

namespace {

// A single value that isn't a string rejects the whole object, so {"a":"x","b":3} gives nothing
// rather than a alone.
std::optional<SenderBook::Names> decodeSenderNames(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  SenderBook::Names names;
  for (const base::WireJSONMember& member : *parsed.value().objectValue()) {
    const std::string* name = member.value.stringValue();
    if (!name) return std::nullopt;
    names.emplace(member.key, *name);
  }
  return names;
}

}  // namespace

// load parses the file's stem back into the session id, so the two must agree on this name.
std::filesystem::path SenderBook::fileOf(const std::filesystem::path& folder,
                                         const base::Uuid& session) {
  return folder / (session.lowerText() + ".json");
}

// A folder that can't be opened gives an empty map. A file that can't be read or decoded, or holds
// no names, is skipped without a log line and the rest still load.
std::map<base::Uuid, SenderBook::Names> SenderBook::load(const std::filesystem::path& folder) {
  std::map<base::Uuid, Names> loaded;
  std::error_code failed;
  std::filesystem::directory_iterator entries(folder, failed);
  if (failed) return loaded;
  // Listing order decides between two files of one session: keep it as the folder gives it.
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".json") continue;
    const std::optional<base::Uuid> session = base::Uuid::parse(path.stem().string());
    if (!session) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) continue;
    std::optional<Names> names = decodeSenderNames(bytes.str());
    if (!names || names->empty()) continue;
    loaded.insert_or_assign(*session, std::move(*names));
  }
  return loaded;
}

void SenderBook::write(const Names& names, const std::filesystem::path& file,
                       const platform::LogLines& log) {
  const auto failed = [&](const std::string& text) {
    log.error(std::string(kSaveFailed) + file.filename().string() + "): " + text);
  };
  // No names means no file. Removing a file that doesn't exist isn't an error, so this is quiet
  // for a session never saved.
  if (names.empty()) {
    std::error_code removing;
    std::filesystem::remove(file, removing);
    if (removing) failed(removing.message());
    return;
  }
  base::WireJSON json = base::WireJSON::object();
  for (const auto& [id, name] : names) json.set(id, base::WireJSON::string(name));
  auto text = base::writeJson(json, {.keyOrder = base::KeyOrder::Sorted});
  if (text.isError()) {
    failed(text.error().message);
    return;
  }
  // The names tell who typed what in another person's session: the owner's alone.
  auto replaced = base::requireReplaced(
      platform::replaceStateFile(file, text.value(), platform::FileSecrecy::OwnerOnly));
  if (replaced.isError()) failed(replaced.error().text());
}

// Names already held win over loaded ones: held {a: new} and loaded {a: old, b: x} give {a: new,
// b: x}.
void SenderBook::adopt(const std::map<base::Uuid, Names>& loaded) {
  for (const auto& [session, pairs] : loaded) {
    Names merged = pairs;
    if (const auto held = names.find(session); held != names.end())
      for (const auto& [id, name] : held->second) merged.insert_or_assign(id, name);
    names.insert_or_assign(session, std::move(merged));
  }
}

// Here the given pairs win over the held ones.
bool SenderBook::add(const Names& pairs, const base::Uuid& session) {
  const auto held = names.find(session);
  Names merged = held == names.end() ? Names{} : held->second;
  for (const auto& [id, name] : pairs) merged.insert_or_assign(id, name);
  // Empty pairs for an unknown session also return false, and leave no empty entry behind.
  if (held != names.end() ? merged == held->second : merged.empty()) return false;
  names.insert_or_assign(session, std::move(merged));
  return true;
}

}  // namespace varnel::kit
