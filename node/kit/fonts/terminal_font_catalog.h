#pragma once
// TerminalFontCatalog: which font the web terminal uses on this PC and the font files
// it may serve. A scan asks the terminal-font sources for a family, finds that family's
// files among the PC's fonts (FontIndex, FontPicker), hashes them and keeps the result
// as the announced WireTerminalFont plus a table of servable files keyed by SHA-256.
// The result survives restarts in "terminal-font.json".
//
//   auto catalog = TerminalFontCatalog::create(sources, dataDir / "terminal-font.json",
//                                              clock, log);
//   catalog->refresh();                  // at start and after each client's sign-in
//   auto font = catalog->current();      // what clients are told
//   auto bytes = catalog->data(sha256);  // the route's answer
//
// Scans run one at a time on a thread of their own (never the caller's): `refresh`
// queues one when the last look at the settings is at least 5 s old.
//
// Thread safety: thread-safe. `lock_` guards the announced font, the served table and
// the scan bookkeeping and is held only for short copies; `scanLock_` guards the index
// and is held for a whole scan. Lock order: scanLock_ before lock_. `data` reads and
// hashes a file on the caller's thread (blocking I/O) without holding lock_.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/job.h"
#include "node/core/fonts/font_folders.h"
#include "node/core/fonts/terminal_font_settings.h"
#include "node/kit/fonts/font_index.h"
#include "platform/instance/log_lines.h"
#include "node/wire/state/wire_terminal_font.h"

namespace varnel::kit {

class TerminalFontCatalog : public std::enable_shared_from_this<TerminalFontCatalog> {
 public:
  using Time = core::FontEntry::Time;

  struct Sources {
    std::vector<core::TerminalFontSettings::Reader> readers;
    std::vector<std::filesystem::path> folders;
    // The system's readers and font folders for this environment.
    static Sources system(const core::FontEnvironment& environment);
    // One reader named `source` (rank 0, no files) that always answers `family`.
    static Sources fixed(std::optional<std::string> family, std::string source,
                         std::vector<std::filesystem::path> folders);
  };

  struct Served {
    std::filesystem::path url;
    wire::WireTerminalFont::File file;
    Time modified = core::FontEntry::distantPast;  // the file's time when it was hashed
    bool operator==(const Served&) const = default;
  };

  // Starts a scan's body on a thread of its own; false when no thread could be made.
  using StartScan = std::function<bool(base::Job)>;

  // Loads the save file (when given) without reporting anything: a missing or damaged
  // file leaves nothing loaded. Blocks on reading it. `startScan` defaults to a
  // detached thread; `clock` must outlive the catalog.
  static std::shared_ptr<TerminalFontCatalog> create(Sources sources,
                                                     std::optional<std::filesystem::path> saveFile,
                                                     const base::Clock& clock, platform::LogLines log,
                                                     StartScan startScan = {});

  std::optional<wire::WireTerminalFont> current() const;
  std::optional<Served> served(std::string_view sha256) const;
  // Queues a scan when none is queued or running and the last look at the settings is
  // none or at least 5 s old. Returns at once.
  void refresh();
  // The bytes of the served file with that hash while the file is still exactly what
  // was announced; otherwise nothing, and a stale entry makes the next look immediate.
  // Blocks on reading the file (at most 16 MiB).
  std::optional<std::pair<std::string, wire::WireTerminalFont::File>> data(
      std::string_view sha256);
  // Blocks until no scan is queued or running. The owner calls it before the clock and
  // log it handed in go away.
  void waitForScans();

 private:
  TerminalFontCatalog(Sources sources, std::optional<std::filesystem::path> saveFile,
                      const base::Clock& clock, platform::LogLines log, StartScan startScan);
  void load();
  void scan();
  void rebuild(const core::TerminalFontSettings::Choice& choice);
  void clear();
  void save(const std::optional<wire::WireTerminalFont>& font,
            const std::map<std::string, Served>& served) const;
  static bool unchanged(const Served& entry);

  const Sources sources_;
  const std::optional<std::filesystem::path> saveFile_;
  const base::Clock& clock_;
  const platform::LogLines log_;
  const StartScan startScan_;

  mutable std::mutex lock_;
  std::optional<wire::WireTerminalFont> announced_;
  std::map<std::string, Served> served_;
  std::optional<core::TerminalFontSettings::Choice> choice_;
  std::optional<base::Clock::SteadyTime> checkedAt_;
  std::optional<base::Clock::SteadyTime> scannedAt_;  // none: the distant past
  bool scanning_ = false;
  std::condition_variable scansDone_;  // signalled when scanning_ turns false

  std::mutex scanLock_;
  FontIndex index_;  // guarded by scanLock_
};

}  // namespace varnel::kit
