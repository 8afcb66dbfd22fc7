#include "screen/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/json/json_writer.h"

namespace varnel::screen {

using base::WireJSON;

FdSink::FdSink(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

void FdSink::setDeadline(std::chrono::steady_clock::time_point deadline) {
  deadlineNanos_ = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                       .count();
}

bool FdSink::writeAll(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The reader is behind: wait for room, in slices so that a deadline set
      // meanwhile is seen.
      auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::int64_t left = deadlineNanos_.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
      continue;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::size_t kKeptFrameBuffer = 8'388'608;

}  // namespace

bool FrameWriter::writeFrame(FrameKind kind, std::uint8_t flags, std::uint64_t value,
                             std::span<const std::uint8_t> first,
                             std::span<const std::uint8_t> second) {
  std::size_t length = first.size() + second.size();
  // The node drops the whole stream on a frame above its bound: such a frame is
  // refused here, and only it is lost.
  if (length > kMaxFramePayload) return false;
  std::lock_guard lock(mutex_);
  buffer_.clear();
  buffer_.reserve(kFrameHeaderSize + length);
  buffer_.push_back(static_cast<std::uint8_t>(kind));
  buffer_.push_back(flags);
  appendLittleEndian(buffer_, value, 8);
  appendLittleEndian(buffer_, length, 4);
  buffer_.insert(buffer_.end(), first.begin(), first.end());
  buffer_.insert(buffer_.end(), second.begin(), second.end());
  bool ok = sink_->writeAll(buffer_) && sink_->flush();
  if (buffer_.capacity() > kKeptFrameBuffer) std::vector<std::uint8_t>().swap(buffer_);
  return ok;
}

bool FrameWriter::writeTextFrame(FrameKind kind, std::uint64_t value, std::string_view text) {
  return writeFrame(kind, 0, value,
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool FrameWriter::writeJsonFrame(std::uint64_t value, const WireJSON& message) {
  auto text = base::writeJson(message);
  if (!text.isOk()) return false;
  return writeTextFrame(FrameKind::Message, value, text.value());
}

std::optional<Quality> parseQuality(std::string_view text) {
  if (text == "auto") return Quality::Auto;
  if (text == "sharp") return Quality::Sharp;
  if (text == "smooth") return Quality::Smooth;
  return std::nullopt;
}

std::string_view qualityName(Quality quality) {
  switch (quality) {
    case Quality::Auto:
      return "auto";
    case Quality::Sharp:
      return "sharp";
    case Quality::Smooth:
      return "smooth";
  }
  return "auto";
}

double roundHalfAway(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;  // std::round rounds half away from zero
}

namespace {

// A JSON number rounded half away from zero and saturated to [low, high]; NaN
// reads as 0; nothing for a non-number.
std::optional<std::int64_t> jsonInteger(const WireJSON* value, double low, double high) {
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  const WireJSON::Number* n = value->numberPayload();
  if (n->hasExact) {
    if (static_cast<double>(n->exact) < low) return static_cast<std::int64_t>(low);
    if (static_cast<double>(n->exact) > high) return static_cast<std::int64_t>(high);
    return n->exact;
  }
  double d = n->value;
  if (std::isnan(d)) return 0;
  d = std::round(d);
  if (d <= low) return static_cast<std::int64_t>(low);
  if (d >= high) {
    // 2^63 - 1 is not a double: saturate by hand.
    if (high >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(high);
  }
  return static_cast<std::int64_t>(d);
}

std::optional<std::int32_t> jsonI32(const WireJSON* value) {
  auto v = jsonInteger(value, -2147483648.0, 2147483647.0);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> jsonU32(const WireJSON* value) {
  // Negative after rounding is "not a number".
  auto v = jsonInteger(value, -9.2e18, 4294967295.0);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> jsonI64(const WireJSON* value) {
  return jsonInteger(value, -9223372036854775808.0, 9223372036854775807.0);
}

std::optional<bool> jsonBool(const WireJSON* value) {
  if (value == nullptr) return std::nullopt;
  return value->boolValue();
}

const std::string* jsonString(const WireJSON* value) {
  return value == nullptr ? nullptr : value->stringValue();
}

std::optional<std::uint32_t> nonZero(std::optional<std::uint32_t> value) {
  if (value && *value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Command> parseCommand(std::string_view line) {
  auto parsed = WireJSON::parse(line);
  if (!parsed.isOk()) return std::nullopt;
  const WireJSON& object = parsed.value();
  const std::string* t = jsonString(object["t"]);
  if (!object.isObject() || t == nullptr) return std::nullopt;
  std::string_view word = *t;

  if (word == "start") {
    StreamRequest request;
    if (auto monitor = jsonI64(object["monitor"])) {
      if (*monitor == -1) request.monitor.kind = MonitorSelection::Kind::Whole;
      if (*monitor >= 0 && *monitor <= 63) {
        request.monitor = {MonitorSelection::Kind::One, static_cast<std::uint32_t>(*monitor)};
      }
    }
    if (const std::string* quality = jsonString(object["quality"])) {
      request.quality = parseQuality(*quality);
    }
    request.maxWidth = jsonU32(object["maxWidth"]);
    request.kbps = nonZero(jsonU32(object["kbps"]));
    request.fps = nonZero(jsonU32(object["fps"]));
    return command::Start{request};
  }
  if (word == "keyframe") return command::Keyframe{};
  if (word == "stop") return command::Stop{};
  if (word == "releaseAll") return command::ReleaseAll{};
  if (word == "sas") return command::Sas{};
  if (word == "ping") {
    const WireJSON* c = object["c"];
    return command::Ping{c == nullptr ? WireJSON() : *c};
  }
  if (word == "move") {
    auto x = jsonI32(object["x"]);
    auto y = jsonI32(object["y"]);
    if (!x || !y) return std::nullopt;
    return command::Move{*x, *y};
  }
  if (word == "button") {
    auto button = jsonU32(object["button"]);
    auto down = jsonBool(object["down"]);
    if (!button || *button > 4 || !down) return std::nullopt;
    command::Button result{*button, std::nullopt, *down};
    auto x = jsonI32(object["x"]);
    auto y = jsonI32(object["y"]);
    if (x && y) result.position = std::make_pair(*x, *y);
    return result;
  }
  if (word == "wheel") {
    return command::Wheel{jsonI32(object["dx"]).value_or(0), jsonI32(object["dy"]).value_or(0)};
  }
  if (word == "kbd") {
    const std::string* code = jsonString(object["code"]);
    auto down = jsonBool(object["down"]);
    if (code == nullptr || !down) return std::nullopt;
    return command::Kbd{*code, *down};
  }
  if (word == "text" || word == "clipboard") {
    const std::string* text = jsonString(object["text"]);
    if (text == nullptr) return std::nullopt;
    if (word == "text") return command::Text{*text};
    return command::Clipboard{*text};
  }
  if (word == "ime") {
    const std::string* mode = jsonString(object["mode"]);
    if (mode == nullptr) return std::nullopt;
    if (*mode == "off") return command::Ime{true};
    if (*mode == "alpha") return command::Ime{false};
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

struct PresetRow {
  std::uint32_t capOne;
  std::uint32_t capWhole;
  std::uint32_t fps;
  double kbpsPerPixel;
  std::uint32_t kbpsFloor;
  std::uint32_t kbpsCeiling;
  std::uint32_t minQp;
};

PresetRow presetRow(Quality quality, EncoderKind encoder) {
  bool hw = encoder == EncoderKind::Hardware;
  switch (quality) {
    case Quality::Auto:
      return hw ? PresetRow{2560, 3840, 60, 0.0048, 2500, 20000, 20}
                : PresetRow{1920, 2560, 30, 0.003, 1500, 8000, 22};
    case Quality::Sharp:
      return hw ? PresetRow{3840, 3840, 30, 0.0072, 4000, 30000, 16}
                : PresetRow{2560, 3840, 15, 0.004, 2000, 10000, 18};
    case Quality::Smooth:
      return hw ? PresetRow{1600, 2560, 60, 0.003, 1500, 8000, 26}
                : PresetRow{1280, 1920, 30, 0.002, 1000, 4000, 26};
  }
  return {};
}

std::uint32_t clampToU32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t makeEven(std::uint32_t value) {
  value &= ~1u;
  return value < 2 ? 2 : value;
}

}  // namespace

StreamParams deriveStreamParams(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                EncoderKind encoder, CaptureView view, const StreamRequest& request,
                                std::optional<std::uint32_t> minQpOption) {
  bool hw = encoder == EncoderKind::Hardware;
  bool whole = view == CaptureView::WholeDesktop;
  std::optional<std::uint32_t> cap;
  PresetRow row{};
  std::uint32_t presetFps = hw ? 60 : 30;
  std::uint32_t defaultMinQp = 26;
  if (request.quality) {
    row = presetRow(*request.quality, encoder);
    cap = whole ? row.capWhole : row.capOne;
    if (request.maxWidth && *request.maxWidth != 0 && *request.maxWidth <= *cap) {
      cap = *request.maxWidth;
    }
    presetFps = row.fps;
    defaultMinQp = row.minQp;
  } else {
    std::uint32_t c = request.maxWidth.value_or(1920);
    if (!hw) {
      c = c == 0 ? 1280 : std::min<std::uint32_t>(c, 1280);
      cap = c;
    } else if (c != 0) {
      cap = c;
    }
  }

  // Frame rate.
  std::uint32_t fps = presetFps;
  if (request.fps) fps = std::clamp<std::uint32_t>(*request.fps, 5, 120);
  if (!hw) fps = std::min(fps, presetFps);

  // Size.
  std::uint32_t width;
  std::uint32_t height;
  if (!cap || sourceWidth <= *cap) {
    width = makeEven(sourceWidth);
    height = sourceHeight;
  } else {
    double scale = static_cast<double>(*cap) / sourceWidth;
    width = makeEven(clampToU32(std::round(sourceWidth * scale)));
    height = clampToU32(std::round(sourceHeight * scale));
  }
  height = makeEven(height);

  // Longest side.
  std::uint32_t larger = std::max(width, height);
  if (larger > 3840) {
    double candidate = std::max(2.0, std::floor(3840.0 / larger * width));
    if (candidate < width) {
      double ratio = candidate / width;
      width = makeEven(clampToU32(std::round(width * ratio)));
      height = clampToU32(std::round(height * ratio));
    }
  }
  height = makeEven(height);

  // Macroblock rate of H.264 level 5.1.
  constexpr std::uint64_t kMaxBlocksPerSecond = 983'040;
  auto blocks = [&] {
    return static_cast<std::uint64_t>((width + 15) / 16) * ((height + 15) / 16);
  };
  if (fps * blocks() > kMaxBlocksPerSecond) fps = std::min<std::uint32_t>(fps, 30);
  while (width > 64 && fps * blocks() > kMaxBlocksPerSecond) {
    std::uint32_t target = static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) * 9) / 10);
    if (target < width) {
      double ratio = static_cast<double>(target) / width;
      width = makeEven(clampToU32(std::round(width * ratio)));
      height = clampToU32(std::round(height * ratio));
    }
    height = makeEven(height);
    if (width <= 64) break;
  }

  // Bit rate.
  std::uint32_t kbps = 6000;
  if (request.quality) {
    std::uint32_t k = clampToU32(std::round(row.kbpsPerPixel * width * height));
    k = k < row.kbpsFloor ? row.kbpsFloor : std::min(k, row.kbpsCeiling);
    kbps = (k + 99) / 100 * 100;
  }
  if (request.kbps) kbps = *request.kbps;
  kbps = std::clamp<std::uint32_t>(kbps, 300, 50000);

  std::uint32_t minQp = minQpOption ? std::min<std::uint32_t>(*minQpOption, 51) : defaultMinQp;
  return {width, height, fps, kbps, minQp};
}

WireJSON streamMonitorRecord(const MonitorInfo& m) {
  WireJSON record = WireJSON::object();
  record.set("height", WireJSON::integer(m.height));
  record.set("index", WireJSON::integer(static_cast<std::int64_t>(m.index)));
  record.set("name", WireJSON::string(m.name));
  record.set("primary", WireJSON::boolean(m.primary));
  record.set("rotation", WireJSON::integer(m.rotation));
  record.set("scale", WireJSON::integer(m.scale));
  record.set("width", WireJSON::integer(m.width));
  record.set("x", WireJSON::integer(m.x));
  record.set("y", WireJSON::integer(m.y));
  return record;
}

WireJSON infoMonitorRecord(const MonitorInfo& m) {
  WireJSON record = streamMonitorRecord(m);
  record.set("adapter", WireJSON::string(m.adapter));
  char vendor[16];
  std::snprintf(vendor, sizeof vendor, "0x%04X", m.vendorId);
  record.set("vendorId", WireJSON::string(vendor));
  return record;
}

std::optional<DesktopRect> desktopUnion(const std::vector<MonitorInfo>& monitors) {
  if (monitors.size() < 2) return std::nullopt;
  std::int64_t left = monitors[0].x, top = monitors[0].y;
  std::int64_t right = left + monitors[0].width, bottom = top + monitors[0].height;
  for (const MonitorInfo& m : monitors) {
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max<std::int64_t>(right, static_cast<std::int64_t>(m.x) + m.width);
    bottom = std::max<std::int64_t>(bottom, static_cast<std::int64_t>(m.y) + m.height);
  }
  return DesktopRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

WireJSON desktopRecord(const DesktopRect& rect) {
  WireJSON desktop = WireJSON::object();
  desktop.set("x", WireJSON::integer(rect.left));
  desktop.set("y", WireJSON::integer(rect.top));
  desktop.set("width", WireJSON::integer(rect.width));
  desktop.set("height", WireJSON::integer(rect.height));
  return desktop;
}

WireJSON streamInfo(const StreamInfoRecord& r) {
  WireJSON info = WireJSON::object();
  info.set("width", WireJSON::integer(r.width));
  info.set("height", WireJSON::integer(r.height));
  info.set("videoWidth", WireJSON::integer(r.videoWidth));
  info.set("videoHeight", WireJSON::integer(r.videoHeight));
  info.set("rotation", WireJSON::integer(r.rotation));
  info.set("monitor", WireJSON::integer(r.monitor));
  WireJSON monitors = WireJSON::array();
  for (const MonitorInfo& m : r.monitors) monitors.push(streamMonitorRecord(m));
  info.set("monitors", std::move(monitors));
  info.set("encoder", WireJSON::string(r.encoder));
  info.set("hardware", WireJSON::boolean(r.hardware));
  info.set("fps", WireJSON::integer(r.fps));
  info.set("kbps", WireJSON::integer(r.kbps));
  info.set("minQp", WireJSON::integer(r.minQp));
  info.set("ime", WireJSON::boolean(true));
  if (r.desktop) info.set("desktop", desktopRecord(*r.desktop));
  if (r.quality) info.set("quality", WireJSON::string(std::string(qualityName(*r.quality))));
  if (!r.adapter.empty()) info.set("adapter", WireJSON::string(r.adapter));
  if (r.fallback) info.set("fallback", WireJSON::string(*r.fallback));
  if (r.elevated) {
    info.set("elevated", WireJSON::boolean(true));
    info.set("sas", WireJSON::boolean(true));
  }
  return info;
}

namespace {

void appendDecimal(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, roundHalfAway(value, decimals));
  out += text;
}

void appendString(std::string& out, const std::string& text) {
  auto written = base::writeJson(WireJSON::string(text));
  out += written.isOk() ? written.value() : std::string("\"\"");
}

}  // namespace

std::string statsMessageText(const StatsMessage& s) {
  // Written by hand: "decimal" fields keep their fraction ("30.0"), which the
  // general writer drops from integral doubles. Keys in byte order.
  std::string out = "{\"busy\":" + std::to_string(s.busy) + ",\"captureFps\":";
  appendDecimal(out, s.captureFps, 1);
  out += ",\"encodeMs\":";
  appendDecimal(out, s.encodeMs, 1);
  out += ",\"encoder\":";
  appendString(out, s.encoder);
  out += ",\"fps\":";
  appendDecimal(out, s.fps, 1);
  out += ",\"hardware\":";
  out += s.hardware ? "true" : "false";
  out += ",\"kbps\":";
  appendDecimal(out, s.kbps, 1);
  out += ",\"keys\":" + std::to_string(s.keys);
  if (s.lastError) {
    out += ",\"lastError\":";
    appendString(out, *s.lastError);
  }
  out += ",\"refines\":" + std::to_string(s.refines) + ",\"stage\":";
  appendString(out, s.stage);
  out += ",\"t\":\"stats\"}";
  return out;
}

}  // namespace varnel::screen
