/*
 * Turns the identity into JSON and back, and decides when a stored one may be replaced. Loading
 * goes from reading to decoding, and only a missing or set-aside file leads on to a new id.
 * Renaming goes through validation and the disk before the shared value changes, so readers never
 * see a name that could not be saved.
 */
#include "platform/instance/node_identity.h"

#include <unistd.h>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/state_files.h"

namespace varnel::platform {

// Takes the first non-empty part between dots: ".lead" skips the empty part before its dot and
// gives "lead". A name of dots alone has no such part and is returned whole, so only an empty host
// name gets the fallback.
std::string NodeIdentity::defaultName(std::string_view hostName) {
  std::string_view name = hostName;
  std::size_t start = 0;
  while (start < hostName.size()) {
    std::size_t dot = hostName.find('.', start);
    std::size_t end = dot == std::string_view::npos ? hostName.size() : dot;
    if (end > start) {
      name = hostName.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (name.empty()) return "이 기기";
  return std::string(name);
}

std::string NodeIdentity::defaultName() {
  char buffer[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the text stays
  // terminated even if a long host name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
  return defaultName(buffer);
}

std::optional<std::string> NodeIdentity::validName(std::string_view proposed) {
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(proposed);
  // Before counting characters: the name is served to anyone who asks (/api/info).
  if (trimmed.size() > kMaxNameBytes) return std::nullopt;
  // Counts characters as people see them, so a letter with its combining marks is one. This comes
  // after the byte cap, which bounds the work on long input.
  std::size_t count = base::text::graphemeCount(trimmed);
  if (count < 1 || count > 40) return std::nullopt;
  // Trimming removes breaks only at the ends; this list catches those left inside, as in "a\nb".
  static constexpr std::string_view breaks[] = {"\n", "\v", "\f", "\r",
                                                "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view b : breaks)
    if (trimmed.find(b) != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

std::string NodeIdentity::encoded() const {
  base::WireJSON object = base::WireJSON::object();
  object.set("id", base::WireJSON::string(id.text()));
  object.set("name", base::WireJSON::string(name));
  base::WriteOptions options;
  // Keeps "id" ahead of "name" in the file, in the order they were set above.
  options.keyOrder = base::KeyOrder::AsWritten;
  auto written = base::writeJson(object, options);
  return written.isOk() ? written.releaseValue() : std::string();
}

std::optional<NodeIdentity> NodeIdentity::decode(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* id = parsed.value()["id"];
  const base::WireJSON* name = parsed.value()["name"];
  // A missing key or a value that is not a string rejects the whole text, and load() then treats
  // the file as damaged.
  if (!id || !name || !id->stringValue() || !name->stringValue()) return std::nullopt;
  auto uuid = base::Uuid::parse(*id->stringValue());
  if (!uuid) return std::nullopt;
  // A name stored before names had a byte cap would still be served to anyone (/api/info).
  // Other PCs know the node by its id, so the id stays and only the name falls back.
  const std::string& stored = *name->stringValue();
  if (base::text::trimmingWhitespaceAndNewlines(stored).size() > kMaxNameBytes)
    return NodeIdentity{*uuid, defaultName()};
  // Only the byte cap is checked on a stored name; the other rules of validName are not applied,
  // and the text comes back untrimmed.
  return NodeIdentity{*uuid, stored};
}

base::Result<NodeIdentity> NodeIdentity::load(const std::filesystem::path& dataFolder,
                                              base::Clock::WallTime now, const LogLines& log) {
  const auto file = dataFolder / "node.json";
  auto read = readStateFile(file);
  // Only a missing file, or a damaged one kept beside it, makes room for a new id: other PCs
  // know the node by the id in a file this start merely cannot read.
  if (read.isError())
    return base::Error::fromMessage("node.json을 읽지 못했어요: " + read.error().text());
  // A successful read without a value means there is no file, and the code falls through to making
  // a new identity.
  if (read.value()) {
    if (auto identity = decode(*read.value())) return *identity;
    // Has to come before the write below, which would otherwise replace the damaged bytes and lose
    // the old id with them.
    auto moved = renameBroken(file, now);
    if (moved.isError())
      return base::Error::fromMessage("node.json이 손상됐는데 옆으로 옮기지 못했어요: " + moved.error().text());
    log.error("node.json을 읽지 못해 " + moved.value().filename().string() + "로 옮기고 새 노드 ID를 만들었어요");
  }
  NodeIdentity identity{base::Uuid::random(), defaultName()};
  auto written = replaceStateFile(file, identity.encoded(), FileSecrecy::Shared);
  // A failed write is logged but does not fail the load, so the node still runs with this identity
  // in memory.
  if (written.isError()) log.error("node.json을 쓰지 못했어요: " + written.error().text());
  return identity;
}

// The result is the reason for a failure; an empty one means success.
std::optional<std::string> NodeIdentity::save(const std::filesystem::path& dataFolder, const LogLines& log) const {
  auto written = replaceStateFile(dataFolder / "node.json", encoded(), FileSecrecy::Shared);
  if (written.isOk()) return std::nullopt;
  if (written.error().stage == base::ReplaceStage::NotReplaced) return written.error().text();
  log.error("node.json을 바꿨지만 디스크에 확실히 남기지 못했어요: " + written.error().text());
  return std::nullopt;
}

NodeRename IdentityStore::rename(std::string_view name, const std::filesystem::path& dataFolder,
                                 const LogLines& log) {
  auto valid = NodeIdentity::validName(name);
  if (!valid) return NodeRename{NodeRename::Outcome::Invalid, {}};
  NodeIdentity renamed = current();
  renamed.name = *valid;
  // Works on a copy and saves it first. The store's lock is not held during the write, so readers
  // carry on with the old name and are not held up by the disk.
  if (auto failed = renamed.save(dataFolder, log)) return NodeRename{NodeRename::Outcome::SaveFailed, std::move(*failed)};
  replace(renamed);
  log.info("노드 이름을 '" + renamed.name + "'(으)로 바꿨어요");
  return NodeRename{NodeRename::Outcome::Renamed, {}};
}

}  // namespace varnel::platform
