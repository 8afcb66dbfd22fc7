// tmux as a second renderer: the same program drawn by tmux and by our
// headless screen gives the same rows.

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "node/kit/terminal/terminal.h"
#include "node/kit/terminal/terminal_test_support.h"
#include "node/kit/terminal/headless_replay.h"
#include "platform/pty/pty_environment.h"

namespace varnel {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Colours, dim text, wide characters, cursor moves, erasing and scrolling.
constexpr const char* kScript =
    "printf 'plain line\\n\\033[1;31mred bold\\033[0m and \\033[2mdim\\033[22m text\\n'; "
    "printf '한글 wide 漢字 \\342\\234\\273 mark\\n'; printf 'abcdef\\033[4Dxy\\n'; "
    "printf 'overwrite me\\r\\033[Knew\\n'; "
    "i=0; while [ $i -lt 10 ]; do echo \"scroll line $i\"; i=$((i+1)); done; "
    "printf '\\033[5;10Hplaced\\033[12;1H\\033[2Kcleared row'; "
    "printf '\\033[20;70Hnear the edge that wraps past it'; printf 'done'; sleep 30";

TEST(TmuxRenderer, SameRowsAsOurScreen) {
  ASSERT_FALSE(run("command -v tmux").empty()) << "tmux is not installed";
  const fs::path dir = fs::temp_directory_path() / ("varnel-tmux-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "draw.sh") << kScript;

  kit::TerminalRig rig;
  auto ours = kit::Terminal::create(rig.services(), {.columns = 80, .rows = 24}, {});
  ours->start({.program = "/bin/sh",
               .arguments = {(dir / "draw.sh").string()},
               .environment = platform::PtyEnvironment::merged(
                   {}, {"PATH=/usr/bin:/bin"}, platform::PtyEnvironment::utf8Locale()),
               .directory = dir.string()});
  ASSERT_TRUE(ours->running());

  const std::string socket = "wt12-" + std::to_string(getpid());
  run("tmux -L " + socket + " -f /dev/null new-session -d -x 80 -y 24 'LANG=" +
      platform::PtyEnvironment::utf8Locale() + " sh " + (dir / "draw.sh").string() + "'");
  std::vector<std::string> tmuxRows;
  std::vector<std::string> ourRows;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    tmuxRows = kit::HeadlessReplay::readCapture(run("tmux -L " + socket + " capture-pane -p"));
    ours->settle();
    ourRows = ours->screen().lines();
    if (kit::HeadlessReplay::sameRows(ourRows, tmuxRows) && !ourRows.empty() &&
        ourRows[19].find("near") != std::string::npos) {
      break;
    }
  }
  run("tmux -L " + socket + " kill-server");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::string shown;
  for (std::size_t i = 0; i < std::max(ourRows.size(), tmuxRows.size()); ++i) {
    shown += (i < ourRows.size() ? ourRows[i] : "") + " | " +
             (i < tmuxRows.size() ? tmuxRows[i] : "") + "\n";
  }
  EXPECT_TRUE(kit::HeadlessReplay::sameRows(ourRows, tmuxRows)) << shown;
  EXPECT_NE(ourRows[19].find("near the ed"), std::string::npos) << shown;
}

}  // namespace
}  // namespace varnel
