// Every session the real Claude Code CLI recorded (hooks, main transcripts and
// subagent transcripts of the shared corpus) goes through the session core the
// way the node feeds it: hooks as they were posted, then the transcript the
// hooks named, as one batch and line by line. The corpus is walked, not
// listed, so a new scenario is checked without touching this file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/notification_policy.h"
#include "node/core/session_core.h"
#include "node/core/transcript_parser.h"

namespace varnel::core {
namespace {

namespace fs = std::filesystem;
using base::Date;

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recorder wrote {"path", "headers", "body"} per POST; the body's own bytes
// are what the node receives.
std::string hookBody(const std::string& recorded) {
  const std::size_t start = recorded.find(R"("body": )");
  if (start == std::string::npos) return {};
  return recorded.substr(start + 8, recorded.rfind('}') - start - 8);
}

// Where the corpus keeps a file the CLI wrote under $HOME/.claude/projects/.
fs::path localCopy(const std::string& scenario, const std::string& writtenPath) {
  constexpr std::string_view kProjects = "/projects/";
  const std::size_t at = writtenPath.find(kProjects);
  if (at == std::string::npos) return {};
  return corpus() / "transcripts" / scenario / "projects" /
         writtenPath.substr(at + kProjects.size());
}

std::vector<ChatLog::Line> transcriptLines(const std::vector<std::string>& lines) {
  std::vector<ChatLog::Line> out;
  for (const std::string& text : lines) {
    out.push_back(ChatLog::Line{.entries = TranscriptParser::parseLine(text),
                                .bytes = static_cast<std::int64_t>(text.size() + 1)});
  }
  return out;
}

std::vector<std::string> scenarios() {
  std::vector<std::string> names;
  const fs::path hooks = corpus() / "hooks";
  if (!fs::exists(hooks)) return names;
  for (const auto& file : fs::directory_iterator(hooks)) {
    if (file.path().extension() == ".jsonl") names.push_back(file.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionCoreCorpus, EveryRecordedSessionGoesThroughTheCore) {
  const std::vector<std::string> names = scenarios();
  if (names.empty()) FAIL() << "no test data at " << corpus();
  int subagentFiles = 0;
  for (const std::string& scenario : names) {
    SCOPED_TRACE(scenario);
    SessionCore core;
    core.processStarted(at(0));
    std::vector<HookEvent::SubagentStop> subagentStops;
    double second = 0;
    for (const std::string& recorded : readLines(corpus() / "hooks" / (scenario + ".jsonl"))) {
      auto decoded = HookEnvelope::decode(hookBody(recorded));
      ASSERT_TRUE(decoded.isOk()) << recorded.substr(0, 200);
      const HookEnvelope& envelope = decoded.value();
      if (envelope.transcriptPath) core.follow(*envelope.transcriptPath);
      core.apply(envelope, at(second += 1));
      if (const auto* stop = envelope.event.as<HookEvent::SubagentStop>()) {
        subagentStops.push_back(*stop);
      }
    }
    ASSERT_TRUE(core.transcriptPath().has_value());
    const SessionState afterHooks = core.state();
    EXPECT_EQ(afterHooks.display(), SessionDisplay(SessionDisplay::Finished{}));
    EXPECT_EQ(core.agents().runningCount(), 0);

    const fs::path path = localCopy(scenario, *core.transcriptPath());
    ASSERT_TRUE(fs::exists(path)) << path;
    const std::vector<std::string> lines = readLines(path);
    const std::vector<ChatLog::Line> parsed = transcriptLines(lines);

    // One batch, as when the reader starts on a file that is already written.
    SessionCore whole = core;
    const auto read = whole.read(std::uint64_t{0}, parsed, ChatLog::Limit::node, at(second + 1));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->endedByInterrupt);
    EXPECT_EQ(whole.state(), afterHooks);
    EXPECT_EQ(whole.chat().malformedLines(), 0);
    EXPECT_FALSE(whole.chat().items().empty());

    // The transcript and the hooks tell the same story: the first prompt, and
    // the last reply that the final Stop hook carried.
    const TranscriptSummary summary = TranscriptParser::summary(lines);
    EXPECT_EQ(whole.chat().firstUserText(), summary.firstPrompt);
    EXPECT_EQ(summary.midTurn, false);
    EXPECT_EQ(whole.chat().lastAssistantText(), core.lastMessage());

    // Line by line, as the reader follows a file that grows, gives the same
    // chat, file changes and agents.
    SessionCore incremental = core;
    incremental.read(std::uint64_t{0}, {}, ChatLog::Limit::node, at(second + 1));
    for (const ChatLog::Line& line : parsed) {
      incremental.read(std::nullopt, {line}, ChatLog::Limit::node, at(second + 1));
    }
    EXPECT_EQ(incremental.chat().items(), whole.chat().items());
    EXPECT_EQ(incremental.chat().bytes(), whole.chat().bytes());
    EXPECT_EQ(incremental.chat().taskNotices().size(), whole.chat().taskNotices().size());
    EXPECT_EQ(incremental.changes(), whole.changes());
    EXPECT_EQ(incremental.agents(), whole.agents());
    EXPECT_EQ(incremental.state(), afterHooks);

    // Each subagent's own transcript reads on its own and ends with the reply
    // that its stop hook reported.
    for (const HookEvent::SubagentStop& stop : subagentStops) {
      ASSERT_TRUE(stop.transcriptPath.has_value());
      const fs::path file = localCopy(scenario, *stop.transcriptPath);
      ASSERT_TRUE(fs::exists(file)) << file;
      ++subagentFiles;
      ChatLog log = ChatLog::empty().skipping(0);
      log.append(transcriptLines(readLines(file)));
      EXPECT_EQ(log.malformedLines(), 0);
      EXPECT_EQ(log.lastAssistantText(), stop.lastMessage);
    }
  }
  EXPECT_GE(subagentFiles, 1);
}

// The files that the write-and-edit session changed are known from its hooks
// alone, and reading its transcript adds nothing new.
TEST(SessionCoreCorpus, ChangedFilesFromHooksAndTranscriptAgree) {
  const fs::path hooks = corpus() / "hooks" / "04-write-edit.jsonl";
  if (!fs::exists(hooks)) FAIL() << "no test data at " << corpus();
  SessionCore core;
  core.processStarted(at(0));
  for (const std::string& recorded : readLines(hooks)) {
    auto decoded = HookEnvelope::decode(hookBody(recorded));
    ASSERT_TRUE(decoded.isOk());
    if (decoded.value().transcriptPath) core.follow(*decoded.value().transcriptPath);
    core.apply(decoded.value(), at(1));
  }
  const std::vector<std::string> fromHooks = core.changes().paths();
  ASSERT_EQ(fromHooks.size(), 1u);
  EXPECT_TRUE(fromHooks[0].ends_with("/notes.txt")) << fromHooks[0];

  const auto lines = transcriptLines(readLines(localCopy("04-write-edit", *core.transcriptPath())));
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

// The displays and the notices that a user in another app gets from the real
// interactive sessions: a prompt answered at the terminal counts down on the
// agent's next tool hook; one notice when a permission prompt opens, one per
// finished turn with the reply's first line, nothing for the hooks in between.
TEST(SessionCoreCorpus, InteractiveSessionsGiveOneNoticePerPromptAndTurn) {
  struct Case {
    const char* scenario;
    std::vector<std::string> displays;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"07-askuserquestion",
       {"idle", "working", "awaiting 1", "working", "finished"},
       {"승인을 기다리고 있어요", "Thanks, noted your build choices."}},
      {"08-interactive",
       {"idle", "working", "finished", "working", "awaiting 1", "working", "finished", "working",
        "finished"},
       {"Status check passed.", "승인을 기다리고 있어요", "Marker file created.",
        "Thought about it."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const fs::path hooks = corpus() / "hooks" / (std::string(c.scenario) + ".jsonl");
    if (!fs::exists(hooks)) FAIL() << "no test data at " << corpus();
    SessionCore core;
    core.processStarted(at(0));
    std::vector<std::string> displays{shown(core.state().display())};
    std::vector<std::string> bodies;
    for (const std::string& recorded : readLines(hooks)) {
      auto decoded = HookEnvelope::decode(hookBody(recorded));
      ASSERT_TRUE(decoded.isOk());
      const auto change = core.apply(decoded.value(), at(1));
      if (shown(change.current) != displays.back()) displays.push_back(shown(change.current));
      const auto notice =
          NotificationPolicy::notice("ws", change.old, change.current, false, core.lastMessage());
      if (notice) {
        EXPECT_EQ(notice->title, "ws");
        bodies.push_back(notice->body);
      }
      // The same changes give nothing while the app is in front.
      EXPECT_FALSE(
          NotificationPolicy::notice("ws", change.old, change.current, true, core.lastMessage()));
    }
    EXPECT_EQ(displays, c.displays);
    EXPECT_EQ(bodies, c.bodies);
  }
}

}  // namespace
}  // namespace varnel::core
