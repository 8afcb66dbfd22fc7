#pragma once
// Test support for the end-to-end tests: the real agent CLI of agent-lab and its scripted
// model (../shared/agent-lab). Header-only; for the e2e test program only.
//
//   fs::path claude = agentLab::installedClaude();        // empty when it cannot be had
//   agentLab::ScriptedModel model;
//   ASSERT_TRUE(model.start(folder, rules));             // rules: the fake model's JSON
//   ... ANTHROPIC_BASE_URL=http://127.0.0.1:<model.port> ...
//   agentLab::PortedProgram peer;                        // any helper that prints its port
//   ASSERT_TRUE(peer.start({"python3", "peer.py"}, folder / "peer.out"));
//
// Thread safety: none needed; used from the test's thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::agentLab {

namespace fs = std::filesystem;

// A key of the fake model's liking; the CLI must be told to approve its last 20 characters.
inline constexpr char kApiKey[] = "sk-ant-api03-fakefakefakefakefakefakefakefake0000";

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string runShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Calls `condition` every 100 ms until it holds (true) or `seconds` have passed (false).
inline bool waitFor(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The pinned CLI (or `version`), installed on first use (under the cache's lock, see
// scripts/install-claude.sh): the last line the installer prints.
inline fs::path installedClaude(const std::string& version = {}) {
  std::string command = "VARNEL_SHARED_DIR='" + fs::path(VARNEL_AGENT_LAB_DIR).parent_path().string() + "' ";
  if (!version.empty()) command += "VARNEL_CLAUDE_VERSION='" + version + "' ";
  command += std::string(VARNEL_INSTALL_CLAUDE) + " 2>/dev/null";
  std::string path = runShell(command);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (const auto slash = path.rfind('\n'); slash != std::string::npos) path = path.substr(slash + 1);
  return path;
}

// A clean agent home and a workspace folder under `root`, and the pinned CLI (empty when
// it cannot be installed).
struct LabFolders {
  fs::path home, workspace, claude;
};
inline LabFolders makeLabFolders(const fs::path& root) {
  LabFolders out{root / "home", root / "ws", installedClaude()};
  fs::create_directories(out.home);
  fs::create_directories(out.workspace);
  return out;
}

// The agent's home `.claude.json`: onboarding done, the key approved, `trusted` trusted.
inline void writeAgentHome(const fs::path& home, const std::vector<fs::path>& trusted) {
  std::string projects;
  for (const fs::path& folder : trusted)
    projects += (projects.empty() ? "" : ", ") + std::string("\"") + folder.string() +
                "\": {\"hasTrustDialogAccepted\": true}";
  const std::string key = kApiKey;
  std::ofstream(home / ".claude.json")
      << R"({"hasCompletedOnboarding": true, "theme": "dark", "numStartups": 5,)"
      << R"( "customApiKeyResponses": {"approved": [")" << key.substr(key.size() - 20)
      << R"("], "rejected": []}, "projects": {)" << projects << "}}";
}

// A helper program (the scripted model, a recording peer) whose standard output goes to
// `output`; its first line there is the port it listens on. Ended with the object.
struct PortedProgram {
  pid_t pid = -1;
  int port = 0;
  PortedProgram() = default;
  PortedProgram(const PortedProgram&) = delete;
  PortedProgram& operator=(const PortedProgram&) = delete;
  ~PortedProgram() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start(std::vector<std::string> argv, const fs::path& output) {
    pid = fork();
    if (pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    waitFor([&] { return readText(output).find('\n') != std::string::npos; }, 30);
    const std::string text = readText(output);
    port = text.find('\n') == std::string::npos ? 0 : std::atoi(text.c_str());
    return port > 0;
  }
};

// fake-model.py on a port of its own, ended with the object. Every request body it gets
// is appended to `log` (one JSON line each).
struct ScriptedModel : PortedProgram {
  fs::path log;
  bool start(const fs::path& folder, const base::WireJSON& rules) {
    const fs::path rulesPath = folder / "rules.json";
    std::ofstream(rulesPath) << base::writeJson(rules).value();
    log = folder / "model-requests.jsonl";
    return PortedProgram::start({"python3", std::string(VARNEL_AGENT_LAB_DIR) + "/fake-model.py",
                                 "--port", "0", "--rules", rulesPath.string(), "--log",
                                 log.string()},
                                folder / "model.out");
  }
  // What the model was sent so far.
  std::string requests() const { return readText(log); }
};

}  // namespace varnel::agentLab
