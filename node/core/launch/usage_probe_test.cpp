#include "node/core/launch/usage_probe.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Date;
using Kind = UsageReport::Scope::Kind;

Date utc(const char* iso) { return Date::parseIso8601(iso).value(); }

// Built member by member: GCC 12 at -O2 warns falsely on nested braces here.
UsageReport::Entry entry(Kind kind, std::optional<std::string> model, std::int64_t used,
                         std::optional<Date> resets) {
  UsageReport::Entry out;
  out.scope.kind = kind;
  out.scope.model = std::move(model);
  out.usedPercent = used;
  out.resetsAt = resets;
  return out;
}

TEST(UsageReport, ReadsTheUsageScreen) {
  const Date now = utc("2026-07-10T17:00:00Z");  // 10:00 in Los Angeles (PDT)
  const UsageReport report = UsageReport::parse(
      "  Current session: 37% used · resets 3pm (America/Los_Angeles)  \n\n"
      "Current week (all models): 12% used\n"
      "Current week (Opus): 5% used · resets Jan 5 at 3:30pm\n"
      "Current week (all Models): 1% used\n"
      "Current week (x): 12.5% used\n"
      "Current session: 3% used and more\n"
      "Current session: 4% used · resets 3pm (UTC)\n"
      "Current session: 6% used · resets 3pm (Nowhere/Land)\n"
      "Current session: 99999999999999999999% used\n",
      now, "Europe/Berlin");
  ASSERT_EQ(report.entries.size(), 6u);
  EXPECT_EQ(report.entries[0], entry(Kind::Session, std::nullopt, 37, utc("2026-07-10T22:00:00Z")));
  EXPECT_EQ(report.entries[1], entry(Kind::Week, std::nullopt, 12, std::nullopt));
  // Jan 5 of this year lies more than a day in the past: next year, in Berlin (CET).
  EXPECT_EQ(report.entries[2], entry(Kind::Week, "Opus", 5, utc("2027-01-05T14:30:00Z")));
  EXPECT_EQ(report.entries[3].scope, entry(Kind::Week, "all Models", 0, std::nullopt).scope);
  // "(UTC)" is no zone: the whole phrase does not read.
  EXPECT_EQ(report.entries[4].usedPercent, 4);
  EXPECT_EQ(report.entries[4].resetsAt, std::nullopt);
  // An unknown zone falls back to the given one (15:00 in Berlin, CEST).
  EXPECT_EQ(report.entries[5].resetsAt, utc("2026-07-11T13:00:00Z"));
  EXPECT_EQ(report.modelWeeks().size(), 2u);
}

TEST(UsageReport, ResetPhrasesAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    const char* phrase;
    const char* now;
    const char* zone;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {"later today", "3pm", "2026-07-10T17:00:00Z", "America/Los_Angeles",
       utc("2026-07-10T22:00:00Z")},
      {"passed today: tomorrow", "3pm", "2026-07-10T23:00:00Z", "America/Los_Angeles",
       utc("2026-07-11T22:00:00Z")},
      {"exactly now: tomorrow", "3pm", "2026-07-10T22:00:00Z", "America/Los_Angeles",
       utc("2026-07-11T22:00:00Z")},
      // The night before clocks go forward: 3pm tomorrow is on summer time.
      {"across spring forward", "3pm", "2026-03-08T00:00:00Z", "America/Los_Angeles",
       utc("2026-03-08T22:00:00Z")},
      // 2:30 does not exist that night: the next existing time, 3:00 PDT.
      {"in the gap", "2:30am", "2026-03-08T09:00:00Z", "America/Los_Angeles",
       utc("2026-03-08T10:00:00Z")},
      // 1:30 happens twice when clocks go back: the first one (PDT).
      {"twice when falling back", "1:30AM", "2026-11-01T07:00:00Z", "America/Los_Angeles",
       utc("2026-11-01T08:30:00Z")},
      {"across fall back", "3pm", "2026-10-31T23:00:00Z", "America/Los_Angeles",
       utc("2026-11-01T23:00:00Z")},
      {"Berlin summer change", "Mar 29 at 3:30am", "2026-03-20T12:00:00Z", "Europe/Berlin",
       utc("2026-03-29T01:30:00Z")},
      {"month and day, hour only", "jan 5 at 3PM", "2026-12-20T12:00:00Z", "UTC",
       utc("2027-01-05T15:00:00Z")},
      {"yesterday stays this year", "Dec 19 at 11pm", "2026-12-20T12:00:00Z", "UTC",
       utc("2026-12-19T23:00:00Z")},
      {"12am is midnight", "12am", "2026-07-10T12:00:00Z", "UTC", utc("2026-07-11T00:00:00Z")},
      {"12pm is noon", "12:00pm", "2026-07-10T00:00:00Z", "UTC", utc("2026-07-10T12:00:00Z")},
      {"Feb 30", "Feb 30 at 3pm", "2026-01-10T00:00:00Z", "UTC", std::nullopt},
      {"13pm", "13pm", "2026-01-10T00:00:00Z", "UTC", std::nullopt},
      {"trailing text", "3pm tomorrow", "2026-01-10T00:00:00Z", "UTC", std::nullopt},
      {"no marker", "15:00", "2026-01-10T00:00:00Z", "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsageReport::resetDate(c.phrase, utc(c.now), c.zone), c.expected);
  }
}

TEST(UsageReport, StructuredRecord) {
  const auto parse = [](const char* text) {
    auto value = base::WireJSON::parse(text).value();
    return UsageReport::parse(&value);
  };
  const auto report = parse(R"({"limits":[
    {"group":"session","percent":37.5,"resets_at":"2025-01-05T15:00:00.123456Z"},
    {"group":"weekly","kind":"weekly_all","percent":12},
    {"group":"weekly","percent":41.5,"scope":{"surface":{"display_name":"Sonnet"}}},
    {"group":"weekly","percent":1,"scope":{"model":{"display_name":"Opus"},"surface":{"display_name":"S"}}},
    {"group":"weekly","percent":1,"scope":{}},
    {"group":"weekly","percent":1},
    {"group":"session","percent":"3"},
    {"group":"other","percent":3},
    {"percent":3},
    {"group":"session","percent":2,"resets_at":5}
  ]})");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->entries.size(), 5u);
  EXPECT_EQ(report->entries[0],
            entry(Kind::Session, std::nullopt, 38, utc("2025-01-05T15:00:00Z")));
  EXPECT_EQ(report->entries[1].scope, entry(Kind::Week, std::nullopt, 0, std::nullopt).scope);
  EXPECT_EQ(report->entries[2], entry(Kind::Week, "Sonnet", 42, std::nullopt));
  EXPECT_EQ(report->entries[3].scope.model, "Opus");
  EXPECT_EQ(report->entries[4].resetsAt, std::nullopt);
  EXPECT_FALSE(parse(R"({"limits":{}})"));
  EXPECT_FALSE(UsageReport::parse(nullptr));
  EXPECT_EQ(UsageReport::isoDate("2025-01-05T15:00:00+02:00"), utc("2025-01-05T13:00:00Z"));
  EXPECT_EQ(UsageReport::isoDate("2025-01-05T15:00Z"), std::nullopt);
  EXPECT_EQ(UsageReport::isoDate("2025-01-05 15:00:00Z"), std::nullopt);
}

TEST(ClaudeProbe, ReadsTheOutput) {
  const std::string output =
      R"({"type":"system","subtype":"init","slash_commands":["a","__hidden",3],"skills":["s"],"model":"m1"})"
      "\r\n\nnot json\n"
      R"({"type":"system","subtype":"init","slash_commands":["b","c"],"model":"m2"})"
      "\n"
      R"({"type":"result","result":"Current session: 5% used","usage_report":{"rate_limits":{"limits":[{"group":"session","percent":9}]}}})"
      "\n"
      R"({"type":"x","usage_report":{"rate_limits":{"nolimits":1}}})";
  const ClaudeProbe probe = ClaudeProbe::parse(output);
  EXPECT_EQ(probe.slashCommands, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(probe.skills.empty());
  EXPECT_EQ(probe.model, "m2");
  EXPECT_EQ(probe.resultText, "Current session: 5% used");
  const auto usage = probe.usage(Date(), "UTC");
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->entries.size(), 1u);
  EXPECT_EQ(usage->entries[0].usedPercent, 9) << "the structured report wins over the text";

  ClaudeProbe textOnly = probe;
  textOnly.rateLimits.reset();
  EXPECT_EQ(textOnly.usage(Date(), "UTC")->entries[0].usedPercent, 5);
  EXPECT_FALSE(ClaudeProbe::parse("").usage(Date(), "UTC"));
  EXPECT_EQ(ClaudeProbe::kArguments[3], R"({"disableAllHooks":true})");
}

TEST(PlanUsage, LiveLimitsAndMerge) {
  const Date ten = utc("2026-07-10T10:00:00Z");
  const Date tenOne = utc("2026-07-10T10:01:00Z");
  StatusLineInfo previous;
  previous.fiveHour = UsageLimit{10, std::nullopt};
  StatusLineInfo next = previous;
  const LiveRateLimits old{UsageLimit{1, std::nullopt}, std::nullopt, ten};
  EXPECT_EQ(LiveRateLimits::update(old, std::nullopt, next, tenOne), old);
  EXPECT_EQ(LiveRateLimits::update(old, previous, next, tenOne), old);
  next.fiveHour = UsageLimit{11, std::nullopt};
  EXPECT_EQ(LiveRateLimits::update(old, previous, next, tenOne),
            (LiveRateLimits{UsageLimit{11, std::nullopt}, std::nullopt, tenOne}));
  EXPECT_EQ(LiveRateLimits::update(old, previous, StatusLineInfo{}, tenOne), old);

  UsageReport report;
  report.entries = {entry(Kind::Session, std::nullopt, 30, std::nullopt),
                    entry(Kind::Week, std::nullopt, 40, utc("2026-07-10T09:00:00Z")),
                    entry(Kind::Week, "Opus", 50, utc("2026-07-10T11:00:00Z"))};
  const LiveRateLimits live{UsageLimit{70, std::nullopt}, std::nullopt, tenOne};
  const PlanUsage same =
      PlanUsage::combine(LiveRateLimits{live.fiveHour, std::nullopt, ten}, report, ten);
  EXPECT_EQ(same.session->usedPercent, 30) << "equal times prefer the report";
  const PlanUsage newer = PlanUsage::combine(live, report, ten);
  EXPECT_EQ(newer.session->usedPercent, 70);
  EXPECT_EQ(newer.week->usedPercent, 40) << "missing live value filled from the report";
  EXPECT_EQ(newer.checkedAt, tenOne);
  ASSERT_EQ(newer.models.size(), 1u);
  EXPECT_EQ(newer.models[0].name, "Opus");
  EXPECT_EQ(newer.passedReset(utc("2026-07-10T12:00:00Z")), utc("2026-07-10T09:00:00Z"));
  EXPECT_EQ(newer.passedReset(utc("2026-07-10T08:00:00Z")), std::nullopt);

  UsageReport onlyModels;
  onlyModels.entries = {report.entries[2]};
  const PlanUsage models = PlanUsage::combine(std::nullopt, onlyModels, ten);
  EXPECT_EQ(models.checkedAt, ten);
  EXPECT_FALSE(models.isEmpty());
  EXPECT_TRUE(PlanUsage::combine(std::nullopt, std::nullopt, std::nullopt).isEmpty());
}

}  // namespace
}  // namespace varnel::core
