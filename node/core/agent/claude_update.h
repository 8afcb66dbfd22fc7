#pragma once
// ClaudeUpdate: the rules about Claude Code updates that read its terminal.
//
// When a newer agent program has been installed, Claude Code shows a notice such
// as "✓ Update installed · Restart to apply" on its screen. The screen readers
// drop that line from prompts, live replies and the input box, so it is never
// mistaken for the agent's own text.
//
//   ClaudeUpdate::containsNotice("✓ Update installed · Restart to apply")  // true
//   ClaudeUpdate::containsNotice("the line Update installed appeared")     // false
//
// Thread safety: pure functions over constants; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::ClaudeUpdate {

// The check marks that may stand before the notice.
inline constexpr std::array<char32_t, 3> marks{U'\u2713', U'\u2714', U'\u221A'};
// The notice's words.
inline constexpr std::string_view kNotice = "Update installed";

// True when one screen line carries the update notice: an occurrence of
// "Update installed" with only spaces before it, or a check mark as the nearest
// character before it, or a gap of at least two spaces before it (a column
// break); and after it only white space, or " ·", " via ", "…" or " …".
// No-break spaces count as spaces. Pure.
bool containsNotice(std::string_view line);

// True when a line below the last horizontal rule row (`ruleRows`, the indexes of
// the screen's rule rows), or of the last four lines when there is none, carries
// the notice.
bool noticeShown(const std::vector<std::string>& lines, const std::vector<std::size_t>& ruleRows);

// "2.1.3 (Claude Code)" gives {2, 1, 3}: the first word, 2 to 4 decimal parts.
std::optional<std::vector<std::int64_t>> version(std::string_view text);
// Strictly higher, position by position (a missing part counts as 0); false when
// either text is unreadable.
bool isNewer(std::string_view version, std::string_view than);
// The name of a pending update: the installed version when it is newer than the
// running one; else "notice <installed or ?>" while the notice is shown.
std::optional<std::string> pendingKey(const std::optional<std::string>& running,
                                      const std::optional<std::string>& installed,
                                      bool noticeShown);

// One session's state as the update runner sees it.
struct Facts {
  bool running = false;
  bool working = false;
  std::int64_t runningAgents = 0;
  std::int64_t cards = 0;
  bool switching = false;
  std::int64_t unsent = 0;
  bool emptyDraft = true;
  bool liveReply = false;
  bool recordBusy = false;
  std::optional<double> lastInput;  // seconds, same clock as `now`
  bool operator==(const Facts&) const = default;
};

enum class Blocker {
  NotRunning,
  Working,
  Agents,
  Card,
  Switching,
  Unsent,
  Draft,
  LiveReply,
  Busy,
  Typing
};
std::string_view rawValue(Blocker blocker);
std::optional<Blocker> blockerFromRaw(std::string_view text);

// The first reason the session must not be restarted now, or nothing.
std::optional<Blocker> blocker(const Facts& facts, double now, double quiet);
// Seconds before the next attempt after `failures` failed ones: base * 3^(n-1),
// at most 24 * base; 0 for none.
double backoff(std::int64_t failures, double base);

}  // namespace varnel::core::ClaudeUpdate
