// Every recorded session of the real Claude Code CLI (hooks, main transcripts
// and subagent transcripts of every folder of recordings) goes through the
// session core the way the node feeds it: hooks as they were posted, then the
// transcript the hooks named, as one batch and line by line. The folders are
// walked, not listed, so a new recording is checked without touching this
// file; what holds for one recording only lives in the Recorded suites below.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "node/core/session/session_core.h"
#include "node/core/testdata/recordings.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::Date;
using recordings::Scenario;

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

std::vector<ChatLog::Line> transcriptLines(const std::vector<std::string>& lines) {
  std::vector<ChatLog::Line> out;
  for (const std::string& text : lines) {
    out.push_back(ChatLog::Line{.entries = TranscriptParser::parseLine(text),
                                .bytes = static_cast<std::int64_t>(text.size() + 1)});
  }
  return out;
}

// A recorded session after its hooks, with what the invariants need to know.
struct Replayed {
  SessionCore core;
  std::vector<HookEvent::SubagentStop> subagentStops;
  // The last turn ended with a Stop (no prompt came after the last Stop).
  bool endedWithStop = false;
  double seconds = 0;
};

// Fails the test (and gives nothing) when a hook does not decode.
std::optional<Replayed> replayHooks(const Scenario& scenario) {
  Replayed out;
  out.core.processStarted(at(0));
  for (const std::string& recorded : scenario.hookLines()) {
    auto decoded = HookEnvelope::decode(recordings::hookBody(recorded));
    if (decoded.isError()) {
      ADD_FAILURE() << "hook did not decode: " << decoded.error().description() << "\n"
                    << recorded.substr(0, 200);
      return std::nullopt;
    }
    const HookEnvelope& envelope = decoded.value();
    if (envelope.transcriptPath) out.core.follow(*envelope.transcriptPath);
    out.core.apply(envelope, at(out.seconds += 1));
    if (const auto* stop = envelope.event.as<HookEvent::SubagentStop>()) {
      out.subagentStops.push_back(*stop);
    }
    if (envelope.event.is<HookEvent::Stop>()) out.endedWithStop = true;
    if (envelope.event.is<HookEvent::UserPromptSubmit>()) out.endedWithStop = false;
  }
  return out;
}

bool endsWithAnAPIError(const ChatLog& log) {
  return !log.items().empty() && log.items().back().is<ChatItem::ApiError>();
}

TEST(SessionCoreCorpus, EveryRecordedSessionGoesThroughTheCore) {
  const std::vector<Scenario> scenarios = recordings::scenariosWithHooks();
  if (scenarios.empty()) FAIL() << "no recordings at " << recordings::sharedCorpus();
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.label());
    std::optional<Replayed> replayed = replayHooks(scenario);
    if (!replayed) continue;
    const SessionCore& core = replayed->core;
    const double later = replayed->seconds + 1;
    ASSERT_TRUE(core.transcriptPath().has_value());
    const SessionState afterHooks = core.state();
    const bool turnOpen = !afterHooks.display().is<SessionDisplay::Finished>();

    const fs::path path = scenario.localCopy(*core.transcriptPath());
    ASSERT_TRUE(fs::exists(path)) << path;
    const std::vector<std::string> lines = recordings::readLines(path);
    const std::vector<ChatLog::Line> parsed = transcriptLines(lines);

    // One batch, as when the reader starts on a file that is already written.
    SessionCore whole = core;
    const auto read = whole.read(std::uint64_t{0}, parsed, ChatLog::Limit::node, at(later));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(whole.chat().malformedLines(), 0);
    EXPECT_FALSE(whole.chat().items().empty());
    // A session whose hooks leave its last turn open ended it some other way:
    // an interrupt (which sends no Stop) that the transcript shows, or a
    // failed request, whose turn the node's quiet-turn settling ends.
    if (!turnOpen) {
      EXPECT_FALSE(read->endedByInterrupt);
      EXPECT_EQ(whole.state(), afterHooks);
    } else if (!endsWithAnAPIError(whole.chat())) {
      EXPECT_TRUE(read->endedByInterrupt) << "left " << afterHooks;
      EXPECT_EQ(whole.state(), SessionState::initial());
    }
    // Nothing the main agent or a subagent started is left running.
    EXPECT_TRUE(whole.agents().mainTools.empty()) << whole.agents().mainTools.size();
    EXPECT_EQ(whole.agents().runningCount(), 0);
    EXPECT_EQ(whole.state().pendingPermissions, 0);

    // The transcript and the hooks tell the same story: the first prompt, and
    // the last reply that the final Stop hook carried.
    const TranscriptSummary summary = TranscriptParser::summary(lines);
    EXPECT_EQ(whole.chat().firstUserText(), summary.firstPrompt);
    EXPECT_EQ(summary.midTurn, false);
    if (replayed->endedWithStop && core.lastMessage()) {
      EXPECT_EQ(whole.chat().lastAssistantText(), core.lastMessage());
    }

    // Line by line, as the reader follows a file that grows, gives the same
    // chat, file changes, agents and state.
    SessionCore incremental = core;
    incremental.read(std::uint64_t{0}, {}, ChatLog::Limit::node, at(later));
    for (const ChatLog::Line& line : parsed) {
      incremental.read(std::nullopt, {line}, ChatLog::Limit::node, at(later));
    }
    EXPECT_EQ(incremental.chat().items(), whole.chat().items());
    EXPECT_EQ(incremental.chat().bytes(), whole.chat().bytes());
    EXPECT_EQ(incremental.chat().taskNotices().size(), whole.chat().taskNotices().size());
    EXPECT_EQ(incremental.changes(), whole.changes());
    EXPECT_EQ(incremental.agents(), whole.agents());
    EXPECT_EQ(incremental.state(), whole.state());

    // Each subagent of the session has its own transcript, which reads on its
    // own and ends with the reply that its stop hook reported. (A stop without
    // a type is the compaction's summary, which writes no transcript.)
    for (const HookEvent::SubagentStop& stop : replayed->subagentStops) {
      if (stop.agentType.empty()) continue;
      SCOPED_TRACE(stop.agentID);
      ASSERT_TRUE(stop.transcriptPath.has_value());
      const fs::path file = scenario.localCopy(*stop.transcriptPath);
      ASSERT_TRUE(fs::exists(file)) << file;
      ChatLog log = ChatLog::empty().skipping(0);
      log.append(transcriptLines(recordings::readLines(file)));
      EXPECT_EQ(log.malformedLines(), 0);
      EXPECT_EQ(log.lastAssistantText(), stop.lastMessage);
    }
  }
}

// ---- Exact expectations of single recordings ----

// The hooks of one recorded scenario, decoded; fails the test when one does not.
std::vector<HookEnvelope> recordedHooks(const fs::path& folder, const std::string& name) {
  const Scenario scenario{folder, name};
  std::vector<HookEnvelope> out;
  const std::vector<std::string> lines = scenario.hookLines();
  if (lines.empty()) ADD_FAILURE() << "no hooks recorded at " << scenario.hooksFile();
  for (const std::string& recorded : lines) {
    auto decoded = HookEnvelope::decode(recordings::hookBody(recorded));
    if (decoded.isError()) {
      ADD_FAILURE() << "hook did not decode: " << recorded.substr(0, 200);
      continue;
    }
    out.push_back(decoded.value());
  }
  return out;
}

// The files that the write-and-edit session changed are known from its hooks
// alone, and reading its transcript adds nothing new.
TEST(SessionCoreRecorded, ChangedFilesFromHooksAndTranscriptAgree) {
  const std::vector<HookEnvelope> hooks =
      recordedHooks(recordings::sharedCorpus(), "04-write-edit");
  ASSERT_FALSE(hooks.empty());
  SessionCore core;
  core.processStarted(at(0));
  for (const HookEnvelope& envelope : hooks) {
    if (envelope.transcriptPath) core.follow(*envelope.transcriptPath);
    core.apply(envelope, at(1));
  }
  const std::vector<std::string> fromHooks = core.changes().paths();
  ASSERT_EQ(fromHooks.size(), 1u);
  EXPECT_TRUE(fromHooks[0].ends_with("/notes.txt")) << fromHooks[0];

  const Scenario scenario{recordings::sharedCorpus(), "04-write-edit"};
  const auto lines =
      transcriptLines(recordings::readLines(scenario.localCopy(*core.transcriptPath())));
  ASSERT_TRUE(core.read(std::uint64_t{0}, lines, ChatLog::Limit::node, at(2)));
  EXPECT_EQ(core.changes().paths(), fromHooks);
}

std::string shown(const SessionDisplay& display) {
  using D = SessionDisplay;
  if (const auto* waiting = display.as<D::AwaitingPermission>()) {
    return "awaiting " + std::to_string(waiting->count);
  }
  if (const auto* exited = display.as<D::Exited>()) return "exited " + std::to_string(exited->code);
  if (display.is<D::Working>()) return "working";
  if (display.is<D::Finished>()) return "finished";
  return "idle";
}

// The displays of the recorded interactive sessions, from their hooks alone: a
// prompt answered at the terminal counts down on the agent's next tool hook, one
// rejected there on the next prompt; each finished turn holds its reply's text,
// and the hooks in between change nothing shown.
TEST(SessionCoreRecorded, InteractiveSessionsShowEachPromptAndTurn) {
  struct Case {
    fs::path folder;
    const char* scenario;
    std::vector<std::string> displays;
    std::vector<std::string> replies;
  };
  const fs::path shared = recordings::sharedCorpus();
  const fs::path own = recordings::ownRecordings();
  const Case cases[] = {
      {shared,
       "07-askuserquestion",
       {"idle", "working", "awaiting 1", "working", "finished"},
       {"Thanks, noted your build choices."}},
      {shared,
       "08-interactive",
       {"idle", "working", "finished", "working", "awaiting 1", "working", "finished", "working",
        "finished"},
       {"Status check passed.", "Marker file created.", "Thought about it."}},
      // Ends with a prompt rejected at the terminal and no hook after it: only
      // the transcript's interrupt mark ends that turn.
      {shared,
       "09-edit-write-prompts",
       {"idle", "working", "awaiting 1", "working", "awaiting 1", "working", "finished", "working",
        "awaiting 1", "working", "finished", "working", "awaiting 1"},
       {"config.h is in place and util.c uses FX_LIMIT.", "Built twice."}},
      // The compaction's summary stops as a subagent after the turn ended and
      // leaves the session finished.
      {shared,
       "15-compact-switch",
       {"idle", "working", "finished", "working", "finished", "working", "finished", "working",
        "finished"},
       {"Noted: the service port is 8080.", "Noted: the owner is team alpha.",
        "From the summary: port 8080, owner team alpha.", "Replying on the switched model."}},
      {own,
       "compact-summary",
       {"idle", "working", "finished", "working", "finished"},
       {"Noted: the build host is beta-7.", "From the summary: the build host is beta-7."}},
      // A prompt rejected at the terminal, then a new prompt: the new prompt
      // settles the rejected request.
      {own,
       "rejected-prompt",
       {"idle", "working", "awaiting 1", "working", "finished"},
       {"Plain words, no tools."}},
      // The node denied the call: the turn goes on to its Stop.
      {own,
       "denied-by-node",
       {"idle", "working", "awaiting 1", "finished"},
       {"The call was refused, so nothing was touched."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::vector<HookEnvelope> hooks = recordedHooks(c.folder, c.scenario);
    SessionCore core;
    core.processStarted(at(0));
    std::vector<std::string> displays{shown(core.state().display())};
    std::vector<std::string> replies;
    for (const HookEnvelope& envelope : hooks) {
      const auto change = core.apply(envelope, at(1));
      if (shown(change.current) != displays.back()) displays.push_back(shown(change.current));
      if (change.current.is<SessionDisplay::Finished>() &&
          !change.old.is<SessionDisplay::Finished>()) {
        replies.push_back(core.lastMessage().value_or(""));
      }
    }
    EXPECT_EQ(displays, c.displays);
    EXPECT_EQ(replies, c.replies);
  }
}

}  // namespace
}  // namespace varnel::core
