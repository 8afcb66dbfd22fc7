#include "platform/power/helper_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_folder.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

class HelperChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { spawner_ = MUST(ProcessSpawner::create()); }

  // A stand-in helper: a shell script with `body`.
  std::string script(const std::string& body) {
    auto path = folder_.path() / ("helper-" + std::to_string(++scripts_) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string received() const {
    std::ifstream in(folder_.path() / "stdin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string frame(const std::string& bytes) {
    return HelperChannel::frameHeader(static_cast<std::uint32_t>(bytes.size())) + bytes;
  }

  test_support::TempFolder folder_;
  std::unique_ptr<ProcessSpawner> spawner_;
  int scripts_ = 0;
};

TEST_F(HelperChannelTest, FramesGoInAndLinesComeBack) {
  auto helper = script("cat > '" + (folder_.path() / "stdin").string() +
                       "'\nprintf 'step\\tauto-login\\tchanged\\tenabled\\tme\\ndone\\n'\nexit 0");
  auto secret = std::make_shared<SecretBytes>("pässword");
  std::vector<std::string> frames = {R"({"dryRun":false})"};
  auto run = HelperChannel::run(*spawner_, {.program = helper}, frames, secret);
  EXPECT_EQ(run.end, HelperEnd::Finished);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "step\tauto-login\tchanged\tenabled\tme\ndone\n");
  EXPECT_EQ(received(), frame(R"({"dryRun":false})") + frame("pässword"));
  EXPECT_EQ(secret->count(), 0u);  // wiped once written
}

TEST_F(HelperChannelTest, NoSecretSendsAnEmptyFrameAndTheExitCodeIsKept) {
  auto helper = script("cat > '" + (folder_.path() / "stdin").string() + "'\nexit 126");
  std::vector<std::string> frames = {"job"};
  auto run = HelperChannel::run(*spawner_, {.program = helper}, frames, nullptr);
  EXPECT_EQ(run.end, HelperEnd::Finished);
  EXPECT_EQ(run.status, 126);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(received(), frame("job") + frame(""));
}

TEST_F(HelperChannelTest, AHelperThatStopsReadingFailsTheWriteAndStillWipes) {
  auto helper = script("exec 0<&-\nexec sleep 30");
  auto secret = std::make_shared<SecretBytes>("secret");
  std::vector<std::string> frames = {std::string(256 * 1024, 'x')};
  auto run = HelperChannel::run(
      *spawner_, {.program = helper, .exitWait = std::chrono::milliseconds(100)}, frames, secret);
  EXPECT_EQ(run.end, HelperEnd::WriteFailed);
  EXPECT_EQ(run.error, EPIPE);
  EXPECT_EQ(secret->count(), 0u);
}

TEST_F(HelperChannelTest, AMissingProgramFailsToStart) {
  auto secret = std::make_shared<SecretBytes>("secret");
  auto run = HelperChannel::run(*spawner_, {.program = "/nonexistent/helper"}, {}, secret);
  EXPECT_EQ(run.end, HelperEnd::StartFailed);
  EXPECT_EQ(run.error, ENOENT);
  EXPECT_EQ(secret->count(), 0u);
}

// Whether `needle` appears in any process's command line or environment.
bool inAnyProcessTable(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* part : {"cmdline", "environ"}) {
      std::ifstream in(entry.path() / part, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(HelperChannelTest, ThePasswordReachesNoCommandLineOrEnvironment) {
  // The helper takes its input, then lingers while the tables are searched.
  auto helper = script("cat > '" + (folder_.path() / "stdin").string() +
                       "'\necho ready\nsleep 1\necho done");
  std::string password = "Zq7-unusual-password-" + std::to_string(::getpid());
  auto secret = std::make_shared<SecretBytes>(password);
  std::atomic<bool> running{true};
  std::atomic<bool> seen{false};
  std::atomic<int> looks{0};
  std::thread searcher([&] {
    while (running) {
      if (inAnyProcessTable(password)) seen = true;
      ++looks;
    }
  });
  auto run = HelperChannel::run(*spawner_, {.program = helper}, {}, secret);
  running = false;
  searcher.join();
  EXPECT_EQ(run.output, "ready\ndone\n");
  EXPECT_GT(looks.load(), 0);
  EXPECT_FALSE(seen.load());
  EXPECT_NE(received().find(password), std::string::npos);  // it did arrive, on the channel
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
