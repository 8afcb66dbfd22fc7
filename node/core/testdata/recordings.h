#pragma once
// Recordings: the folders of recorded Claude Code sessions that the core's tests
// walk, and the few readers they share. Test support only (no library code).
//
// A folder of recordings is laid out like the shared corpus: hooks/<scenario>.jsonl
// (one {"path", "headers", "body"} line per hook the agent posted) and
// transcripts/<scenario>/projects/<project>/<session>.jsonl (with subagents/
// beside it), copies of what the agent wrote under $HOME/.claude/projects. The
// folders walked are the shared corpus, the core's own recordings beside this
// file, and every folder named in VARNEL_RECORDINGS (separated by ':'), so a new
// set of recordings is checked without touching the tests.
//
//   for (const Scenario& scenario : recordedScenarios()) { ... scenario.hookBodies() ... }
//
// Thread safety: plain functions over files that nothing writes while tests run.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core::recordings {

namespace fs = std::filesystem;

inline fs::path sharedCorpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

inline fs::path ownRecordings() {
  return fs::path(VARNEL_SOURCE_DIR) / "node" / "core" / "testdata" / "claude-code";
}

// Every folder of recordings, the shared corpus first.
inline std::vector<fs::path> folders() {
  std::vector<fs::path> out{sharedCorpus(), ownRecordings()};
  if (const char* extra = std::getenv("VARNEL_RECORDINGS")) {
    std::string_view rest = extra;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) out.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

inline std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recorder wrote {"path", "headers", "body"} per POST, the body last; the
// body's own bytes are what the node receives. Empty when the line has none.
inline std::string hookBody(const std::string& recorded) {
  const std::size_t start = recorded.find(R"("body": )");
  const std::size_t end = recorded.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start + 8) return {};
  return recorded.substr(start + 8, end - start - 8);
}

// The member at `path` (object keys, outermost first); nullptr when a step is
// missing, so a check on a recording that lacks it fails instead of crashing.
inline const base::WireJSON* memberAt(const base::WireJSON& value,
                                      std::initializer_list<std::string_view> path) {
  const base::WireJSON* at = &value;
  for (std::string_view key : path) {
    at = (*at)[key];
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The string at `path`; nothing when it is missing or of another kind.
inline std::optional<std::string> textAt(const base::WireJSON& value,
                                         std::initializer_list<std::string_view> path) {
  const base::WireJSON* at = memberAt(value, path);
  const std::string* text = at != nullptr ? at->stringValue() : nullptr;
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

struct Scenario {
  fs::path folder;
  std::string name;

  // "<folder>: <scenario>", for traces.
  std::string label() const { return folder.string() + ": " + name; }
  fs::path hooksFile() const { return folder / "hooks" / (name + ".jsonl"); }
  std::vector<std::string> hookLines() const { return readLines(hooksFile()); }
  // Where the recording keeps a file the agent wrote under
  // $HOME/.claude/projects/; empty when the path is not under such a folder.
  fs::path localCopy(std::string_view writtenPath) const {
    constexpr std::string_view kProjects = "/projects/";
    const std::size_t at = writtenPath.rfind(kProjects);
    if (at == std::string_view::npos) return {};
    return folder / "transcripts" / name / "projects" / writtenPath.substr(at + kProjects.size());
  }
};

// Every scenario with recorded hooks, folder by folder, by name.
inline std::vector<Scenario> scenariosWithHooks() {
  std::vector<Scenario> out;
  for (const fs::path& folder : folders()) {
    const fs::path hooks = folder / "hooks";
    if (!fs::is_directory(hooks)) continue;
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(hooks)) {
      if (file.path().extension() == ".jsonl") names.push_back(file.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (std::string& name : names) out.push_back(Scenario{folder, std::move(name)});
  }
  return out;
}

// Every transcript file (main and subagent) of every folder.
inline std::vector<fs::path> transcriptFiles() {
  std::vector<fs::path> out;
  for (const fs::path& folder : folders()) {
    const fs::path transcripts = folder / "transcripts";
    if (!fs::is_directory(transcripts)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(transcripts)) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
        out.push_back(entry.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnel::core::recordings
