#pragma once
// SocketError: how a socket call failed, shared by the socket and the TLS layer under it.

#include <string>

#include "base/result.h"

namespace varnel::http {

// A failed socket call: "bind" with EADDRINUSE, "inet_pton(localhost)" with EINVAL.
struct SocketError {
  std::string operation;
  int code = 0;
  // The operation, " 실패 (오류 ", the errno in decimal and ")".
  std::string description() const;
  bool operator==(const SocketError&) const = default;
};

template <class T>
using SocketResult = base::Result<T, SocketError>;

}  // namespace varnel::http
