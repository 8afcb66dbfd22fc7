#pragma once
// JSONKeyIndex: the duplicate-key lookup of one large object while the parser reads it, open
// addressing over the indexes of its members on the parser's member stack (indexes stay
// valid while nested values push and pop above them). Internal to the parser; its own header
// so that its probe count can be checked.
//
// Keys are hashed with a key drawn at random once per process (a polynomial over the prime
// 2^61 - 1 at a random point): keys chosen offline to collide, which made one object
// quadratic under a fixed hash, collide only by chance (two distinct keys of n bytes with
// odds below n / 2^63).
//
// Thread safety: a plain value; the process's hash key is set once, thread-safely.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::base::detail {

class JSONKeyIndex {
 public:
  bool active() const { return !slots_.empty(); }

  void build(const std::vector<WireJSONMember>& members, std::size_t base) {
    std::size_t capacity = 64;
    while (capacity < (members.size() - base) * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    count_ = 0;
    for (std::size_t i = base; i < members.size(); ++i) insert(members, base, i);
  }

  bool contains(const std::vector<WireJSONMember>& members, std::size_t base, std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      ++probes_;
      const std::uint32_t entry = slots_[slot];
      if (entry == 0) return false;
      if (members[base + entry - 1].key == key) return true;
    }
  }

  void insert(const std::vector<WireJSONMember>& members, std::size_t base, std::size_t index) {
    if ((count_ + 1) * 2 > slots_.size()) {
      build(members, base);  // rehashes every member up to and including index
      return;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(members[index].key) & mask;
    for (++probes_; slots_[slot] != 0; ++probes_) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(index - base + 1);
    ++count_;
  }

  // Slots looked at so far, by lookups and inserts (rebuilds included).
  std::uint64_t probes() const { return probes_; }

  static std::uint64_t hash(std::string_view key);

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
  std::uint64_t probes_ = 0;
};

}  // namespace varnel::base::detail
