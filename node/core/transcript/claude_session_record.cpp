/*
 * Turns per-process JSON records into values and tells whether a record belongs to a given
 * process. readFolder lists and sorts the candidate files, then hands the bytes of each to
 * sessionRecord, which refuses a record only for bad JSON, pid or session id and otherwise leaves
 * unfit fields unset. The start text goes through both processStart and processStartTicks, and
 * each isSameProcess overload compares one of the two results. No state is kept between calls.
 */
#include "node/core/transcript/claude_session_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/json/wire_json.h"
#include "base/json/wire_json_members.h"
#include "node/core/transcript/read_only_file.h"

namespace varnel::core {

namespace {

using base::Date;
using base::stringMember;
using base::WireJSON;

std::optional<double> numberMember(const WireJSON& json, std::string_view key) {
  const WireJSON* value = json[key];
  return value ? value->numberValue() : std::nullopt;
}

// Setting bit 0x20 folds the two cases of an ASCII letter: 'T' (0x54) becomes 't' (0x74). Some
// other characters pair up as well ('@' and '`'), so one side has to be letters only, as the day
// and month names are.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The length limits keep the value far below int overflow. The pointer check demands that the
// whole text was used: "5x" stops at the x and gives nothing.
std::optional<int> recordNumber(std::string_view text, std::size_t minDigits, std::size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<bool> ClaudeSessionRecord::isSameProcess(Date startedAt,
                                                       const ZoneOffset& zone) const {
  if (!processStart) return std::nullopt;
  if (std::fabs(processStart->secondsSince(startedAt)) <= 2) return true;
  // The date may be local wall-clock time that was read as UTC, so the offset is taken off: at
  // UTC+9, 09:00 minus 32400 s is 00:00 UTC.
  const Date shifted = processStart->adding(-static_cast<double>(zone(*processStart)));
  return std::fabs(shifted.secondsSince(startedAt)) <= 2;
}

std::optional<bool> ClaudeSessionRecord::isSameProcess(std::uint64_t startTicks) const {
  if (!processStartTicks) return std::nullopt;
  return *processStartTicks == startTicks;
}

namespace TranscriptParser {

std::optional<std::uint64_t> processStartTicks(std::string_view text) {
  // The largest 64-bit value has 20 digits; a 20-digit number above it is refused by from_chars as
  // out of range.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t ticks = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return ticks;
}

std::optional<Date> processStart(std::string_view text) {
  std::array<std::string_view, 5> pieces;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', i), text.size());
    // A sixth piece has to stop the parse here, before it is written past the end of the array.
    if (count == pieces.size()) return std::nullopt;
    pieces[count++] = text.substr(i, end - i);
    i = end;
  }
  if (count != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The weekday only has to be a known name; it is not compared with the date.
  if (std::none_of(kDays.begin(), kDays.end(),
                   [&](std::string_view day) { return equalsIgnoringAsciiCase(day, pieces[0]); })) {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoringAsciiCase(kMonths[i], pieces[1])) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  const auto day = recordNumber(pieces[2], 1, 2);
  const auto year = recordNumber(pieces[4], 4, 4);
  const std::string_view time = pieces[3];
  // The shortest time that can pass is "1:2:3", five characters.
  if (!day || !year || time.size() < 5) return std::nullopt;
  const std::size_t c1 = time.find(':');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto hour = recordNumber(time.substr(0, c1), 1, 2);
  const auto minute = recordNumber(time.substr(c1 + 1, c2 - c1 - 1), 1, 2);
  const auto second = recordNumber(time.substr(c2 + 1), 1, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Without this check sys_days would roll a missing day over: Feb 30 2026 would become Mar 2.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // Days before 1970 are negative while the time of day still counts forward: Dec 31 1969 23:59:59
  // is -86400 + 86399 = -1.
  return Date::fromSecondsSince1970(static_cast<double>(days * 86400 + *hour * 3600 +
                                                        *minute * 60 + *second));
}

std::optional<ClaudeSessionRecord> sessionRecord(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  const WireJSON& json = parsed.value();
  if (!json.isObject()) return std::nullopt;
  const std::optional<double> pid = numberMember(json, "pid");
  // The negated comparisons also turn away NaN. The range has to be settled before the cast below,
  // because converting a double that does not fit an int32 is undefined; a fraction is cut off,
  // 1234.7 to 1234.
  if (!pid || !(*pid > 0) || !(*pid < 2147483647.0)) return std::nullopt;
  const std::string* session = stringMember(json, "sessionId");
  if (!session || session->empty()) return std::nullopt;

  ClaudeSessionRecord record;
  record.pid = static_cast<std::int32_t>(*pid);
  record.sessionID = *session;
  const std::string* status = stringMember(json, "status");
  // Any other status, "waiting" included, leaves busy unset, which is distinct from false.
  if (status && (*status == "busy" || *status == "shell")) record.busy = true;
  if (status && *status == "idle") record.busy = false;
  // "startedAt" stands in only when "updatedAt" is absent; an "updatedAt" that is not a number
  // leaves the field unset. Both are milliseconds.
  const std::optional<double> updated =
      json["updatedAt"] ? numberMember(json, "updatedAt") : numberMember(json, "startedAt");
  if (updated) record.updatedAt = Date::fromSecondsSince1970(*updated / 1000.0);
  const std::string* nameSource = stringMember(json, "nameSource");
  const std::string* name = stringMember(json, "name");
  if (!(nameSource && *nameSource == "derived") && name && !name->empty()) record.name = *name;
  if (const std::string* kind = stringMember(json, "kind")) {
    record.interactive = *kind == "interactive";
  }
  if (status && *status == "waiting") {
    const std::string* waitingFor = stringMember(json, "waitingFor");
    record.waiting = waitingFor && !waitingFor->empty()
                         ? *waitingFor
                         : std::string(ClaudeSessionRecord::waitingPermission);
  }
  if (const std::string* cwd = stringMember(json, "cwd")) record.cwd = *cwd;
  // At most one of the two parsers accepts a text: a date needs five pieces parted by spaces,
  // ticks allow no space.
  if (const std::string* start = stringMember(json, "procStart")) {
    record.processStart = processStart(*start);
    record.processStartTicks = processStartTicks(*start);
  }
  const std::string* entrypoint = stringMember(json, "entrypoint");
  record.oneShot = entrypoint && *entrypoint == "sdk-cli";
  const std::string* version = stringMember(json, "version");
  if (version && !version->empty()) record.version = *version;
  const std::string* domain = stringMember(json, "pidDomain");
  if (domain && !domain->empty()) record.pidDomain = *domain;
  return record;
}

}  // namespace TranscriptParser

namespace ClaudeSessionRecords {

std::vector<ClaudeSessionRecord> readFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code error;
  // The error_code overloads keep a missing folder or a failing step from throwing; paths found
  // before a failure are still read.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kindError;
    // Each entry has its own error code, so one unreadable entry is skipped without ending the
    // listing.
    if (!it->is_regular_file(kindError) || kindError) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".json")) paths.push_back(it->path().string());
  }
  // Directory order is unspecified. The sort compares characters, not numbers: "1000.json" comes
  // before "200.json".
  std::sort(paths.begin(), paths.end());
  std::vector<ClaudeSessionRecord> records;
  for (const std::string& path : paths) {
    const auto bytes = ReadOnlyFile::readSmall(path, maxRecordBytes);
    if (!bytes) continue;
    if (auto record = TranscriptParser::sessionRecord(*bytes)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace ClaudeSessionRecords

}  // namespace varnel::core
