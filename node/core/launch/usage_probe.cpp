/*
 * Turns the output of a usage probe and the limits in status lines into one set of plan limits.
 * ClaudeProbe::parse collects records line by line, and its usage method hands on the structured
 * report or reads the result text through UsageReport::parse, which resolves reset phrases with an
 * ICU calendar in the right zone. LiveRateLimits::update keeps the time at which the live values
 * last changed. PlanUsage::combine weighs that time against the report's to choose a source for
 * each limit. Unreadable input is mostly dropped piece by piece, so one bad line or element does
 * not cost the rest.
 */
#include "node/core/launch/usage_probe.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "base/text/character_properties.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/session/checked_integer.h"

namespace varnel::core {
namespace {

using base::Date;
using base::WireJSON;

// Accepts a null object so that lookups can be chained: limitEntry passes the result of one lookup
// straight in, whether or not that member exists.
const std::string* stringMember(const WireJSON* object, std::string_view key) {
  if (!object) return nullptr;
  const WireJSON* member = (*object)[key];
  return member ? member->stringValue() : nullptr;
}

// A time zone by IANA id; nothing when ICU does not know it.
std::unique_ptr<icu::TimeZone> knownZone(std::string_view id) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  // ICU answers an unknown id with a placeholder zone rather than null, so the result must be
  // compared with that zone as well.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  return zone;
}

std::unique_ptr<icu::GregorianCalendar> calendarIn(std::string_view zoneID) {
  std::unique_ptr<icu::TimeZone> zone = knownZone(zoneID);
  // getGMT returns a shared zone owned by ICU; the calendar takes ownership of its zone, so it
  // needs a copy.
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), status);
  if (U_FAILURE(status)) return nullptr;
  // Settles wall times around clock changes: one that occurs twice means the first occurrence, and
  // one that is skipped moves to the next valid time, so 2:30 in a gap from 2:00 to 3:00 becomes
  // 3:00.
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  return calendar;
}

// "3:30PM" / "3PM" (already upper-cased): hour 0-23 and minute.
std::optional<std::pair<int, int>> clockTime(std::string_view text) {
  // `i` is the shared read position: each call of digits moves it on, and what is left at the end
  // must be exactly the marker. "3 PM" and "3PM." therefore fail. Taking at most two digits also
  // keeps std::stoi within range.
  std::size_t i = 0;
  auto digits = [&](std::size_t most) {
    std::size_t start = i;
    while (i < text.size() && i - start < most && text[i] >= '0' && text[i] <= '9') ++i;
    return text.substr(start, i - start);
  };
  const std::string_view hourText = digits(2);
  if (hourText.empty()) return std::nullopt;
  const int hour = std::stoi(std::string(hourText));
  int minute = 0;
  if (i < text.size() && text[i] == ':') {
    ++i;
    const std::string_view minuteText = digits(2);
    if (minuteText.size() != 2) return std::nullopt;
    minute = std::stoi(std::string(minuteText));
  }
  const std::string_view marker = text.substr(i);
  if ((marker != "AM" && marker != "PM") || hour < 1 || hour > 12 || minute > 59) {
    return std::nullopt;
  }
  // The remainder maps 12 to 0 before the afternoon is added: 12AM gives 0, 12PM gives 12, and
  // 3:30PM gives 15 and 30.
  return std::pair{hour % 12 + (marker == "PM" ? 12 : 0), minute};
}

// ICU works out the instant from the fields set earlier when getTime is called, so this is where a
// failure of that step shows.
std::optional<Date> fromCalendar(icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  const UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return Date::fromMilliseconds(millis);
}

// `month0` counts from 0 and must lie in 0 to 11, as it indexes the table. Century years are leap
// years only when divisible by 400: 2000 has a February 29, 2100 does not.
int daysInMonth(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

std::optional<UsageReport::Entry> limitEntry(const WireJSON& element) {
  const WireJSON* percent = element["percent"];
  if (!percent || !percent->isNumber()) return std::nullopt;
  const std::string* group = stringMember(&element, "group");
  const std::string* kind = stringMember(&element, "kind");
  if (!group) return std::nullopt;
  UsageReport::Scope scope;
  if (*group == "session") {
    scope.kind = UsageReport::Scope::Kind::Session;
  } else if (*group == "weekly") {
    scope.kind = UsageReport::Scope::Kind::Week;
    // A weekly limit that is not for all models must yield a name. Without one the element is
    // dropped, because an entry with no model would be taken for the overall weekly limit.
    if (!kind || *kind != "weekly_all") {
      const WireJSON* scopeObject = element["scope"];
      const std::string* name =
          scopeObject ? stringMember((*scopeObject)["model"], "display_name") : nullptr;
      // A limit tied to a surface instead of a model shows that name in the model's place.
      if (!name && scopeObject) name = stringMember((*scopeObject)["surface"], "display_name");
      if (!name) return std::nullopt;
      scope.model = *name;
    }
  } else {
    return std::nullopt;
  }
  // Percentages may be fractional, and halves round away from zero: 36.5 becomes 37. An element
  // whose number gives no integer is dropped.
  const std::optional<std::int64_t> used =
      checkedInteger(*percent->numberValue(), FloatingRounding::ToNearestOrAwayFromZero);
  if (!used) return std::nullopt;
  std::optional<Date> resets;
  // A reset time that is missing or unreadable does not cost the entry; it just has no reset.
  if (const std::string* text = stringMember(&element, "resets_at")) {
    resets = UsageReport::isoDate(*text);
  }
  return UsageReport::Entry{scope, *used, resets};
}

}  // namespace

// ---- UsageReport ----

std::vector<UsageReport::Entry> UsageReport::modelWeeks() const {
  std::vector<Entry> out;
  for (const Entry& entry : entries) {
    // modelLimits dereferences the model of what this returns, so the test for a present model
    // must stay.
    if (entry.scope.kind == Scope::Kind::Week && entry.scope.model) out.push_back(entry);
  }
  return out;
}

std::optional<UsageReport> UsageReport::parse(const WireJSON* rateLimits) {
  if (!rateLimits) return std::nullopt;
  const WireJSON* limits = (*rateLimits)["limits"];
  if (!limits || !limits->arrayValue()) return std::nullopt;
  UsageReport report;
  // An empty array, or one with no readable element, still gives a report, though without entries.
  for (const WireJSON& element : *limits->arrayValue()) {
    if (auto entry = limitEntry(element)) report.entries.push_back(std::move(*entry));
  }
  return report;
}

UsageReport UsageReport::parse(std::string_view text, Date now, std::string_view timeZone) {
  // Groups: 1 session or week, 2 the name in brackets, 3 the percentage, 4 the reset phrase, 5 the
  // zone. "Current week (Opus): 12% used · resets Jan 5 at 3pm (Europe/Berlin)" yields "week",
  // "Opus", "12", "Jan 5 at 3pm" and "Europe/Berlin". The phrase is matched lazily; a greedy match
  // would swallow the zone. The middle dot is written as its two UTF-8 bytes.
  static const std::regex kLine(
      "^Current (session|week)(?: \\(([^)]+)\\))?: (\\d+)% used(?: \xC2\xB7 resets (.+?))?"
      "(?: \\(([A-Za-z_]+/[A-Za-z_/]+)\\))?\\s*$");
  UsageReport report;
  for (std::string_view raw : base::text::nonEmptyLines(text)) {
    const std::string line(base::text::trimmingWhitespace(raw));
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    std::int64_t used = 0;
    // The pattern sets no limit on the number of digits, so std::stoll can throw out_of_range;
    // such a line is skipped.
    try {
      std::size_t consumed = 0;
      used = std::stoll(match[3].str(), &consumed);
    } catch (const std::exception&) {
      continue;
    }
    Entry entry;
    entry.usedPercent = used;
    if (match[1].str() == "session") {
      entry.scope = Scope{Scope::Kind::Session, std::nullopt};
    } else {
      entry.scope = Scope{Scope::Kind::Week, std::nullopt};
      // "all models" is stored as no model, the same form limitEntry gives an overall weekly
      // limit, so combine can treat both sources alike.
      if (match[2].matched && match[2].str() != "all models") entry.scope.model = match[2].str();
    }
    std::string zone(timeZone);
    if (match[5].matched && knownZone(match[5].str())) zone = match[5].str();
    if (match[4].matched) entry.resetsAt = resetDate(match[4].str(), now, zone);
    report.entries.push_back(std::move(entry));
  }
  return report;
}

std::optional<Date> UsageReport::resetDate(std::string_view phrase, Date now,
                                           std::string_view zone) {
  std::string upper(phrase);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
  std::unique_ptr<icu::GregorianCalendar> calendar = calendarIn(zone);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Loaded with the current instant so that the year read below is the year in the given zone,
  // which near New Year can differ from the year in UTC.
  calendar->setTime(now.milliseconds(), status);
  if (U_FAILURE(status)) return std::nullopt;

  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // "MMM d AT h:mma" / "MMM d AT ha"
  const std::size_t at = upper.find(" AT ");
  // The size test guards the reads at index 3 and from index 4. In "JAN AT 3PM" the " AT " starts
  // at 3, so at - 4 wraps to a huge count, the day text becomes "AT 3PM", and the length test
  // below rejects it.
  if (at != std::string::npos && upper.size() > 4 && upper[3] == ' ') {
    const auto month =
        std::find(std::begin(kMonths), std::end(kMonths), std::string_view(upper).substr(0, 3));
    const std::string dayText = upper.substr(4, at - 4);
    const auto time = clockTime(std::string_view(upper).substr(at + 4));
    if (month != std::end(kMonths) && time && !dayText.empty() && dayText.size() <= 2 &&
        std::all_of(dayText.begin(), dayText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int month0 = static_cast<int>(month - std::begin(kMonths));
      const int day = std::stoi(dayText);
      const int year = calendar->get(UCAL_YEAR, status);
      // ICU calendars are lenient by default and would roll February 30 into March, so the day is
      // checked against its month first.
      if (U_FAILURE(status) || day < 1 || day > daysInMonth(year, month0)) return std::nullopt;
      // Drops the fields left from `now`, milliseconds included; the zone stays.
      calendar->clear();
      calendar->set(year, month0, day, time->first, time->second, 0);
      std::optional<Date> date = fromCalendar(*calendar);
      if (!date) return std::nullopt;
      // With now at December 30, "Jan 5 at 3pm" first lands almost a year back and moves to the
      // coming January. A time just a few hours past stays as it is, which lets
      // PlanUsage::passedReset recognize it.
      if (date->secondsSince1970() < now.secondsSince1970() - 86400) {
        if (day > daysInMonth(year + 1, month0)) return std::nullopt;
        calendar->clear();
        calendar->set(year + 1, month0, day, time->first, time->second, 0);
        date = fromCalendar(*calendar);
      }
      return date;
    }
    return std::nullopt;
  }
  // "h:mma" / "ha": the next such clock time after now.
  const auto time = clockTime(upper);
  if (!time) return std::nullopt;
  for (int days = 0; days <= 2; ++days) {
    // Starting again from `now` in each pass keeps the added days from piling up. At 16:00, "3pm"
    // gives 15:00 today, which is not later than now, so the next pass returns 15:00 tomorrow.
    // Seconds and milliseconds are zeroed because setTime brings them along from `now`.
    calendar->setTime(now.milliseconds(), status);
    calendar->add(UCAL_DATE, days, status);
    calendar->set(UCAL_HOUR_OF_DAY, time->first);
    calendar->set(UCAL_MINUTE, time->second);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    if (U_FAILURE(status)) return std::nullopt;
    const std::optional<Date> date = fromCalendar(*calendar);
    if (date && *date > now) return date;
  }
  return std::nullopt;
}

std::optional<Date> UsageReport::isoDate(std::string_view text) {
  static const std::regex kFraction("\\.\\d+");
  // Removing the fraction first lets one pattern cover both forms: "2030-01-05T15:00:00.123Z" is
  // matched as "2030-01-05T15:00:00Z". The pattern checks the shape alone, so month 13 passes it
  // and is left to parseIso8601.
  const std::string plain = std::regex_replace(std::string(text), kFraction, "");
  // Whole seconds and a zone designator are required.
  static const std::regex kForm(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:?\\d{2})$");
  if (!std::regex_match(plain, kForm)) return std::nullopt;
  return Date::parseIso8601(plain);
}

// ---- ClaudeProbe ----

const std::array<std::string_view, 8> ClaudeProbe::kArguments = {"-p",
                                                                 "--no-session-persistence",
                                                                 "--settings",
                                                                 R"({"disableAllHooks":true})",
                                                                 "--output-format",
                                                                 "stream-json",
                                                                 "--verbose",
                                                                 "/usage"};

ClaudeProbe ClaudeProbe::parse(std::string_view output) {
  ClaudeProbe probe;
  for (std::string_view line : base::text::nonEmptyLines(output)) {
    auto parsed = WireJSON::parse(line);
    if (parsed.isError()) continue;
    const WireJSON& record = parsed.value();
    const std::string* type = stringMember(&record, "type");
    const std::string* subtype = stringMember(&record, "subtype");
    if (type && *type == "system" && subtype && *subtype == "init") {
      // A later init record replaces the earlier one instead of adding to it: both lists are
      // emptied even if the new record lacks them, and the model is reset likewise.
      probe.slashCommands.clear();
      if (const WireJSON* commands = record["slash_commands"]; commands && commands->arrayValue()) {
        for (const WireJSON& command : *commands->arrayValue()) {
          const std::string* name = command.stringValue();
          // rfind with position 0 is a prefix test; names that start with two underscores are left
          // out.
          if (name && name->rfind("__", 0) != 0) probe.slashCommands.push_back(*name);
        }
      }
      probe.skills.clear();
      if (const WireJSON* skills = record["skills"]; skills && skills->arrayValue()) {
        for (const WireJSON& skill : *skills->arrayValue()) {
          if (const std::string* name = skill.stringValue()) probe.skills.insert(*name);
        }
      }
      const std::string* model = stringMember(&record, "model");
      probe.model = model ? std::optional<std::string>(*model) : std::nullopt;
    } else if (type && *type == "result") {
      const std::string* result = stringMember(&record, "result");
      probe.resultText = result ? std::optional<std::string>(*result) : std::nullopt;
    }
    // Looked for in every record, whatever its type. A report that does not parse leaves an
    // earlier good one in place.
    if (const WireJSON* usage = record["usage_report"]) {
      if (auto report = UsageReport::parse((*usage)["rate_limits"])) {
        probe.rateLimits = std::move(report);
      }
    }
  }
  return probe;
}

std::optional<UsageReport> ClaudeProbe::usage(Date now, std::string_view timeZone) const {
  // A structured report wins even when it has no entries; the result text is then not consulted.
  // `now` and the zone matter for the text alone, whose reset phrases are relative.
  if (rateLimits) return rateLimits;
  if (resultText) return UsageReport::parse(*resultText, now, timeZone);
  return std::nullopt;
}

// ---- LiveRateLimits ----

std::optional<LiveRateLimits> LiveRateLimits::update(const std::optional<LiveRateLimits>& current,
                                                     const std::optional<StatusLineInfo>& previous,
                                                     const StatusLineInfo& next, Date now) {
  // With no earlier line there is nothing to compare with, so the first line of a session does not
  // count as a change, even if it carries limits.
  if (!previous) return current;
  if (!next.fiveHour && !next.sevenDay) return current;
  // Unchanged values must keep their old seenAt; renewing it would make stale live limits look
  // newer than a report in combine.
  if (next.fiveHour == previous->fiveHour && next.sevenDay == previous->sevenDay) return current;
  // Both limits are replaced together, so one that is absent from the new line becomes absent here
  // as well.
  return LiveRateLimits{next.fiveHour, next.sevenDay, now};
}

// ---- PlanUsage ----

std::vector<PlanUsage::ModelLimit> PlanUsage::modelLimits(
    const std::optional<UsageReport>& report) {
  std::vector<ModelLimit> out;
  if (!report) return out;
  for (const UsageReport::Entry& entry : report->modelWeeks()) {
    out.push_back(ModelLimit{*entry.scope.model, UsageLimit{entry.usedPercent, entry.resetsAt}});
  }
  return out;
}

PlanUsage PlanUsage::combine(const std::optional<LiveRateLimits>& live,
                             const std::optional<UsageReport>& report,
                             const std::optional<Date>& reportAt) {
  std::optional<UsageLimit> reportSession;
  std::optional<UsageLimit> reportWeek;
  if (report) {
    for (const UsageReport::Entry& entry : report->entries) {
      const UsageLimit limit{entry.usedPercent, entry.resetsAt};
      if (entry.scope.kind == UsageReport::Scope::Kind::Session) {
        // The first matching entry wins; later duplicates are ignored. Weekly entries with a model
        // are left to modelLimits.
        if (!reportSession) reportSession = limit;
      } else if (!entry.scope.model && !reportWeek) {
        reportWeek = limit;
      }
    }
  }
  // Live values must be strictly newer; at equal times the report is preferred. A report without a
  // time loses to live values.
  const bool preferLive = live && (!reportAt || live->seenAt > *reportAt);
  struct Picked {
    std::optional<UsageLimit> limit;
    std::optional<Date> at;
  };
  // Chooses for each limit separately and falls back to the other source when the preferred one
  // lacks it. With live limits from 12:05 holding just the five-hour value and a report from
  // 12:00, the session comes from the live side and the week from the report.
  const auto pick = [&](const std::optional<UsageLimit>& liveValue,
                        const std::optional<UsageLimit>& reportValue) {
    const Picked fromLive{liveValue, live ? std::optional<Date>(live->seenAt) : std::nullopt};
    const Picked fromReport{reportValue, reportAt};
    if (preferLive) return liveValue ? fromLive : (reportValue ? fromReport : Picked{});
    return reportValue ? fromReport : (liveValue ? fromLive : Picked{});
  };
  const Picked session = pick(live ? live->fiveHour : std::nullopt, reportSession);
  const Picked week = pick(live ? live->sevenDay : std::nullopt, reportWeek);
  PlanUsage usage;
  usage.session = session.limit;
  usage.week = week.limit;
  usage.models = modelLimits(report);
  // One time stands for the whole set: the session's if it has one, else the week's, else the
  // report's when there are only model limits. In the example above that is 12:05, although the
  // week dates from 12:00.
  if (session.limit && session.at) {
    usage.checkedAt = session.at;
  } else if (week.limit && week.at) {
    usage.checkedAt = week.at;
  } else if (!usage.models.empty()) {
    usage.checkedAt = reportAt;
  }
  return usage;
}

std::optional<Date> PlanUsage::passedReset(Date now) const {
  std::optional<Date> earliest;
  const auto consider = [&](const std::optional<UsageLimit>& limit) {
    // A reset exactly at `now` counts as passed. With resets at 14:00 and 15:00 and now at 15:00,
    // the answer is 14:00. Limits without a reset time have no say.
    if (!limit || !limit->resetsAt || *limit->resetsAt > now) return;
    if (!earliest || *limit->resetsAt < *earliest) earliest = limit->resetsAt;
  };
  consider(session);
  consider(week);
  for (const ModelLimit& model : models) consider(model.limit);
  return earliest;
}

}  // namespace varnel::core
