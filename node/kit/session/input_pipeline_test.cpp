/*
 * Drives the pipeline on a manual clock and compares the bytes that reach a sink, with their
 * times, against exact schedules. The fixture ties clock, executor, sink and pipeline together,
 * and writes appear only once runFor lets the executor work. The later tests check the books of
 * held, queued and sent texts directly, without moving time.
 */
#include "node/kit/session/input_pipeline.h"

#include <gtest/gtest.h>

#include "base/async/manual_executor.h"
#include "base/date.h"
#include "node/core/chat/chat_log.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Recorded {
  Ms at;
  std::string bytes;
  bool operator==(const Recorded&) const = default;
};

// Lets a failed comparison print the time and the bytes, with control characters such as Ctrl-C
// escaped.
std::ostream& operator<<(std::ostream& out, const Recorded& r) {
  return out << r.at.count() << "ms:" << ::testing::PrintToString(r.bytes);
}

// Times count from the sink's construction, so a test that types straight after building the
// fixture sees its first write at 0 ms.
struct RecordingSink : InputSink {
  base::ManualClock& clock;
  base::Clock::SteadyTime start;
  std::vector<Recorded> writes;
  explicit RecordingSink(base::ManualClock& c) : clock(c), start(c.steadyNow()) {}
  bool send(std::string_view bytes) override {
    writes.push_back({std::chrono::duration_cast<Ms>(clock.steadyNow() - start), std::string(bytes)});
    return true;
  }
};

// The member order matters: the executor and sink refer to the clock and the pipeline to the
// executor, so each is built after what it uses.
struct PipelineFixture {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
  InputPipeline input{executor};
  void runFor(Ms total) {
    // Starts the spawned coroutine at 0 ms, before any time passes. The 10 ms steps then let each
    // pause begin when the one before it ended; the pauses in these tests are multiples of 10 ms.
    executor.runReady();
    for (Ms t{0}; t < total; t += 10ms) executor.advance(10ms);
  }
};

const std::string kPasteHi = "\x1b[200~hi\x1b[201~";

// The clearing case shifts everything by the 100 ms after Ctrl-C: paste at 100, Enter at 100 + 150
// = 250 ms.
TEST(InputPipeline, TypingWritesClearPasteAndEnterWithTheirPauses) {
  struct Case {
    const char* name;
    ClearsFirst clears;
    std::vector<Recorded> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", ClearsFirst::No, {{0ms, kPasteHi}, {150ms, "\r"}}},
           {"clears first", ClearsFirst::Yes, {{0ms, "\x03"}, {100ms, kPasteHi}, {250ms, "\r"}}},
       }) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    f.input.type("hi", f.sink, c.clears);
    EXPECT_TRUE(f.sink->writes.empty()) << "type returns before writing";
    f.runFor(1s);
    EXPECT_EQ(f.sink->writes, c.expected);
    EXPECT_FALSE(f.input.busy());
  }
}

TEST(InputPipeline, StepsOfOneSessionRunOneAfterAnother) {
  PipelineFixture f;
  f.input.type("hi", f.sink, ClearsFirst::No);
  f.input.press({"\x1b[B", "\x1b[B", "\r"}, f.sink);
  // The last key goes out at 390 ms and its step ends at 390 + 420 = 810 ms, so this empty step
  // lasts until 1110 ms.
  f.input.press({}, f.sink);
  f.input.press({"x"}, f.sink);
  f.runFor(3s);
  // Enter at 150 ms; the keys 120 ms apart from then; the next list 120 + 300 ms after
  // the last key; an empty list is a 300 ms pause.
  EXPECT_EQ(f.sink->writes, (std::vector<Recorded>{{0ms, kPasteHi},
                                                   {150ms, "\r"},
                                                   {150ms, "\x1b[B"},
                                                   {270ms, "\x1b[B"},
                                                   {390ms, "\r"},
                                                   {1110ms, "x"}}));
}

// The chunks carry no pause between them, so the 150 ms before Enter is counted once, not once per
// chunk.
TEST(InputPipeline, ALongPromptIsPastedBackToBackThenEnter) {
  PipelineFixture f;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);
  f.input.type(text, f.sink, ClearsFirst::No);
  f.runFor(1s);
  ASSERT_EQ(f.sink->writes.size(), 4u);  // 700 + 700 + 600 characters, then Enter
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.sink->writes[i].at, 0ms);
  EXPECT_EQ(f.sink->writes[3], (Recorded{150ms, "\r"}));
}

// The coroutine ignores what send returns. The refused key still takes 120 + 300 = 420 ms, and the
// next prompt's Enter follows at 570 ms.
TEST(InputPipeline, AProcessThatIsGoneKeepsTheTiming) {
  struct GoneSink : InputSink {
    int calls = 0;
    bool send(std::string_view) override {
      ++calls;
      return false;
    }
  };
  PipelineFixture f;
  auto gone = std::make_shared<GoneSink>();
  f.input.press({"a"}, gone);
  f.input.type("hi", f.sink, ClearsFirst::No);
  f.runFor(1s);
  EXPECT_EQ(gone->calls, 1);
  EXPECT_EQ(f.sink->writes, (std::vector<Recorded>{{420ms, kPasteHi}, {570ms, "\r"}}));
}

TEST(InputPipeline, TwoClearsAreNeverCloserThanTheAgentsQuitWindow) {
  // Two Ctrl-C within about 2 s quit the agent: the second clear waits for the gate.
  PipelineFixture f;
  // The second step starts at 250 ms, right after the first Enter, and its clear waits 2250 ms at
  // the gate. Its paste and Enter are timed from that delayed clear, so they move to 2600 and 2750
  // ms.
  f.input.type("hi", f.sink, ClearsFirst::Yes);
  f.input.type("hi", f.sink, ClearsFirst::Yes);
  f.runFor(4s);
  EXPECT_EQ(f.sink->writes, (std::vector<Recorded>{{0ms, "\x03"},
                                                   {100ms, kPasteHi},
                                                   {250ms, "\r"},
                                                   {2500ms, "\x03"},
                                                   {2600ms, kPasteHi},
                                                   {2750ms, "\r"}}));
}

TEST(InputPipeline, SendersAreKeptOnlyForHeldOrSentTexts) {
  PipelineFixture f;
  f.input.hold("held-1", "a");
  f.input.noteSender("held-1", InputSender{"Mina@x", "Mina"});
  // Recorded for now, since noteSender spares the id it is given; the next call, for another id,
  // prunes it.
  f.input.noteSender("gone", InputSender{"Joe@x", "Joe"});
  f.input.noteSender("held-2", std::nullopt);
  EXPECT_NE(f.input.sender("held-1"), nullptr);
  EXPECT_EQ(f.input.sender("gone"), nullptr) << "neither held nor sent: pruned";
  f.input.hold("held-3", "b");
  f.input.noteSender("held-3", InputSender{"joe@x", "Joe"});
  // Differs in case from the recorded "Mina@x" to show that accounts match regardless of case. The
  // text from the other guest must stay.
  f.input.dropHeld("MINA@X");
  ASSERT_EQ(f.input.held().size(), 1u);
  EXPECT_EQ(f.input.held()[0].id, "held-3");
}

TEST(InputPipeline, HeldAndQueuedTextsLeaveInTheOrderTheyCame) {
  PipelineFixture f;
  f.input.hold("held-1", "first");
  f.input.hold("held-2", "second");
  f.input.hold("held-3", "third");
  EXPECT_FALSE(f.input.cancelHeld("held-9")) << "never held";
  // Taking out the middle text must leave the order of the other two unchanged.
  EXPECT_TRUE(f.input.cancelHeld("held-2"));
  EXPECT_FALSE(f.input.isHeld("held-2"));
  EXPECT_EQ(f.input.takeFirstHeld()->text, "first");
  EXPECT_EQ(f.input.takeFirstHeld()->text, "third");
  EXPECT_FALSE(f.input.takeFirstHeld()) << "nothing left to take";

  f.input.queue("a");
  f.input.queue("b");
  EXPECT_EQ(f.input.takeQueued(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.input.queued().empty()) << "taken means gone";
}

TEST(InputPipeline, ANewProcessForgetsWhatWasTypedIntoTheOldOneButNotTheHeldTexts) {
  PipelineFixture f;
  const core::ChatLog log = core::ChatLog::empty();
  const base::Date at = base::Date::fromSecondsSince1970(1000);
  f.input.hold("held-1", "later");
  f.input.queue("for the delegate");
  f.input.markSent("typed", "sent-1", log, at);
  f.input.promptTyped(at);
  f.input.sendNowPressed(at);
  // Clears the sent book and the last prompt time. The held text stays although it wasn't held for
  // the next agent, because dropping such texts is the job of dropAllHeld.
  f.input.processRestarted();
  EXPECT_TRUE(f.input.sent().isEmpty());
  EXPECT_FALSE(f.input.lastPromptAt());
  EXPECT_EQ(f.input.sendNowAt(), at) << "the send-now lockout ends on its own timer";
  EXPECT_EQ(f.input.held().size(), 1u);
  EXPECT_EQ(f.input.queued().size(), 1u);
}

}  // namespace
}  // namespace varnel::kit
