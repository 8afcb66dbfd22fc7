#include "node/core/outside/idle_watch.h"

#include <gtest/gtest.h>

namespace VARNEL_UNITY_ID {

using varnel::base::Date;
using varnel::core::ClaudeSessionRecord;
using varnel::core::IdleObservation;
using varnel::core::IdleVerdict;
using varnel::core::IdleWatch;

constexpr const char* kKey = "1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6";

IdleObservation withRecord(std::optional<bool> busy, std::optional<std::string> waiting = {},
                           std::string id = kKey) {
  return {.alive = true,
          .record = ClaudeSessionRecord{.pid = 5, .sessionID = std::move(id), .busy = busy,
                                        .waiting = std::move(waiting)},
          .transcript = std::nullopt};
}

IdleObservation withTranscript(std::optional<bool> ended, std::uint64_t size, double modified) {
  auto o = withRecord(std::nullopt);
  o.transcript = IdleObservation::Transcript{ended, size, Date::fromSecondsSince1970(modified)};
  return o;
}

std::vector<IdleVerdict> run(const std::vector<IdleObservation>& observations) {
  IdleWatch watch(kKey, 3);
  std::vector<IdleVerdict> out;
  for (const auto& o : observations) out.push_back(watch.observe(o));
  return out;
}

TEST(IdleWatch, Sequences) {
  using enum IdleVerdict;
  struct Case {
    const char* name;
    std::vector<IdleObservation> observations;
    std::vector<IdleVerdict> verdicts;
  };
  const auto idleRecord = withRecord(false);
  const auto busyRecord = withRecord(true);
  const std::vector<Case> cases = {
      {"three idle records", {idleRecord, idleRecord, idleRecord}, {stillBusy, stillBusy, idle}},
      {"a busy pass restarts the count",
       {idleRecord, idleRecord, busyRecord, idleRecord, idleRecord, idleRecord},
       {stillBusy, stillBusy, stillBusy, stillBusy, stillBusy, idle}},
      {"waiting counts as idle",
       {withRecord(true, "permission prompt"), withRecord(std::nullopt, "x"), idleRecord},
       {stillBusy, stillBusy, idle}},
      {"no record restarts",
       {idleRecord, idleRecord, IdleObservation{.alive = true}, idleRecord},
       {stillBusy, stillBusy, stillBusy, stillBusy}},
      {"gone", {idleRecord, IdleObservation{.alive = false}}, {stillBusy, leftSession}},
      {"another conversation", {withRecord(true, {}, "0799a202-92e8-4fae-a783-225270346870")},
       {leftSession}},
      {"record id in upper case", {withRecord(false, {}, "1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6")},
       {stillBusy}},
      {"ended transcript that stays",
       {withTranscript(true, 10, 1), withTranscript(true, 10, 1), withTranscript(true, 10, 1),
        withTranscript(true, 10, 1)},
       {stillBusy, stillBusy, stillBusy, idle}},
      {"unfinished turn never idle",
       {withTranscript(false, 10, 1), withTranscript(false, 10, 1), withTranscript(false, 10, 1),
        withTranscript(false, 10, 1)},
       {stillBusy, stillBusy, stillBusy, stillBusy}},
      {"growing transcript restarts",
       {withTranscript(true, 10, 1), withTranscript(true, 10, 1), withTranscript(true, 11, 2),
        withTranscript(true, 11, 2), withTranscript(true, 11, 2), withTranscript(true, 11, 2)},
       {stillBusy, stillBusy, stillBusy, stillBusy, stillBusy, idle}},
      {"touched transcript restarts",
       {withTranscript(true, 10, 1), withTranscript(true, 10, 1), withTranscript(true, 10, 2),
        withTranscript(true, 10, 2)},
       {stillBusy, stillBusy, stillBusy, stillBusy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.observations), c.verdicts);
  }
}

}  // namespace VARNEL_UNITY_ID
