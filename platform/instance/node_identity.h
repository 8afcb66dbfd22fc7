#pragma once
// NodeIdentity: the node's stable id and display name, kept in `node.json`; and
// IdentityStore, the lock-guarded current identity that threads outside the node actor
// (HTTP handlers) read.
//
//   NodeIdentity id{base::Uuid::random(), NodeIdentity::defaultName()};
//   NodeIdentity::validName("  desk  ")   // "desk"
//
// Thread safety: NodeIdentity is a plain value. IdentityStore is thread-safe.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace varnel::platform {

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

  bool operator==(const NodeIdentity&) const = default;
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

 private:
  mutable std::mutex lock_;
  NodeIdentity value_;
};

}  // namespace varnel::platform
