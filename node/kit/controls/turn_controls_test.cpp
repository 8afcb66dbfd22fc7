#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/manual_executor.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/core/terminal/styled_line.h"
#include "node/core/testdata/recordings.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/chat/chat_notes.h"
#include "node/kit/controls/controls_test_support.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used as the agent's home folder: transcripts lie under projects, and task files under tasks in a
// folder named by the session's id.
const fs::path kTasksRecording =
    fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts" / "05-tasks";
// Has to match the recording's folder under tasks, or no task file would be found.
const base::Uuid kTasksSession = *base::Uuid::parse("84eae73b-4eb4-434e-8738-eb8dc76a4f81");


using controls_test::suggestionScreen;

// The name includes the extension, as in "14-model-errors/07-server-error-18s.txt".
core::TerminalScreen recordedScreen(const std::string& name) {
  return core::TerminalScreen(
      core::recordings::readLines(core::recordings::sharedCorpus() / "screens" / name));
}

// Starts idle with a suggestion on the screen, so a test that changes nothing sees it published,
// and a quiet turn finds an idle terminal unless the test shows another screen.
struct TurnFixture : controls_test::OneSessionFixture {
  explicit TurnFixture(fs::path claudeHome = kTasksRecording)
      : OneSessionFixture(kTasksSession, std::move(claudeHome)) {
    session->showOnStandIn(suggestionScreen());
  }
  // Enters the turn through the hook that reports a prompt. The start time is set by hand because
  // the controls do not take it from the session; they ask a callback of their services.
  void startTurn() {
    auto prompt = core::HookEnvelope::decode(
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
    session->apply(prompt.value(), now());
    turnStartedAt = now();
  }
  // Sends raw JSON through the real parser, so the chat and its tasks are built as they are from a
  // transcript. Passing only the later lines of a recording makes the session start in its middle.
  void read(const std::vector<std::string>& jsonLines) {
    std::vector<core::ChatLog::Line> lines;
    for (const std::string& json : jsonLines)
      lines.push_back(core::ChatLog::Line{core::TranscriptParser::parseLine(json),
                                          static_cast<std::int64_t>(json.size()), true});
    session->read(std::nullopt, std::move(lines), std::nullopt, now());
  }
};

// Each case makes one change to a state in which the suggestion shows, so a missing suggestion can
// be put down to that change. The cases at 2.9 s and 3 s fix the limit and show that it is
// inclusive.
TEST(TurnControls, TheSuggestionIsPublishedOnlyWhileNothingElseIsPending) {
  struct Case {
    const char* name;
    std::function<void(TurnFixture&)> arrange;
    bool shown;
  };
  const std::vector<Case> cases{
      {"idle", [](TurnFixture&) {}, true},
      {"no process", [](TurnFixture& f) { f.session->dropStandInKeys(); }, false},
      {"working", [](TurnFixture& f) { f.startTurn(); }, false},
      {"prompt 2.9 s ago",
       [](TurnFixture& f) { f.session->input().promptTyped(f.now().adding(-2.9)); }, false},
      {"prompt 3 s ago",
       [](TurnFixture& f) { f.session->input().promptTyped(f.now().adding(-3)); }, true},
      {"send-now 7 s ago",
       [](TurnFixture& f) { f.session->input().sendNowPressed(f.now().adding(-7)); }, false},
      {"switch card", [](TurnFixture& f) { f.controls->part(f.entry.id).switchPrompt.card = SwitchCard{}; }, false},
      {"terminal card",
       [](TurnFixture& f) { f.terminalCard = true; }, false},
      {"switch in flight",
       [](TurnFixture& f) {
         // Marking the switch as sent is what puts it in flight, and the guard asks for that and
         // not for requests still waiting.
         f.session->requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
         f.session->markSwitchSent(core::SessionSwitches::Kind::Model, 1);
       },
       false},
      {"held text",
       [](TurnFixture& f) { f.session->input().hold("held-1", "x"); }, false},
      {"sent text on its way",
       [](TurnFixture& f) {
         f.session->input().markSent("x", "sent-1", f.session->core().chat(), f.now());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture for each case, so that no obstacle is carried into the next.
    TurnFixture f;
    c.arrange(f);
    EXPECT_EQ(f.controls->promptSuggestion(*f.session, f.now()).has_value(), c.shown);
  }
}

TEST(TurnControls, TasksReadFromTheMiddleOfATranscriptAreFilledFromTheTaskFiles) {
  TurnFixture f;
  std::vector<std::string> all;
  for (const auto& project : fs::directory_iterator(kTasksRecording / "projects"))
    for (const auto& file : fs::directory_iterator(project.path())) {
      std::ifstream lines(file.path());
      for (std::string line; std::getline(lines, line);) all.push_back(line);
    }
  // The reads below start at begin() + 40, which would lie past the end of a shorter recording.
  ASSERT_GT(all.size(), 40u);
  // From the middle: the tasks' creation lies before what is read.
  f.read(std::vector<std::string>(all.begin() + 40, all.end()));
  // Without unknown ids fillTasks would return before reading anything, and the rest would test
  // nothing.
  ASSERT_FALSE(f.session->core().chat().tasks().unknownIDs().empty());
  EXPECT_FALSE(f.controls->noteTasksDone(f.entry.id)) << "the first look notes nothing";
  f.controls->fillTasks(f.entry.id);
  // The log line is written in the same resumption that stores the tasks, so once runUntil has
  // seen it the tasks are there to be asked for.
  ASSERT_TRUE(f.runUntil([&] { return !f.logged.empty(); }));
  const auto tasks = f.controls->wireTasks(*f.session);
  ASSERT_TRUE(tasks);
  bool found = false;
  // The subject comes from a task file, so finding it shows that the file was read and merged into
  // the published list.
  for (const auto& task : *tasks) found |= task.subject == "Build the release";
  EXPECT_TRUE(found);
  ASSERT_FALSE(f.logged.empty());
  EXPECT_NE(f.logged.back().find("할 일 파일에서 채웠어요"), std::string::npos);
  // Each id is tried once per host.
  f.logged.clear();
  f.controls->fillTasks(f.entry.id);
  // Running what is ready is enough: with no fresh id left the second call spawns nothing, so
  // there is no pool work to wait for.
  f.executor.runReady();
  EXPECT_TRUE(f.logged.empty());
}

// A task file is read only when it is a regular file of at most 256 KiB, and never on the
// caller's thread: a FIFO at a task path never stalls the node, and a huge file is not read
// into memory.
TEST(TurnControls, TaskFilesThatAreNotSmallRegularFilesAreLeftAlone) {
  // The same start in the middle of the transcript as above, but each case gets a home folder of
  // its own in which the task files have been replaced.
  std::vector<std::string> all;
  for (const auto& project : fs::directory_iterator(kTasksRecording / "projects"))
    for (const auto& file : fs::directory_iterator(project.path())) {
      std::ifstream lines(file.path());
      for (std::string line; std::getline(lines, line);) all.push_back(line);
    }
  ASSERT_GT(all.size(), 40u);
  struct Case {
    const char* name;
    std::function<void(const fs::path& taskFile)> replace;
  };
  const Case cases[] = {
      {"past the cap",
       [](const fs::path& taskFile) {
         // Keeps the valid JSON and adds 300 KiB of spaces, which JSON allows after a value. Only
         // the size is then a reason to leave the file alone.
         std::ifstream in(taskFile);
         std::string json((std::istreambuf_iterator<char>(in)), {});
         in.close();
         std::ofstream(taskFile, std::ios::trunc) << json << std::string(300 * 1024, ' ');
       }},
      {"a FIFO",
       [](const fs::path& taskFile) {
         // mkfifo fails on a path that exists, so the regular file has to go first.
         fs::remove(taskFile);
         ASSERT_EQ(::mkfifo(taskFile.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder home{"varnel-tasks"};
    fs::copy(kTasksRecording, home.path(), fs::copy_options::recursive);
    // The recording is read-only; its copy is the test's to change.
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    // The path fillTasks builds also uses the id in lower case, so the files replaced here are the
    // ones it will try.
    const fs::path folder = home.path() / "tasks" / kTasksSession.lowerText();
    std::vector<fs::path> taskFiles;
    for (const auto& file : fs::directory_iterator(folder))
      if (file.path().extension() == ".json") taskFiles.push_back(file.path());
    ASSERT_FALSE(taskFiles.empty());
    for (const fs::path& file : taskFiles) c.replace(file);
    TurnFixture f(home.path());
    f.read(std::vector<std::string>(all.begin() + 40, all.end()));
    ASSERT_FALSE(f.session->core().chat().tasks().unknownIDs().empty());
    // A read that waits for a FIFO's writer is let go by a writer that comes and goes, so a
    // fault ends the test rather than hanging it.
    std::mutex gate;
    // Announces changes of done, which the gate guards. It also serves as the 10 ms pause between
    // two rounds of the watcher.
    std::condition_variable returned;
    bool done = false;
    bool stalled = false;
    // Watches that fillTasks returns. When it does not within kPatience, the thread records the
    // stall and then opens and closes the write ends every 10 ms until the caller is free.
    std::thread watch([&] {
      std::unique_lock lock(gate);
      // With a predicate, wait_for returns the predicate's value, so true means that fillTasks
      // came back in time, even if it did so before this thread began to wait.
      if (returned.wait_for(lock, test_support::kPatience, [&] { return done; })) return;
      stalled = true;
      while (!done) {
        // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody has it open for
        // reading, so the watcher cannot get stuck here itself. The wait after the loop releases
        // the gate so that done can be set.
        for (const fs::path& file : taskFiles)
          if (const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        returned.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
      }
    });
    f.controls->fillTasks(f.entry.id);
    {
      // Setting done under the gate keeps the watcher from missing the change between its check
      // and its wait.
      std::lock_guard lock(gate);
      done = true;
    }
    returned.notify_all();
    // Joined before stalled is read, so that read needs no lock.
    watch.join();
    EXPECT_FALSE(stalled) << "the task files were read on the caller's thread";
    // The reads end (nothing waits on a FIFO's writer) and fill nothing.
    EXPECT_TRUE(f.runUntil([&] {
      // No log line is expected, so the end is seen from the pool: all threads idle and nothing
      // queued. A log line ends the wait too, and then fails the check below.
      const auto counts = f.pool.counts();
      return !f.logged.empty() || (counts.idle == counts.threads && counts.queued == 0);
    }));
    // The pool can be idle before the coroutine has resumed, so a fill that comes late gets the
    // chance to show.
    f.run(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.logged.empty());
    const auto tasks = f.controls->wireTasks(*f.session);
    // The transcript may still give a list of its own, so a list is allowed here. Only the subject
    // known from the task files must be missing from it.
    if (tasks) {
      for (const auto& task : *tasks) EXPECT_NE(task.subject, "Build the release");
    }
  }
}

TEST(TurnControls, ASessionWithoutTasksHasNoTaskList) {
  TurnFixture f;
  // No tasks means no list at all, which differs from a list that is empty.
  EXPECT_EQ(f.controls->wireTasks(*f.session), std::nullopt);
  EXPECT_FALSE(f.controls->noteTasksDone(f.entry.id));
}

TEST(TurnControls, AQuietTurnEndsAtTheLimitWithAnIdleTerminalOnly) {
  struct Case {
    const char* name;
    // Seconds of silence before the check. They count from the signal and from the turn's start
    // alike, since the clock does not move between the two.
    double quietFor;
    std::function<core::TerminalScreen()> screen;
    bool ended;
  };
  // 119 and 120 s fix the limit with an idle screen. The retry case stays quiet for 400 s, far
  // past it, so only the screen can keep that turn open.
  const std::vector<Case> cases{
      {"119 s", 119, suggestionScreen, false},
      {"120 s, idle", 120, suggestionScreen, true},
      // The agent retries an HTTP 500 again and again: its turn is not over.
      {"120 s, retrying a server error", 400,
       [] { return recordedScreen("14-model-errors/07-server-error-18s.txt"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture f;
    f.startTurn();
    f.session->noteSignal(f.now());
    f.session->showOnStandIn(c.screen());
    f.clock.advance(std::chrono::milliseconds(static_cast<long long>(c.quietFor * 1000)));
    f.controls->settleQuietTurns(f.now());
    EXPECT_EQ(!f.session->core().state().phase.is<core::SessionState::Phase::Working>(), c.ended);
    if (c.ended) {
      ASSERT_FALSE(f.logged.empty());
      // The log gives the seconds since the later of signal and turn start, which is 120 for the
      // one case that ends.
      EXPECT_NE(f.logged.back().find("120초 동안"), std::string::npos) << f.logged.back();
    }
  }
}

TEST(TurnControls, ElevenRetriesOfAServerErrorDoNotEndTheTurn) {
  TurnFixture f;
  f.startTurn();
  f.session->noteSignal(f.now());
  // Eleven checks a minute apart make 660 s without a signal, more than five times the 120 s that
  // end a turn on an idle screen. The two retry screens alternate, so the turn has to survive
  // both.
  for (int attempt = 1; attempt <= 11; ++attempt) {
    f.session->showOnStandIn(recordedScreen(attempt % 2 ? "14-model-errors/06-server-error-3s.txt"
                                                            : "14-model-errors/08-server-error-48s.txt"));
    f.clock.advance(60s);
    f.controls->settleQuietTurns(f.now());
  }
  EXPECT_TRUE(f.session->core().state().phase.is<core::SessionState::Phase::Working>());
}

TEST(TurnControls, APendingPermissionIsNeverSettled) {
  TurnFixture f;
  f.startTurn();
  auto request = core::HookEnvelope::decode(
      R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})");
  ASSERT_TRUE(request.isOk());
  f.session->apply(request.value(), f.now());
  ASSERT_EQ(f.session->core().state().pendingPermissions, 1);
  f.session->noteSignal(f.now());
  // An hour is thirty times the limit and the screen is idle, so the pending permission is the one
  // thing left that keeps the turn open.
  f.clock.advance(3600s);
  f.controls->settleQuietTurns(f.now());
  EXPECT_EQ(f.session->core().state().pendingPermissions, 1);
  EXPECT_TRUE(f.session->core().state().phase.is<core::SessionState::Phase::Working>());
}

TEST(TurnControls, ActivityInATurnAndBackgroundCounts) {
  TurnFixture f;
  EXPECT_EQ(f.controls->activity(*f.session, std::nullopt), std::nullopt) << "idle";
  EXPECT_EQ(SessionControls::backgroundTasks(f.session.get()), std::nullopt);
  EXPECT_EQ(SessionControls::backgroundAgents(f.session.get()), std::nullopt);
  f.startTurn();
  const auto activity = f.controls->activity(*f.session, std::nullopt);
  ASSERT_TRUE(activity);
  // With no transcript and no reply on the screen, a turn that has just begun counts as thinking.
  EXPECT_EQ(activity->phase, wire::WireActivity::Phase::Thinking);
  // The turn ends leaving three tasks running, two of them agents whose ends come back as
  // notices; the counts hold only once the turn is over.
  auto stop = core::HookEnvelope::decode(
      R"({"hook_event_name":"Stop","session_id":"s","background_tasks":[)"
      R"({"id":"b1","type":"shell","status":"running","command":"sleep 100"},)"
      R"({"id":"a1","type":"subagent","status":"running","description":"count the files"},)"
      R"({"id":"a2","type":"subagent","status":"running","description":"read the log"}]})");
  ASSERT_TRUE(stop.isOk());
  // The envelope has been decoded but not yet applied, so the turn is still running and both
  // counts are withheld.
  EXPECT_EQ(SessionControls::backgroundTasks(f.session.get()), std::nullopt) << "in a turn";
  EXPECT_EQ(SessionControls::backgroundAgents(f.session.get()), std::nullopt) << "in a turn";
  f.session->apply(stop.value(), f.now());
  EXPECT_EQ(SessionControls::backgroundTasks(f.session.get()), std::optional<std::int64_t>(3));
  // The shell is among the three background tasks but not among these, which leaves the two
  // subagents.
  EXPECT_EQ(SessionControls::backgroundAgents(f.session.get()), std::optional<std::int64_t>(2));
  const auto after = f.controls->activity(*f.session, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, wire::WireActivity::Phase::Background);
  EXPECT_EQ(after->backgroundTasks, std::optional<std::int64_t>(3));
  ASSERT_TRUE(after->backgroundWork);
  ASSERT_EQ(after->backgroundWork->size(), 3u);
  // The summary is the command for a shell and the description for a subagent.
  EXPECT_EQ((*after->backgroundWork)[0], (wire::WireBackgroundTask{"shell", "sleep 100"}));
  EXPECT_EQ((*after->backgroundWork)[2], (wire::WireBackgroundTask{"subagent", "read the log"}));
}

// The reply the agent writes on its screen during a turn is the activity "responding"; the
// same turn with nothing written yet is "thinking".
TEST(TurnControls, AReplyOnTheScreenIsResponding) {
  TurnFixture f;
  f.read({R"({"type":"user","message":{"role":"user","content":"Write the note"},)"
          R"("uuid":"5b7c8d9e-0000-4000-8000-00000000b001","timestamp":"2026-12-16T20:41:53.536Z"})"});
  f.startTurn();
  // The two screens differ in their third line only: a working line with its elapsed time here,
  // the first line of a reply in the other. The input box is empty in both.
  const std::vector<std::string> thinking{"❯ Write the note", "", "✻ Pondering… (3s)", "",
                                          controls_test::rule(), "❯ ", controls_test::rule()};
  const std::vector<std::string> writing{"❯ Write the note", "", "● The note starts here", "",
                                         controls_test::rule(), "❯ ", controls_test::rule()};
  struct Case {
    const char* name;
    std::vector<std::string> screen;
    wire::WireActivity::Phase phase;
  } cases[] = {{"nothing written", thinking, wire::WireActivity::Phase::Thinking},
               {"reply on the screen", writing, wire::WireActivity::Phase::Responding}};
  // One turn serves both cases, because the phase is worked out from the current screen at each
  // call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.session->showOnStandIn(core::TerminalScreen(c.screen));
    const auto activity = f.controls->activity(*f.session, std::nullopt);
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->phase, c.phase);
  }
}

// The agent's to-do list replaced by a TodoWrite call and its result; `done` of the
// `count` tasks are completed.
std::vector<std::string> todoWrite(int call, int count, int done) {
  // The call number keeps ids and times apart: call 2 gives toolu_todo2, uuids ending in 1004 and
  // 1005, and the times 02.000 and 02.500. It has to stay below 10, because the seconds are
  // written as a 0 followed by the number.
  std::string todos;
  for (int i = 0; i < count; ++i)
    todos += std::string(i ? "," : "") + R"({"content":"task )" + std::to_string(i) +
             R"(","activeForm":"doing )" + std::to_string(i) + R"(","status":")" +
             (i < done ? "completed" : "pending") + R"("})";
  const std::string id = "toolu_todo" + std::to_string(call);
  const std::string uuid = "5b7c8d9e-0000-4000-8000-0000000c" + std::to_string(1000 + call * 2);
  const std::string result = "5b7c8d9e-0000-4000-8000-0000000c" + std::to_string(1001 + call * 2);
  // The result carries the id of the tool call and comes half a second later, so the two lines
  // form one finished call.
  return {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
              R"(","name":"TodoWrite","input":{"todos":[)" + todos + R"(]}}]},"uuid":")" + uuid +
              R"(","timestamp":"2026-12-16T20:42:0)" + std::to_string(call) + R"(.000Z"})",
          R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
              R"(","type":"tool_result","content":"Todos have been modified successfully"}]},"uuid":")" +
              result + R"(","timestamp":"2026-12-16T20:42:0)" + std::to_string(call) + R"(.500Z"})"};
}

// Each time the list becomes all done the session's chat gets one note with the count, and
// the chat is marked for the next publish.
TEST(TurnControls, AllTasksDoneIsNotedInTheChatOncePerCompletion) {
  TurnFixture f;
  // Checks the code of each note on the way and returns the texts, so the comparison at the end
  // covers both the number of notes and their order.
  const auto notes = [&] {
    std::vector<std::string> counts;
    for (const ChatNotes::Note& note : f.session->chat().notes().notes()) {
      EXPECT_EQ(note.code ? note.code->code() : "", "note.tasksDone");
      counts.push_back(note.text);
    }
    return counts;
  };
  // Going from 3 of 3 to 3 of 4 opens the list again, so 4 of 4 is a second completion. The
  // repeated 3 of 3 is not, and must stay silent.
  struct Step {
    int count;
    int done;
    bool noted;
  } steps[] = {{3, 0, false}, {3, 1, false}, {3, 3, true}, {3, 3, false}, {4, 3, false}, {4, 4, true}};
  int call = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.done) + " of " + std::to_string(step.count));
    f.read(todoWrite(call++, step.count, step.done));
    // Clears the marks left by reading the transcript, so a chat mark found afterwards comes from
    // noteTasksDone.
    f.marks.publishNow();
    EXPECT_EQ(f.controls->noteTasksDone(f.entry.id), step.noted);
    EXPECT_EQ(f.marks.pending().chats.contains(f.entry.id), step.noted);
  }
  EXPECT_EQ(notes(), (std::vector<std::string>{"할 일 3개 모두 끝남", "할 일 4개 모두 끝남"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
