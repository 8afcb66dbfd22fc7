#include "screen/protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/json_writer.h"
#include "screen/testing/frame_reader.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;
using varnel::base::WireJSON;
using varnel::screen::testing::CollectingSink;

class RawSink final : public FrameSink {
 public:
  explicit RawSink(std::vector<std::uint8_t>& out) : out_(out) {}
  bool writeAll(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool flush() override { return true; }

 private:
  std::vector<std::uint8_t>& out_;
};

TEST(FrameWriter, WritesHeaderAndBothPartsInOneFrame) {
  std::vector<std::uint8_t> out;
  FrameWriter writer(std::make_unique<RawSink>(out));
  std::uint8_t a[] = {1, 2, 3};
  std::uint8_t b[] = {4, 5, 6, 7, 8};
  ASSERT_TRUE(writer.writeFrame(FrameKind::Video, 3, 0x0102030405060708ull, a, b));
  std::vector<std::uint8_t> expected = {1, 3, 8, 7, 6, 5, 4, 3, 2, 1, 8,
                                        0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(out, expected);
}

TEST(FrameWriter, CursorPositionPayloadIsSignedLittleEndian) {
  std::vector<std::uint8_t> out;
  FrameWriter writer(std::make_unique<RawSink>(out));
  std::uint8_t payload[] = {0x0A, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};  // (10, -2)
  ASSERT_TRUE(writer.writeFrame(FrameKind::CursorPosition, 1, 0, payload));
  ASSERT_EQ(out.size(), 22u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[10], 8);
}

// A frame above the node's bound would make it drop the whole stream: it is
// refused and nothing reaches the sink; the writer stays usable.
TEST(FrameWriter, RefusesPayloadAboveTheProtocolBound) {
  std::vector<std::uint8_t> out;
  FrameWriter writer(std::make_unique<RawSink>(out));
  std::vector<std::uint8_t> big(kMaxFramePayload, 0);
  std::uint8_t one[] = {1};
  EXPECT_FALSE(writer.writeFrame(FrameKind::Video, 0, 0, big, one));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(writer.writeFrame(FrameKind::Video, 0, 0, big));
  EXPECT_EQ(out.size(), kFrameHeaderSize + kMaxFramePayload);
}

TEST(FrameWriter, JsonMessagesAreCompactWithSortedKeys) {
  auto sink = std::make_unique<CollectingSink>();
  CollectingSink* frames = sink.get();
  FrameWriter writer(std::move(sink));
  WireJSON m = WireJSON::object();
  m.set("t", WireJSON::string("pong"));
  m.set("c", WireJSON::integer(7));
  ASSERT_TRUE(writer.writeJsonFrame(42, m));
  auto all = frames->frames();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, 5);
  EXPECT_EQ(all[0].value, 42u);
  EXPECT_EQ(all[0].text(), R"({"c":7,"t":"pong"})");
}

std::string describe(const std::optional<Command>& command) {
  if (!command) return "nothing";
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        auto opt = [](const std::optional<std::uint32_t>& v) {
          return v ? std::to_string(*v) : std::string("-");
        };
        if constexpr (std::is_same_v<T, command::Start>) {
          const StreamRequest& r = c.request;
          std::string monitor = r.monitor.kind == MonitorSelection::Kind::Default ? "default"
                                : r.monitor.kind == MonitorSelection::Kind::Whole
                                    ? "whole"
                                    : std::to_string(r.monitor.index);
          return "start monitor=" + monitor + " maxWidth=" + opt(r.maxWidth) +
                 " kbps=" + opt(r.kbps) + " fps=" + opt(r.fps) +
                 " quality=" + (r.quality ? std::string(qualityName(*r.quality)) : "-");
        } else if constexpr (std::is_same_v<T, command::Move>) {
          return "move " + std::to_string(c.x) + " " + std::to_string(c.y);
        } else if constexpr (std::is_same_v<T, command::Button>) {
          return "button " + std::to_string(c.button) +
                 (c.position ? " at " + std::to_string(c.position->first) + "," +
                                   std::to_string(c.position->second)
                             : "") +
                 (c.down ? " down" : " up");
        } else if constexpr (std::is_same_v<T, command::Wheel>) {
          return "wheel " + std::to_string(c.dx) + " " + std::to_string(c.dy);
        } else if constexpr (std::is_same_v<T, command::Kbd>) {
          return "kbd " + c.code + (c.down ? " down" : " up");
        } else if constexpr (std::is_same_v<T, command::Ping>) {
          return "ping " + varnel::base::writeJson(c.c).value();
        } else if constexpr (std::is_same_v<T, command::Text>) {
          return "text " + c.text;
        } else if constexpr (std::is_same_v<T, command::Clipboard>) {
          return "clipboard " + c.text;
        } else if constexpr (std::is_same_v<T, command::Ime>) {
          return c.off ? "ime off" : "ime alpha";
        } else if constexpr (std::is_same_v<T, command::Keyframe>) {
          return "keyframe";
        } else if constexpr (std::is_same_v<T, command::Stop>) {
          return "stop";
        } else if constexpr (std::is_same_v<T, command::ReleaseAll>) {
          return "releaseAll";
        } else {
          return "sas";
        }
      },
      *command);
}

TEST(ParseCommand, ReadsEachCommandByItsRules) {
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"t":"start","monitor":64})", "start monitor=default maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","monitor":-2})", "start monitor=default maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","monitor":-1})", "start monitor=whole maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","monitor":3.4})", "start monitor=3 maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","kbps":0,"fps":0})",
       "start monitor=default maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","maxWidth":0})", "start monitor=default maxWidth=0 kbps=- fps=- quality=-"},
      {R"({"t":"start","quality":"Sharp"})",
       "start monitor=default maxWidth=- kbps=- fps=- quality=-"},
      {R"({"t":"start","quality":"smooth","kbps":2500.5,"fps":-3})",
       "start monitor=default maxWidth=- kbps=2501 fps=- quality=smooth"},
      {R"({"t":"move","x":5})", "nothing"},
      {R"({"t":"move","x":1e12,"y":-1e12})", "move 2147483647 -2147483648"},
      {R"({"t":"move","x":"5","y":1})", "nothing"},
      {R"({"t":"button","button":5,"down":true})", "nothing"},
      {R"({"t":"button","button":0,"down":1})", "nothing"},
      {R"({"t":"button","button":2,"x":5,"down":false})", "button 2 up"},
      {R"({"t":"button","button":1,"x":5,"y":6,"down":true})", "button 1 at 5,6 down"},
      {R"({"t":"wheel"})", "wheel 0 0"},
      {R"({"t":"wheel","dy":120,"dx":-2.5})", "wheel -3 120"},
      {R"({"t":"kbd","code":"KeyA","down":true})", "kbd KeyA down"},
      {R"({"t":"kbd","code":"KeyA"})", "nothing"},
      {R"({"t":"ping"})", "ping null"},
      {R"({"t":"ping","c":{"a":[1]}})", R"(ping {"a":[1]})"},
      {R"({"t":"text","text":"héllo"})", "text héllo"},
      {R"({"t":"clipboard","text":""})", "clipboard "},
      {R"({"t":"ime","mode":"alpha"})", "ime alpha"},
      {R"({"t":"ime","mode":"Alpha"})", "nothing"},
      {"{\"t\":\"keyframe\"}\r\n", "keyframe"},
      {R"({"t":"stop"})", "stop"},
      {R"({"t":"releaseAll"})", "releaseAll"},
      {R"({"t":"sas"})", "sas"},
      {R"({"t":"Stop"})", "nothing"},
      {R"({"t":7})", "nothing"},
      {R"(["stop"])", "nothing"},
      {"hello", "nothing"},
      {R"({"t":"stop"} x)", "nothing"},
      {"", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(parseCommand(c.line)), c.expected);
  }
}

TEST(DeriveStreamParams, FollowsThePresetTable) {
  struct Case {
    std::string name;
    std::uint32_t width, height;
    EncoderKind encoder;
    CaptureView view;
    StreamRequest request;
    std::optional<std::uint32_t> minQp;
    StreamParams expected;
  } cases[] = {
      {"auto software 1440p",
       2560,
       1440,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {.quality = Quality::Auto},
       std::nullopt,
       {1920, 1080, 30, 6300, 22}},
      {"sharp hardware whole 7680x2160",
       7680,
       2160,
       EncoderKind::Hardware,
       CaptureView::WholeDesktop,
       {.quality = Quality::Sharp},
       std::nullopt,
       {3840, 1080, 30, 29900, 16}},
      {"no quality, software, maxWidth 0",
       1920,
       1080,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {.maxWidth = 0},
       std::nullopt,
       {1280, 720, 30, 6000, 26}},
      {"no quality, hardware, maxWidth 0",
       2560,
       1440,
       EncoderKind::Hardware,
       CaptureView::OneMonitor,
       {.maxWidth = 0},
       std::nullopt,
       {2560, 1440, 60, 6000, 26}},
      {"kbps 100 becomes 300",
       1280,
       720,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {.kbps = 100},
       std::nullopt,
       {1280, 720, 30, 300, 26}},
      {"kbps 90000 becomes 50000",
       1280,
       720,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {.kbps = 90000},
       std::nullopt,
       {1280, 720, 30, 50000, 26}},
      {"min QP 60 becomes 51",
       1280,
       720,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {},
       60u,
       {1280, 720, 30, 6000, 51}},
      {"fps 1 becomes 5",
       1280,
       720,
       EncoderKind::Hardware,
       CaptureView::OneMonitor,
       {.fps = 1},
       std::nullopt,
       {1280, 720, 5, 6000, 26}},
      {"software fps limited to the preset",
       1280,
       720,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {.fps = 60, .quality = Quality::Sharp},
       std::nullopt,
       {1280, 720, 15, 3700, 18}},
      {"odd width made even",
       1001,
       501,
       EncoderKind::Software,
       CaptureView::OneMonitor,
       {},
       std::nullopt,
       {1000, 500, 30, 6000, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamParams p = deriveStreamParams(c.width, c.height, c.encoder, c.view, c.request, c.minQp);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
    EXPECT_EQ(p.fps, c.expected.fps);
    EXPECT_EQ(p.kbps, c.expected.kbps);
    EXPECT_EQ(p.minQp, c.expected.minQp);
  }
}

TEST(StatsMessage, WritesDecimalsWithAFractionAndNonFiniteAsNull) {
  StatsMessage m;
  m.fps = 30;
  m.captureFps = 29.96;
  m.kbps = 1234;
  m.encodeMs = std::nan("");
  m.keys = 1;
  m.encoder = "libx264";
  m.stage = "ok";
  EXPECT_EQ(statsMessageText(m),
            R"({"busy":0,"captureFps":30.0,"encodeMs":null,"encoder":"libx264","fps":30.0,)"
            R"("hardware":false,"kbps":1234.0,"keys":1,"refines":0,"stage":"ok","t":"stats"})");
  EXPECT_TRUE(WireJSON::parse(statsMessageText(m)).isOk());
}

TEST(StreamInfo, CarriesMonitorsAndOptionalKeysOnlyWhenSet) {
  StreamInfoRecord r;
  r.width = 1920;
  r.height = 1080;
  r.videoWidth = 1280;
  r.videoHeight = 720;
  r.monitor = 0;
  r.monitors = {MonitorInfo{
      .index = 0, .name = "DP-1", .x = -5, .width = 1920, .height = 1080, .primary = true}};
  r.encoder = "libx264";
  r.fps = 30;
  r.kbps = 6000;
  r.minQp = 26;
  std::string text = varnel::base::writeJson(streamInfo(r)).value();
  EXPECT_EQ(
      text,
      R"({"encoder":"libx264","fps":30,"hardware":false,"height":1080,"ime":true,"kbps":6000,)"
      R"("minQp":26,"monitor":0,"monitors":[{"height":1080,"index":0,"name":"DP-1",)"
      R"("primary":true,"rotation":0,"scale":100,"width":1920,"x":-5,"y":0}],)"
      R"("rotation":0,"videoHeight":720,"videoWidth":1280,"width":1920})");
}

TEST(Monitors, UnionNeedsTwoAndInfoRecordPadsTheVendor) {
  MonitorInfo a{.x = -1920, .width = 1920, .height = 1080};
  MonitorInfo b{.vendorId = 4318, .x = 0, .y = 100, .width = 2560, .height = 1440};
  EXPECT_FALSE(desktopUnion({a}).has_value());
  EXPECT_EQ(desktopUnion({a, b}), (DesktopRect{-1920, 0, 4480, 1540}));
  EXPECT_EQ(*infoMonitorRecord(b)["vendorId"]->stringValue(), "0x10DE");
  EXPECT_EQ(*infoMonitorRecord(MonitorInfo{.vendorId = 0x1A})["vendorId"]->stringValue(), "0x001A");
}

}  // namespace VARNEL_UNITY_ID
