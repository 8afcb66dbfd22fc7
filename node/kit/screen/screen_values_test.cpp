/*
 * Exercises the small value types behind the screen stream directly, with no helper, socket, clock
 * or thread: the frame parser and frame, the start configuration, a viewer's outbox, the gate that
 * admits requests, and display numbers. Most tests feed a literal input and compare the result.
 * The parser, configuration and outbox tests carry state from one step to the next, so moving a
 * step or a table row changes what the later ones should expect.
 */
#include <gtest/gtest.h>

#include "node/kit/screen/screen_frame.h"
#include "node/kit/screen/screen_gate.h"
#include "node/kit/screen/screen_display.h"
#include "node/kit/screen/screen_start_config.h"
#include "node/kit/screen/screen_viewer.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Outcome = ScreenOutbox::Outcome;

// The payload is three copies of `tag`, so a frame can be told from others of its kind. With the
// 14-byte header each one is 17 bytes long.
ScreenFrame video(bool key, char tag = 'v') {
  return ScreenFrame::make(1, key ? 1 : 0, 7, std::string(3, tag));
}

TEST(ScreenFrameParser, CutsFramesAsTheirBytesArrive) {
  const ScreenFrame one = ScreenFrame::make(3, 0, 99, "{\"width\":1}");
  ScreenFrameParser parser;
  // Byte by byte: nothing until the last byte, then exactly the frame.
  for (std::size_t i = 0; i + 1 < one.bytes().size(); ++i) {
    // Every call adds a single byte, so the parser has to keep a partial header and then a partial
    // payload between calls without reporting an error.
    auto frames = parser.append(one.bytes().substr(i, 1));
    ASSERT_TRUE(frames.isOk());
    ASSERT_TRUE(frames.value().empty()) << i;
  }
  auto last = parser.append(one.bytes().substr(one.bytes().size() - 1));
  ASSERT_EQ(last.value().size(), 1u);
  EXPECT_EQ(last.value()[0], one);
  // Nothing may stay behind once a frame is cut, or the next one would begin at the wrong byte.
  EXPECT_EQ(parser.buffered(), 0u);
  // Three and a half frames, then the rest; an empty payload is a 14-byte frame.
  const ScreenFrame empty = ScreenFrame::make(5, 0, 1, "");
  EXPECT_EQ(empty.bytes().size(), 14u);
  EXPECT_TRUE(empty.payload().empty());
  const std::string all = one.bytes() + empty.bytes() + video(true).bytes() + video(false).bytes();
  // The four frames take 25, 14, 17 and 17 bytes, 73 in all, so the cut is at 68. Three frames use
  // 56 of those, and the 12 left over are not even a whole header; the last 5 bytes complete the
  // fourth frame.
  const std::size_t cut = all.size() - 5;
  auto first = parser.append(all.substr(0, cut));
  ASSERT_EQ(first.value().size(), 3u);
  EXPECT_EQ(first.value()[1], empty);
  auto rest = parser.append(all.substr(cut));
  ASSERT_EQ(rest.value().size(), 1u);
  EXPECT_EQ(rest.value()[0], video(false));
}

TEST(ScreenFrameParser, APayloadOver16MiBFails) {
  struct Case {
    std::uint32_t length;
    bool fails;
  };
  for (const Case& c : {Case{16777216, false}, Case{16777217, true}, Case{0xffffffff, true}}) {
    SCOPED_TRACE(c.length);
    // Only a header is given and no payload follows, so an excessive length has to be refused as
    // soon as it is read, before anything of that size is collected.
    std::string header(14, '\0');
    header[0] = 1;
    // The length sits at offset 10, lowest byte first: 16777217 is written as 01 00 00 01.
    for (int i = 0; i < 4; ++i) header[10 + i] = static_cast<char>((c.length >> (8 * i)) & 0xff);
    ScreenFrameParser parser;
    // A complete, valid frame comes first in the same call. The call still fails as a whole, so
    // its caller does not receive that frame.
    auto frames = parser.append(ScreenFrame::make(4, 1, 0, "12345678").bytes() + header);
    EXPECT_EQ(frames.isError(), c.fails);
    if (c.fails) {
      EXPECT_EQ(frames.error().text(), "tooLarge(" + std::to_string(c.length) + ")");
    }
  }
}

TEST(ScreenFrame, KindsAndKeyFrames) {
  EXPECT_FALSE(ScreenFrame::kindOf(0));
  EXPECT_FALSE(ScreenFrame::kindOf(6));
  EXPECT_EQ(ScreenFrame::kindOf(4), ScreenFrame::Kind::CursorPosition);
  // Only the lowest flag bit marks a key frame: 0x02 does not have it and 0x03 does. The same bit
  // on a frame of kind 2 means nothing, since only video can be a key frame.
  EXPECT_FALSE(ScreenFrame::make(1, 0x02, 0, "").isKey());
  EXPECT_TRUE(ScreenFrame::make(1, 0x03, 0, "").isKey());
  EXPECT_FALSE(ScreenFrame::make(2, 0x01, 0, "").isKey());
  // Reads four bytes from offset 4, lowest byte first, so fe ff ff ff gives 0xfffffffe. Asking for
  // zero bytes gives 0.
  EXPECT_EQ(ScreenFrame::integer("\x0a\x00\x00\x00\xfe\xff\xff\xff", 4, 4), 0xfffffffeu);
  EXPECT_EQ(ScreenFrame::integer("abc", 1, 0), 0u);
}

TEST(ScreenStartConfig, MergesOnlyKnownKeysInRange) {
  struct Case {
    const char* message;
    bool changed;
    const char* line;
  };
  // One configuration goes through all the rows, so each expected line also holds what the earlier
  // rows set.
  ScreenStartConfig config;
  const Case cases[] = {
      {R"({"t":"start","fps":30})", true, R"({"fps":30,"t":"start"})"},
      {R"({"t":"start","fps":30})", false, R"({"fps":30,"t":"start"})"},
      {R"({"fps":30.0,"kbps":99})", false, R"({"fps":30,"t":"start"})"},
      {R"({"fps":29.5})", false, R"({"fps":30,"t":"start"})"},
      {R"({"fps":"31"})", false, R"({"fps":30,"t":"start"})"},
      {R"({"fps":0})", false, R"({"fps":30,"t":"start"})"},
      {R"({"fps":241,"kbps":200001,"monitor":64})", false, R"({"fps":30,"t":"start"})"},
      {R"({"monitor":-1,"maxWidth":0})", true, R"({"fps":30,"maxWidth":0,"monitor":-1,"t":"start"})"},
      {R"({"maxWidth":16384,"kbps":500})", true,
       R"({"fps":30,"kbps":500,"maxWidth":16384,"monitor":-1,"t":"start"})"},
      {R"({"quality":"best"})", false, R"({"fps":30,"kbps":500,"maxWidth":16384,"monitor":-1,"t":"start"})"},
      {R"({"quality":"sharp","fps":1e9})", true,
       R"({"fps":30,"kbps":500,"maxWidth":16384,"monitor":-1,"quality":"sharp","t":"start"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each key is judged alone: in the last row "sharp" is taken although the fps beside it is out
    // of range. A refused value leaves the old one in place, and a value equal to the current one,
    // such as 30.0 for 30, is no change, so it would not restart a running stream.
    EXPECT_EQ(config.merge(base::WireJSON::parse(c.message).value()), c.changed);
    EXPECT_EQ(config.line(), c.line);
  }
}

TEST(ScreenOutbox, DropsDeltasUntilAKeyFrameAndKeepsOnePosition) {
  ScreenOutbox box;
  EXPECT_EQ(box.push(video(false)), Outcome::Dropped);  // a new outbox waits for a key
  EXPECT_EQ(box.push(video(true)), Outcome::Queued);
  EXPECT_EQ(box.push(ScreenFrame::make(4, 1, 0, "pos1pos1")), Outcome::Queued);
  EXPECT_EQ(box.pushText("status"), Outcome::Queued);
  EXPECT_EQ(box.push(video(false)), Outcome::Queued);
  EXPECT_EQ(box.push(video(false)), Outcome::Queued);
  EXPECT_EQ(box.videoCount(), 3u);
  EXPECT_EQ(box.push(video(false)), Outcome::Dropped);  // a fourth: wait for a key frame
  EXPECT_TRUE(box.waitingForKey());
  EXPECT_EQ(box.push(video(false)), Outcome::Dropped);
  // The new position takes the old one's place in the queue instead of going to the end, which is
  // why it is read before "status" below.
  EXPECT_EQ(box.push(ScreenFrame::make(4, 1, 0, "pos2pos2")), Outcome::Queued);  // in place
  EXPECT_EQ(box.push(ScreenFrame::make(5, 0, 0, "{}")), Outcome::Ignored);
  // The queue held a key frame, a position, a text and two deltas. The new key frame removes the
  // three videos and goes to the end, leaving three entries.
  EXPECT_EQ(box.push(video(true, 'k')), Outcome::Queued);  // the stale video goes
  EXPECT_FALSE(box.waitingForKey());
  ASSERT_EQ(box.size(), 3u);
  auto a = box.next();
  EXPECT_EQ(std::get<ScreenFrame>(a->item).payload(), "pos2pos2");
  EXPECT_EQ(std::get<std::string>(box.next()->item), "status");
  auto k = box.next();
  EXPECT_TRUE(std::get<ScreenFrame>(k->item).isKey());
  EXPECT_FALSE(k->needsKey);
  EXPECT_FALSE(box.next());
}

TEST(ScreenOutbox, ReportsNeedsKeyOnTheLastVideoWhileWaiting) {
  ScreenOutbox box;
  box.push(video(true));
  box.push(video(false));
  box.push(video(false));
  box.push(video(false));  // dropped: now waiting
  EXPECT_FALSE(box.next()->needsKey);
  EXPECT_FALSE(box.next()->needsKey);
  // The mark comes only with the last queued video: until that one is taken there is still
  // something to show, and after it nothing can be decoded without a new key frame.
  EXPECT_TRUE(box.next()->needsKey);
  // requireKey keeps texts and cursor entries in order and drops only video.
  box.push(video(true));
  box.pushText("a");
  box.push(ScreenFrame::make(2, 0, 0, "shape"));
  // Of the three entries only the video goes. The outbox waits for a key frame again, so the delta
  // pushed at the end is dropped although there is room.
  box.requireKey();
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(std::get<std::string>(box.next()->item), "a");
  EXPECT_EQ(box.push(video(false)), Outcome::Dropped);
}

TEST(ScreenOutbox, AFullQueueTakesOnlyWhatReplacesAnEntry) {
  ScreenOutbox box;
  box.push(video(true));
  // With the video above this makes 64 entries, the most the outbox takes. No shape or position is
  // among them, so those pushed next have nothing to replace and are refused.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(box.pushText("t"), Outcome::Queued);
  EXPECT_EQ(box.size(), 64u);
  EXPECT_EQ(box.push(ScreenFrame::make(2, 0, 0, "shape")), Outcome::Full);
  EXPECT_EQ(box.push(ScreenFrame::make(4, 1, 0, "pos1pos1")), Outcome::Full);
  EXPECT_EQ(box.pushText("t"), Outcome::Full);
  // Accepted in a full queue because the older video is removed first, so the size stays at 64.
  EXPECT_EQ(box.push(video(true)), Outcome::Queued);  // replaced the queued video
  EXPECT_EQ(box.size(), 64u);
}

TEST(ScreenGate, AdmitsPairedTokensAndMeshMarkedPeers) {
  const auto authenticate = [](const std::string& token) { return token == "good"; };
  const ScreenGate::MeshPeerOf mesh = [](const ScreenGate::Headers& headers) -> std::optional<ScreenMeshPeer> {
    auto mark = headers.find("x-varnel-mesh");
    if (mark == headers.end() || mark->second != "secret" || headers.contains("x-varnel-guest")) return std::nullopt;
    return ScreenMeshPeer{"m1", "서재 PC"};
  };
  using Kind = ScreenGate::Decision::Kind;
  struct Case {
    const char* name;
    ScreenGate::Headers headers;
    std::map<std::string, std::string> query;
    Kind kind;
    int status;
    std::string label;
  };
  // A Bearer header decides alone, even when it is wrong and the query token is good; a header of
  // another scheme is passed over and the query token counts. A mesh peer that names a further
  // machine gets 400 instead of being relayed, and an empty machine name is the same as none.
  const Case cases[] = {
      {"no token", {}, {}, Kind::Refuse, 401, ""},
      {"header token", {{"authorization", "Bearer good"}}, {{"token", "bad"}}, Kind::Serve, 0, "이 노드에 붙은 화면"},
      {"header wins", {{"authorization", "Bearer bad"}}, {{"token", "good"}}, Kind::Refuse, 401, ""},
      {"other scheme", {{"authorization", "Basic x"}}, {{"token", "good"}}, Kind::Serve, 0, "이 노드에 붙은 화면"},
      {"lower bearer", {{"authorization", "bearer good"}}, {}, Kind::Refuse, 401, ""},
      {"mesh", {{"x-varnel-mesh", "secret"}}, {}, Kind::Serve, 0, "서재 PC에서"},
      {"mesh guest", {{"x-varnel-mesh", "secret"}, {"x-varnel-guest", "1"}}, {}, Kind::Refuse, 401, ""},
      {"mesh chaining", {{"x-varnel-mesh", "secret"}}, {{"machine", "m2"}}, Kind::Refuse, 400, ""},
      {"relay", {}, {{"token", "good"}, {"machine", "m2"}}, Kind::Relay, 0, ""},
      {"empty machine", {}, {{"token", "good"}, {"machine", ""}}, Kind::Serve, 0, "이 노드에 붙은 화면"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = ScreenGate::admit(c.headers, c.query, mesh, authenticate);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.status, c.status);
    EXPECT_EQ(decision.label, c.label);
  }
  // A node outside the device network marks nothing.
  EXPECT_EQ(ScreenGate::admit({{"x-varnel-mesh", "secret"}}, {}, {}, authenticate).status, 401);
}

TEST(ScreenDisplay, ReadsLocalDisplayNumbers) {
  EXPECT_EQ(ScreenDisplay::localNumber(":0"), 0);
  // The part after the dot is a screen number and is left out, so ":12.0" gives 12.
  EXPECT_EQ(ScreenDisplay::localNumber(":12.0"), 12);
  EXPECT_EQ(ScreenDisplay::localNumber("unix:3"), 3);
  EXPECT_FALSE(ScreenDisplay::localNumber("host:3"));
  EXPECT_FALSE(ScreenDisplay::localNumber(":x"));
  EXPECT_FALSE(ScreenDisplay::reachable({}));
  // Relies on the machine running the test having no display with this number.
  EXPECT_FALSE(ScreenDisplay::reachable({{"DISPLAY", ":987654"}}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
