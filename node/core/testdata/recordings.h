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

#include <gtest/gtest.h>

#include "base/json/wire_json.h"
#include "base/text/grapheme.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core::recordings {

namespace fs = std::filesystem;

inline fs::path sharedCorpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

inline fs::path ownRecordings() {
  return fs::path(VARNEL_SOURCE_DIR) / "node" / "core" / "testdata" / "claude-code";
}

// Every folder of recordings, the shared corpus first. A test that walks them fails when
// the shared corpus is not there, rather than passing over nothing.
inline std::vector<fs::path> folders() {
  if (!fs::is_directory(sharedCorpus())) ADD_FAILURE() << "no corpus at " << sharedCorpus();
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

// The lines of a named fixture file. A file that is not there fails the test
// that named it, with its path, instead of reading as empty.
inline std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    ADD_FAILURE() << "no fixture at " << path;
    return {};
  }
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

// A screen capture with its styles (tmux capture-pane -e: SGR sequences and
// text, one row per line) as styled rows. Faint as the node's emulator counts
// it: SGR 2, or a foreground from the greys the agent draws hints in. The
// capture writes only changes of style, also from one row to the next, so the
// style carries over.
struct CaptureStyle {
  bool dim = false;
  bool grey = false;
  bool inverse = false;
};

inline StyledLine styledCaptureLine(std::string_view line, CaptureStyle& style) {
  bool& dim = style.dim;
  bool& grey = style.grey;
  bool& inverse = style.inverse;
  StyledLine out;
  auto sgr = [&](std::string_view params) {
    std::vector<int> codes;
    int value = 0;
    bool any = false;
    for (char c : params) {
      if (c == ';' || c == ':') {
        codes.push_back(any ? value : 0);
        value = 0;
        any = false;
      } else if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        any = true;
      }
    }
    codes.push_back(any ? value : 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const int code = codes[i];
      if (code == 0) {
        dim = grey = inverse = false;
      } else if (code == 2) {
        dim = true;
      } else if (code == 22) {
        dim = false;
      } else if (code == 7) {
        inverse = true;
      } else if (code == 27) {
        inverse = false;
      } else if (code == 39 || (code >= 30 && code <= 37)) {
        grey = false;
      } else if (code >= 90 && code <= 97) {
        grey = code == 90;
      } else if ((code == 38 || code == 48) && i + 1 < codes.size()) {
        const bool indexed = codes[i + 1] == 5;
        if (code == 38) {
          const int index = indexed && i + 2 < codes.size() ? codes[i + 2] : -1;
          grey = index == 8 || (index >= 240 && index <= 248);
        }
        i += indexed ? 2 : 4;
      }
    }
  };
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == '\x1b' && at + 1 < line.size() && line[at + 1] == '[') {
      std::size_t end = at + 2;
      while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E)) ++end;
      if (end < line.size() && line[end] == 'm') sgr(line.substr(at + 2, end - at - 2));
      at = end + 1;
      continue;
    }
    std::size_t next = line.find('\x1b', at);
    if (next == std::string_view::npos) next = line.size();
    out.append(line.substr(at, next - at), dim || grey, inverse);
    at = next;
  }
  out.trimTrailingSpaces();
  return out;
}

// The screen of a capture: its styled rows when the .ansi file lies beside
// the .txt one, else the plain rows.
inline TerminalScreen capturedScreen(const fs::path& txt) {
  fs::path ansi = txt;
  ansi.replace_extension(".ansi");
  if (!fs::exists(ansi)) return TerminalScreen(readLines(txt));
  std::vector<StyledLine> styled;
  CaptureStyle style;
  for (const std::string& line : readLines(ansi)) styled.push_back(styledCaptureLine(line, style));
  return TerminalScreen::fromStyled(std::move(styled));
}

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
