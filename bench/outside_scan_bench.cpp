// outside_scan_bench: one round of the outside-session scan over a generated agent home of
// 500 project folders with 5,000 transcripts (20 folders active, the rest older than the
// window), warm (every summary cached), beside a bare walk that lists every folder and
// stats every transcript of the same tree, the least a scan that skipped nothing would do.
// The counter "summaries" is how many transcripts the warm rounds opened: 0 when no
// transcript changed.
//
//   ./outside_scan_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/testing/temp_folder.h"
#include "node/core/outside/external_scanner.h"

namespace {

namespace fs = std::filesystem;
using varnel::base::Date;
using varnel::core::ClaudeProcessControl;
using varnel::core::ClaudeProcessFacts;
using varnel::core::ClaudeSessionRecord;
using varnel::core::ClaudeStopStep;
using varnel::core::ExternalScanner;

constexpr int kFolders = 500;
constexpr int kPerFolder = 10;
// The first 20 folders hold 20 × 10 = 200 transcripts inside the window; the other 4,800 lie
// outside it.
constexpr int kActive = 20;
constexpr double kWindow = 86400;

// Answers every process question with "nothing there", so the agent processes running on the bench
// machine add neither results nor lookup time through this interface.
struct NoProcesses final : ClaudeProcessControl {
  std::vector<ClaudeSessionRecord> records(const std::string&) const override { return {}; }
  std::optional<ClaudeProcessFacts> facts(std::int32_t) const override { return std::nullopt; }
  bool isAlive(std::int32_t) const override { return false; }
  bool send(ClaudeStopStep, const ClaudeSessionRecord&, const ClaudeProcessFacts&) const override {
    return false;
  }
  std::set<std::string> unrecordedSessions(const std::optional<std::string>&,
                                           const std::set<std::int32_t>&) const override {
    return {};
  }
};

// Sets access and modification time alike, in whole seconds: the cast drops any fraction.
void setTime(const fs::path& path, double seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimes(path.c_str(), times);
}

struct Home {
  varnel::test_support::TempFolder folder{"varnel-outside-bench"};
  // Read once: the files are dated back from this value and the scan is given the same one, so
  // ages stay exact however long the tree takes to build.
  double now = static_cast<double>(::time(nullptr));
  Home() {
    const std::string line =
        R"({"type":"user","cwd":"/work/p","message":{"role":"user","content":"build it"}})"
        "\n" +
        std::string(2000, ' ') + "\n";
    for (int f = 0; f < kFolders; ++f) {
      const fs::path project = folder.path() / ("-work-p" + std::to_string(f));
      fs::create_directories(project);
      // Folders 0 to 19 are a minute old; the rest are 3 × 86,400 = 259,200 seconds old, well past
      // the window's edge.
      const double age = f < kActive ? 60 : 3 * kWindow;
      for (int t = 0; t < kPerFolder; ++t) {
        char id[40];
        // Folder 3, transcript 7 gives 00000000-0000-4000-8000-000003000007: unique across the
        // tree, and 36 characters plus the terminator fit the 40.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%06d%06d", f, t);
        const fs::path path = project / (std::string(id) + ".jsonl");
        // The temporary stream closes at the end of this statement, so its flush can't overwrite
        // the time set next.
        std::ofstream(path) << line;
        setTime(path, now - age);
      }
      // Must follow the inner loop, because creating a file in a folder renews the folder's own
      // modification time.
      setTime(project, now - age);
    }
  }
};

Home& home() {
  // Built on first use and shared, so both benchmarks measure the same tree and neither times its
  // creation.
  static Home made;
  return made;
}

void BM_ScanRoundWarm(benchmark::State& state) {
  auto scanner = std::make_unique<ExternalScanner>(
      ExternalScanner::Paths{home().folder.path().string(), "/nonexistent", std::nullopt},
      std::make_shared<NoProcesses>());
  const Date now = Date::fromSecondsSince1970(home().now);
  scanner->scan(kWindow, {}, std::set<std::int32_t>{}, now);  // cold: summaries cached
  const std::uint64_t warm = scanner->summaries();
  for (auto _ : state) {
    auto found = scanner->scan(kWindow, {}, std::set<std::int32_t>{}, now);
    benchmark::DoNotOptimize(found);
  }
  // A total over all timed iterations, less what the cold scan opened.
  state.counters["summaries"] = static_cast<double>(scanner->summaries() - warm);
}
BENCHMARK(BM_ScanRoundWarm)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Each iteration lists 501 folders and makes 500 + 5,000 = 5,500 stat calls.
void BM_BareWalk(benchmark::State& state) {
  const std::string root = home().folder.path().string();
  for (auto _ : state) {
    std::size_t files = 0;
    DIR* top = ::opendir(root.c_str());
    while (dirent* project = ::readdir(top)) {
      // Drops "." and ".."; generated names start with "-" or "0", so none is lost.
      if (project->d_name[0] == '.') continue;
      const std::string folder = root + "/" + project->d_name;
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      DIR* dir = ::opendir(folder.c_str());
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (::stat((folder + "/" + entry->d_name).c_str(), &info) == 0) ++files;
      }
      ::closedir(dir);
    }
    ::closedir(top);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_BareWalk)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
