#include "net/cmd/join_secrets.h"

#include <unistd.h>

#include <cerrno>

namespace varnel::net {

base::Result<JoinSecrets, std::string> readJoinSecrets(int fd) {
  std::string lines[2];
  std::size_t total = 0;
  for (std::string& line : lines) {
    for (;;) {
      char byte;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::string("노드가 넘긴 비밀값을 읽지 못했어요 (--secrets-fd)");
      if (got == 0) return std::string("노드가 넘긴 비밀값이 끝까지 오지 않았어요 (--secrets-fd)");
      if (byte == '\n') break;
      if (++total > kJoinSecretsCap) return std::string("노드가 넘긴 비밀값이 너무 길어요 (--secrets-fd)");
      line.push_back(byte);
    }
  }
  return JoinSecrets{.secret = std::move(lines[0]), .invite = std::move(lines[1])};
}

}  // namespace varnel::net
