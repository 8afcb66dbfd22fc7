#pragma once
// JoinSecrets: the mesh secret and the invite that the node hands `join` on a descriptor
// (--secrets-fd), so that neither shows in the helper's argv or environment (both are
// readable in /proc by other processes of the user).
//
//   auto secrets = readJoinSecrets(0);   // the node wrote "<secret>\n<invite>\n" to stdin
//   if (secrets.isError()) fail(secrets.error());
//
// Exactly two lines, each ended by a line feed: the secret, then the invite (empty for a
// join without one). The descriptor is read one byte at a time, so nothing after the second
// line is consumed: standard input can go on serving --parent-stdin.
//
// Thread safety: a plain function; blocks until both lines or the end of the descriptor.

#include <string>

#include "base/result.h"

namespace varnel::net {

struct JoinSecrets {
  std::string secret;
  std::string invite;
};

// The longest the two lines may be together.
inline constexpr std::size_t kJoinSecretsCap = 8192;

// Fails with a Korean sentence: the descriptor ended early, could not be read, or held
// more than kJoinSecretsCap bytes before the second line feed.
base::Result<JoinSecrets, std::string> readJoinSecrets(int fd);

}  // namespace varnel::net
