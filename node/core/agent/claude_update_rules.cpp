// The version, pending-key, blocker and back-off rules of ClaudeUpdate.
#include <algorithm>
#include <cmath>

#include "node/core/agent/claude_update.h"

namespace varnel::core::ClaudeUpdate {
namespace {

// Writes the parsed numbers, not the source text, so "2.0.02 (Claude Code)" and "2.0.2" give the
// same key.
std::string joined(const std::vector<std::int64_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(numbers[i]);
  }
  return out;
}

// Same order as the enumerators of Blocker: rawValue and blockerFromRaw convert by position, so a
// new blocker must be added at the same place in both.
constexpr std::array<std::string_view, 10> kBlockerNames = {
    "notRunning", "working", "agents",    "card", "switching",
    "unsent",     "draft",   "liveReply", "busy", "typing"};

}  // namespace

bool noticeShown(const std::vector<std::string>& lines, const std::vector<std::size_t>& ruleRows) {
  std::size_t start = lines.size() > 4 ? lines.size() - 4 : 0;
  // The lowest rule row is the largest index, so `ruleRows` need not be sorted. When that rule is
  // the last line, nothing is left to search and the answer is false.
  if (!ruleRows.empty()) start = *std::max_element(ruleRows.begin(), ruleRows.end()) + 1;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (containsNotice(lines[i])) return true;
  }
  return false;
}

std::optional<std::vector<std::int64_t>> version(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  // Without a later space find returns npos, and substr clamps the count to the end of the text.
  const std::string_view word = text.substr(begin, text.find(' ', begin) - begin);
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    const std::string_view piece =
        word.substr(start, dot == std::string_view::npos ? word.npos : dot - start);
    // Eighteen digits always fit in 64 bits, so stoll below cannot overflow. The empty check
    // rejects "2..1" and also a trailing dot, as in "2.1.".
    if (piece.empty() || piece.size() > 18 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    numbers.push_back(std::stoll(std::string(piece)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() < 2 || numbers.size() > 4) return std::nullopt;
  return numbers;
}

bool isNewer(std::string_view first, std::string_view than) {
  const auto a = version(first);
  const auto b = version(than);
  if (!a || !b) return false;
  // Parts compare as numbers, so 2.10.0 is above 2.9.9, and the first difference decides.
  for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    const std::int64_t x = i < a->size() ? (*a)[i] : 0;
    const std::int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> pendingKey(const std::optional<std::string>& running,
                                      const std::optional<std::string>& installed,
                                      bool noticeShown) {
  const auto runningVersion = running ? version(*running) : std::nullopt;
  const auto installedVersion = installed ? version(*installed) : std::nullopt;
  // Two readable versions settle the matter alone: when the installed one is not newer, the result
  // is nothing even while the notice is shown. The notice counts only if at least one version is
  // absent or unreadable.
  if (runningVersion && installedVersion) {
    if (isNewer(*installed, *running)) return joined(*installedVersion);
    return std::nullopt;
  }
  if (noticeShown) return "notice " + (installedVersion ? joined(*installedVersion) : "?");
  return std::nullopt;
}

std::string_view rawValue(Blocker blocker) { return kBlockerNames[static_cast<int>(blocker)]; }

std::optional<Blocker> blockerFromRaw(std::string_view text) {
  for (std::size_t i = 0; i < kBlockerNames.size(); ++i) {
    if (kBlockerNames[i] == text) return static_cast<Blocker>(i);
  }
  return std::nullopt;
}

// The order of the checks is the priority: a session with several reasons reports the first.
// Default Facts give NotRunning.
std::optional<Blocker> blocker(const Facts& facts, double now, double quiet) {
  if (!facts.running) return Blocker::NotRunning;
  if (facts.working) return Blocker::Working;
  if (facts.runningAgents > 0) return Blocker::Agents;
  if (facts.cards > 0) return Blocker::Card;
  if (facts.switching) return Blocker::Switching;
  if (facts.unsent > 0) return Blocker::Unsent;
  if (!facts.emptyDraft) return Blocker::Draft;
  if (facts.liveReply) return Blocker::LiveReply;
  if (facts.recordBusy) return Blocker::Busy;
  // The comparison is strict: with now 100 and quiet 60, input at 41 still blocks, input at 40
  // does not.
  if (facts.lastInput && now - *facts.lastInput < quiet) return Blocker::Typing;
  return std::nullopt;
}

double backoff(std::int64_t failures, double base) {
  if (failures <= 0) return 0;
  // Keeps the power small for a long run of failures. With a positive base the clamp does not
  // alter the result, since the fifth step, 81 * base, is already over the cap. For base 300 the
  // delays are 300, 900, 2700, then 7200 instead of 8100.
  const std::int64_t k = std::min<std::int64_t>(failures, 5);
  return std::min(base * std::pow(3.0, static_cast<double>(k - 1)), 24 * base);
}

}  // namespace varnel::core::ClaudeUpdate
