#pragma once
// NodeIdentity: the node's stable id and display name, kept in `node.json` of the data
// folder (`load`, `save`); and IdentityStore, the lock-guarded current identity that threads
// outside the node actor (HTTP handlers) read.
//
//   auto id = NodeIdentity::load(dataFolder, clock.wallNow(), log);   // Result<NodeIdentity>
//   NodeIdentity::validName("  desk  ")   // "desk"
//
// Thread safety: NodeIdentity is a plain value; load and save do blocking file I/O.
// IdentityStore is thread-safe.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/result.h"
#include "base/uuid.h"

namespace varnel::platform {

struct LogLines;

struct NodeIdentity {
  base::Uuid id;
  std::string name;

  // The machine's host name up to its first dot; "이 기기" when there is none.
  static std::string defaultName();
  // The same rule over a given host name (pure, for tests).
  static std::string defaultName(std::string_view hostName);
  // Trimmed, 1 to 40 characters as people see them and at most kMaxNameBytes bytes (a
  // character may carry any number of combining marks), no line breaks; else nothing.
  static std::optional<std::string> validName(std::string_view proposed);
  static constexpr std::size_t kMaxNameBytes = 1024;

  // `node.json`: {"id": upper-case UUID, "name": text}; both keys required. A stored name over
  // kMaxNameBytes decodes as the default name (the id is kept).
  std::string encoded() const;
  static std::optional<NodeIdentity> decode(std::string_view bytes);

  // The identity in `node.json`, or a new one written there when there is none. A damaged
  // file is moved aside (node.json.broken-N) with an ERROR line first: other PCs and the
  // desktop app know the node by the id inside, so it is kept for a person to look at. A file
  // that cannot be read, or a damaged one that cannot be moved aside, is left as it is and
  // fails (the text says why), so no start replaces the id.
  static base::Result<NodeIdentity> load(const std::filesystem::path& dataFolder,
                                         base::Clock::WallTime now, const LogLines& log);
  // Writes it to `node.json`. Only a file left as it was fails (the text says why); one that
  // holds the new bytes but may not be on disk yet is logged and counts as written, so the
  // name shown is the name the next start reads.
  std::optional<std::string> save(const std::filesystem::path& dataFolder, const LogLines& log) const;

  bool operator==(const NodeIdentity&) const = default;
};

// What renaming the node came to.
struct NodeRename {
  enum class Outcome { Renamed, Invalid, SaveFailed };
  Outcome outcome;
  std::string cause;  // SaveFailed: why node.json could not be written
};

class IdentityStore {
 public:
  explicit IdentityStore(NodeIdentity value) : value_(std::move(value)) {}
  NodeIdentity current() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void replace(NodeIdentity value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }
  // Validates the name, writes node.json (blocking), then takes it and logs the change.
  NodeRename rename(std::string_view name, const std::filesystem::path& dataFolder, const LogLines& log);

 private:
  mutable std::mutex lock_;
  NodeIdentity value_;
};

}  // namespace varnel::platform
