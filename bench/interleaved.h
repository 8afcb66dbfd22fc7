#pragma once
// What the benchmarks that compare two things on a shared machine use: the figures of each
// side come from rounds taken in turn (A, B, A, B, ...), so that load arriving or leaving
// lands on both; each figure is the median of its rounds, with the spread (lowest and
// highest round). CPU time is read per thread from the kernel's scheduler statistics (in
// nanoseconds), for this process or another one.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace varnel::bench {

// Nanoseconds on a CPU of every thread of `pid` (0: this process) so far, without the
// threads `except` (thread ids). Threads that ended are not counted: measure processes whose
// threads outlive the measurement.
inline double cpuNanoseconds(pid_t pid, const std::vector<pid_t>& except) {
  const std::string folder = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  double total = 0;
  DIR* tasks = ::opendir(folder.c_str());
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (std::find(except.begin(), except.end(), static_cast<pid_t>(std::stol(entry->d_name))) != except.end())
      continue;
    std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
    double ran = 0;
    if (stat >> ran) total += ran;
  }
  ::closedir(tasks);
  return total;
}

inline double cpuNanoseconds(pid_t pid = 0, pid_t except = 0) {
  return cpuNanoseconds(pid, std::vector<pid_t>{except});
}

inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The machine's load average over the last minute, as the report names the load.
inline double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Figures by name, one value per round.
class Rounds {
 public:
  void add(const std::string& name, double value) { values_[name].push_back(value); }
  // Sets `name` (the median), `name_lo` and `name_hi` (the lowest and highest round).
  void report(benchmark::State& state) const {
    for (const auto& [name, values] : values_) {
      state.counters[name] = percentile(values, 0.5);
      state.counters[name + "_lo"] = *std::min_element(values.begin(), values.end());
      state.counters[name + "_hi"] = *std::max_element(values.begin(), values.end());
    }
  }
  // The same as a table on stderr, easier to read than the counters.
  void print(const char* title) const {
    std::fprintf(stderr, "%s (load %.1f): median [lowest, highest] of %zu rounds\n", title, loadAverage(),
                 values_.empty() ? std::size_t{0} : values_.begin()->second.size());
    for (const auto& [name, values] : values_) {
      std::fprintf(stderr, "  %-28s %10.3f  [%.3f, %.3f]\n", name.c_str(), percentile(values, 0.5),
                   *std::min_element(values.begin(), values.end()),
                   *std::max_element(values.begin(), values.end()));
    }
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace varnel::bench
