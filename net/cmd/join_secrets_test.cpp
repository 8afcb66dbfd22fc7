#include "net/cmd/join_secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

namespace varnel::net {
namespace VARNEL_UNITY_ID {

// Writes `bytes` into a pipe, closes its writing end unless asked to keep it, and reads.
struct PipeRead {
  base::Result<JoinSecrets, std::string> result;
  std::string left;  // what the reader left in the pipe
};
PipeRead readFrom(const std::string& bytes, bool closeAfter) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (closeAfter) ::close(ends[1]);
  PipeRead read{readJoinSecrets(ends[0]), ""};
  if (!closeAfter) ::close(ends[1]);
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) read.left.append(buffer, n);
  ::close(ends[0]);
  return read;
}

TEST(JoinSecrets, TwoLinesGiveTheSecretAndTheInviteAndNothingMoreIsRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    std::optional<JoinSecrets> secrets;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"with-invite", "s3cret\nvarnel1.abc\n", true, JoinSecrets{"s3cret", "varnel1.abc"}, ""},
      {"without-invite", "s3cret\n\n", true, JoinSecrets{"s3cret", ""}, ""},
      {"input-goes-on", "s3cret\n\nlater", false, JoinSecrets{"s3cret", ""}, "later"},
      {"one-line", "s3cret\n", true, std::nullopt, ""},
      {"nothing", "", true, std::nullopt, ""},
      {"too-long", std::string(kJoinSecretsCap + 1, 'x') + "\n\n", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeRead read = readFrom(c.bytes, c.closeAfter);
    if (c.secrets) {
      ASSERT_TRUE(read.result.isOk());
      EXPECT_EQ(read.result.value().secret, c.secrets->secret);
      EXPECT_EQ(read.result.value().invite, c.secrets->invite);
      EXPECT_EQ(read.left, c.left);
    } else {
      EXPECT_TRUE(read.result.isError());
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
