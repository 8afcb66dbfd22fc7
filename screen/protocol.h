#pragma once
// The node protocol of varnel-screen: binary frames out, JSON command lines in.
//
// Every frame is a 14-byte header (kind, flags, value: u64, payload length: u32,
// little-endian) and its payload. `FrameWriter` gathers header and payload into
// one reused buffer so that each frame reaches the sink in one call and frames of
// different threads never interleave.
//
//   FrameWriter writer(std::make_unique<FdSink>(1));
//   writer.writeFrame(FrameKind::CursorPosition, 1, clockNow(), payload);
//   auto command = parseCommand(R"({"t":"move","x":5,"y":7})");   // Command{Move{5,7}}
//
// Thread safety: FrameWriter is thread-safe; the rest are pure functions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::screen {

enum class FrameKind : std::uint8_t {
  Video = 1,
  CursorShape = 2,
  StreamInfo = 3,
  CursorPosition = 4,
  Message = 5,
};

inline constexpr std::size_t kFrameHeaderSize = 14;
// The node refuses a payload above this; the writer never sends one.
inline constexpr std::size_t kMaxFramePayload = 16'777'216;

// Where frames go: the helper's standard output, or nothing.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Writes every byte (retrying short and interrupted writes); false on failure.
  virtual bool writeAll(std::span<const std::uint8_t> bytes) = 0;
  virtual bool flush() = 0;
  // From now on a write waits for the reader at most until `deadline` and then
  // fails (also a write already waiting). Safe from any thread.
  virtual void setDeadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

// A sink on a file descriptor it does not own (standard output).
// A pipe or socket is made non-blocking, so that a write can give up at the
// deadline instead of waiting for a reader that no longer reads.
class FdSink final : public FrameSink {
 public:
  explicit FdSink(int fd);
  bool writeAll(std::span<const std::uint8_t> bytes) override;
  bool flush() override { return true; }
  void setDeadline(std::chrono::steady_clock::time_point deadline) override;

 private:
  int fd_;
  std::atomic<std::int64_t> deadlineNanos_{std::numeric_limits<std::int64_t>::max()};
};

// Accepts and drops everything: the sink when there is no standard output.
class DiscardSink final : public FrameSink {
 public:
  bool writeAll(std::span<const std::uint8_t>) override { return true; }
  bool flush() override { return true; }
};

// Thread-safe: one lock serialises whole frames, the sink's write included.
class FrameWriter {
 public:
  explicit FrameWriter(std::unique_ptr<FrameSink> sink) : sink_(std::move(sink)) {}

  // Bounds every write from now on, the one in progress included (the lock is
  // not taken: a writer may hold it while it waits).
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline) {
    sink_->setDeadline(deadline);
  }

  // Writes one frame whose payload is `first` followed by `second`. False when the
  // sink failed or the payload is above kMaxFramePayload (then nothing is written).
  bool writeFrame(FrameKind kind, std::uint8_t flags, std::uint64_t value,
                  std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {});
  // A kind-5 message: the object as compact JSON with sorted keys.
  bool writeJsonFrame(std::uint64_t value, const base::WireJSON& message);
  // A frame whose payload is text (kind 3 or 5 written by hand).
  bool writeTextFrame(FrameKind kind, std::uint64_t value, std::string_view text);

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<FrameSink> sink_;
};

enum class Quality { Auto, Sharp, Smooth };
std::optional<Quality> parseQuality(std::string_view text);
std::string_view qualityName(Quality quality);

// Which monitor a start asks for: one by number, the whole desktop, or as before.
struct MonitorSelection {
  enum class Kind { Default, One, Whole };
  Kind kind = Kind::Default;
  std::uint32_t index = 0;  // Kind::One only
  bool operator==(const MonitorSelection&) const = default;
};

struct StreamRequest {
  MonitorSelection monitor;  // Default in a command means "unchanged"
  std::optional<std::uint32_t> maxWidth;
  std::optional<std::uint32_t> kbps;
  std::optional<std::uint32_t> fps;
  std::optional<Quality> quality;
  bool operator==(const StreamRequest&) const = default;
};

struct StreamParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t minQp = 0;
  bool operator==(const StreamParams&) const = default;
};

namespace command {
struct Start {
  StreamRequest request;
};
struct Keyframe {};
struct Stop {};
struct Ping {
  base::WireJSON c;
};
struct Move {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Button {
  std::uint32_t button = 0;  // 0 left, 1 middle, 2 right, 3 back, 4 forward
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  bool down = false;
};
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
struct Kbd {
  std::string code;
  bool down = false;
};
struct Text {
  std::string text;
};
struct ReleaseAll {};
struct Clipboard {
  std::string text;
};
struct Ime {
  bool off = true;
};
struct Sas {};
}  // namespace command

using Command =
    std::variant<command::Start, command::Keyframe, command::Stop, command::Ping, command::Move,
                 command::Button, command::Wheel, command::Kbd, command::Text, command::ReleaseAll,
                 command::Clipboard, command::Ime, command::Sas>;

// One command line (its line end may be attached); nothing when it is not a valid
// command. Never throws.
std::optional<Command> parseCommand(std::string_view line);

enum class EncoderKind { Software, Hardware };
enum class CaptureView { OneMonitor, WholeDesktop };

// The encoded size, rate, bit rate and minimum QP for a captured picture.
StreamParams deriveStreamParams(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                EncoderKind encoder, CaptureView view, const StreamRequest& request,
                                std::optional<std::uint32_t> minQpOption);

// A rectangle of the virtual desktop.
struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DesktopRect&) const = default;
};

// One monitor as the desktop lists it.
struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::string adapter;
  std::uint32_t vendorId = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::uint32_t rotation = 0;  // degrees
  std::uint32_t scale = 100;   // percent
  bool operator==(const MonitorInfo&) const = default;
};

base::WireJSON streamMonitorRecord(const MonitorInfo& monitor);
base::WireJSON infoMonitorRecord(const MonitorInfo& monitor);
// The bounding rectangle of two or more monitors; nothing for fewer.
std::optional<DesktopRect> desktopUnion(const std::vector<MonitorInfo>& monitors);

// What the stream-info frame tells about the running stream.
struct StreamInfoRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t videoWidth = 0;
  std::uint32_t videoHeight = 0;
  std::uint32_t rotation = 0;
  std::int64_t monitor = -1;
  std::vector<MonitorInfo> monitors;
  std::string encoder;
  bool hardware = false;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t minQp = 0;
  std::optional<DesktopRect> desktop;
  std::optional<Quality> quality;
  std::string adapter;
  std::optional<std::string> fallback;
  bool elevated = false;
};
base::WireJSON streamInfo(const StreamInfoRecord& record);
// {"height","width","x","y"} of a desktop rectangle.
base::WireJSON desktopRecord(const DesktopRect& rect);

// The "stats" message: the decimal fields are written with a fraction ("30.0"),
// and a number that is not finite as null.
struct StatsMessage {
  double fps = 0;
  double captureFps = 0;
  double kbps = 0;
  double encodeMs = 0;
  std::uint64_t keys = 0;
  std::uint64_t refines = 0;
  std::uint64_t busy = 0;
  std::string encoder;
  bool hardware = false;
  std::string stage;
  std::optional<std::string> lastError;
};
std::string statsMessageText(const StatsMessage& stats);

// Rounding half away from zero, to `decimals` places.
double roundHalfAway(double value, int decimals);

}  // namespace varnel::screen
