#pragma once
// Test support for the end-to-end tests that run the real agent CLI of agent-lab: reading a
// file whole, a shell command's output, the installed CLI's path and the scripted model.
// Test code only.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace varnel::e2e {

inline std::string readText(const std::filesystem::path& path) {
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

// The agent CLI installed by agent-lab (its last output line), or an empty path.
inline std::filesystem::path installedClaude() {
  std::string path = runShell(std::string(VARNEL_AGENT_LAB_DIR) + "/install-claude 2>/dev/null");
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (const auto cut = path.rfind('\n'); cut != std::string::npos) path = path.substr(cut + 1);
  return path;
}

// The scripted model: its first output line is its port. Ended with the object.
struct FakeModel {
  pid_t pid = -1;
  int port = 0;
  FakeModel() = default;
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;
  ~FakeModel() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start(const std::filesystem::path& rules, const std::filesystem::path& output) {
    pid = fork();
    if (pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      const std::string script = std::string(VARNEL_AGENT_LAB_DIR) + "/fake-model.py";
      execlp("python3", "python3", script.c_str(), "--port", "0", "--rules", rules.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = readText(output);
      if (text.find('\n') != std::string::npos) {
        port = std::stoi(text);
        return port > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace varnel::e2e
