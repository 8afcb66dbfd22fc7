#pragma once
// Failure: a varnel-net error value, the Korean sentence a user reads (with its cause after
// ": "). Results whose value is itself a text carry it, since a Result needs two types.
//
// Thread safety: a plain value.

#include <string>

namespace varnel::net {

struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

}  // namespace varnel::net
