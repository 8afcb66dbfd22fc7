/*
 * Checks the setup rule and the status parser, first on small handmade inputs and then on recorded
 * outputs read from the shared test data folder. The last test joins the two: a recorded
 * signed-out output is parsed and its result decides the setup state.
 */
#include "node/core/launch/claude_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(ClaudeSetup, Evaluate) {
  const ClaudeAuthStatus in{true, std::nullopt, std::nullopt, std::nullopt};
  const ClaudeAuthStatus out{false, std::nullopt, std::nullopt, std::nullopt};
  // Paired with a signed-in status to show that the missing program outweighs it.
  EXPECT_EQ(ClaudeSetups::evaluate(std::nullopt, in), ClaudeSetup::NotInstalled);
  EXPECT_EQ(ClaudeSetups::evaluate("/bin/claude", std::nullopt), ClaudeSetup::Ready);
  EXPECT_EQ(ClaudeSetups::evaluate("/bin/claude", out), ClaudeSetup::NotLoggedIn);
  EXPECT_EQ(ClaudeSetups::evaluate("/bin/claude", in), ClaudeSetup::Ready);
  EXPECT_EQ(ClaudeSetups::loginArguments(true),
            (std::vector<std::string>{"auth", "login", "--console"}));
  EXPECT_EQ(ClaudeSetups::loginArguments(false),
            (std::vector<std::string>{"auth", "login", "--claudeai"}));
  EXPECT_EQ(ClaudeSetups::rawValue(ClaudeSetup::NotLoggedIn), "notLoggedIn");
}

TEST(ClaudeAuthStatus, Parse) {
  EXPECT_FALSE(ClaudeAuthStatus::parse(R"({"loggedIn":"yes"})"));
  EXPECT_FALSE(ClaudeAuthStatus::parse("Not logged in"));
  // The number under "email" is dropped while its neighbours survive.
  EXPECT_EQ(ClaudeAuthStatus::parse(R"({"loggedIn":true,"email":5,"authMethod":"oauth"})"),
            (ClaudeAuthStatus{true, "oauth", std::nullopt, std::nullopt}));
}

// The recorded outputs of the real agent, signed in with a key and signed out
// (that run exited with status 1 and still printed its JSON).
TEST(ClaudeAuthStatus, RecordedOutputs) {
  const std::string folder = std::string(VARNEL_SHARED_DIR) + "/testdata/claude-code/misc/";
  const auto read = [&](const char* name) {
    std::ifstream in(folder + name);
    // Names the absent file in the failure. It has to be the non-fatal form, because a fatal
    // assertion cannot be used in a lambda that returns a value.
    EXPECT_TRUE(in) << folder + name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(ClaudeAuthStatus::parse(read("auth-status-json.stdout")),
            (ClaudeAuthStatus{true, "api_key", std::nullopt, std::nullopt}));
  // Compares one character, so a line break after the number does not matter.
  EXPECT_EQ(read("auth-status-json-nokey.exitcode").substr(0, 1), "1");
  const auto signedOut = ClaudeAuthStatus::parse(read("auth-status-json-nokey.stdout"));
  // "none" is kept as ordinary text and is not turned into an absent method.
  EXPECT_EQ(signedOut, (ClaudeAuthStatus{false, "none", std::nullopt, std::nullopt}));
  EXPECT_EQ(ClaudeSetups::evaluate("/bin/claude", signedOut), ClaudeSetup::NotLoggedIn);
}

}  // namespace
}  // namespace varnel::core
