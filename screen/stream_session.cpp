/*
 * Captures the desktop, encodes it as H.264 and writes video, cursor, info and stats frames, all
 * driven by runSession() on the pipeline thread. Commands arrive through SessionQueue; apply()
 * folds them into the wanted request and flags, and step() then does one turn: build a pipeline if
 * there is none, check the encoder for a stall, read the screen, send the pointer, and encode when
 * a picture is due. Failures drop the current pipeline and set a retry time, so recovery is simply
 * the next step() building again. Encoders that fail to open or keep stalling are excluded for the
 * rest of the session.
 */
#include "screen/stream_session.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/json/json_writer.h"
#include "base/overloaded.h"
#include "screen/clock.h"
#include "screen/h264_encoder.h"
#include "screen/nv12_converter.h"

namespace varnel::screen {

using Clock = std::chrono::steady_clock;
using base::WireJSON;

// Commands pushed after close() are silently dropped. The lock is let go before notifying, so the
// woken thread does not run straight into a held mutex.
void SessionQueue::push(SessionCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    commands_.push_back(std::move(command));
  }
  ready_.notify_one();
}

// Leaves queued commands in place; takeBatch() still delivers them before it reports the end.
void SessionQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// With wait set, blocks until there is a command or the queue is closed. Without it, returns at
// once, perhaps with an empty batch, which is not the end. Only nothing means the end: after
// close() with two commands queued, one call returns both and the next returns nothing.
std::optional<std::vector<SessionCommand>> SessionQueue::takeBatch(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) ready_.wait(lock, [&] { return closed_ || !commands_.empty(); });
  if (closed_ && commands_.empty()) return std::nullopt;
  std::vector<SessionCommand> batch(std::make_move_iterator(commands_.begin()),
                                    std::make_move_iterator(commands_.end()));
  // The elements were moved from but still sit in the queue; without this they would be delivered
  // again as empty shells.
  commands_.clear();
  return batch;
}

void StreamStats::addCaptured() {
  std::lock_guard lock(mutex_);
  ++counters_.captured;
}

void StreamStats::addBusy() {
  std::lock_guard lock(mutex_);
  ++counters_.busy;
}

// Sums latency in microseconds; sendStats() turns it into an average. A picture that is both key
// and refine counts in both counters.
void StreamStats::addSent(std::uint64_t bytes, std::uint64_t latency, bool key, bool refine) {
  std::lock_guard lock(mutex_);
  ++counters_.sent;
  counters_.bytes += bytes;
  counters_.latencyMicros += latency;
  counters_.keys += key ? 1 : 0;
  counters_.refines += refine ? 1 : 0;
}

// Copies and clears under one lock, so a count added in between cannot get lost.
StreamStats::Counters StreamStats::takeAndZero() {
  std::lock_guard lock(mutex_);
  Counters taken = counters_;
  counters_ = {};
  return taken;
}

namespace {

constexpr auto kRefineInterval = std::chrono::milliseconds(100);
// Together with the interval, a screen that has gone still is sent again six times, 100 ms or more
// apart, and then no more.
constexpr int kRefinePictures = 6;

// Watches one encoder for pictures handed in without anything coming out.
struct EncoderWatchdog {
  bool pending = false;  // a picture was handed and its output is awaited
  // Set when pending turns true and not moved by later pictures, so the time-out runs from the
  // first unanswered one.
  Clock::time_point pendingSince;
  std::int64_t stallTimeoutMs = 3000;
  std::uint64_t lastSeenOutputs = 0;
  std::uint64_t handedTotal = 0;
  // Back to zero at each seen output, while handedTotal keeps growing for the life of the
  // watchdog.
  std::uint64_t handedSinceOutput = 0;
  // Decides in handleStall() whether the encoder deserves a second try.
  bool hadOutput = false;
};

// A capture with the encoder and converter sized for it. The parts are built for one request and
// are parked, reused or dropped together.
struct Pipeline {
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<H264Encoder> encoder;
  std::unique_ptr<Nv12Converter> converter;
  // What the encoder really runs with, derived from the request below, the captured size and the
  // kind of encoder.
  StreamParams params;
  StreamRequest request;
  std::optional<std::string> fallback;
  Clock::time_point createdAt;
  EncoderWatchdog watchdog;
};

// The last position sent, relative to the top left corner of the captured area; used to skip
// repeats.
struct LastCursor {
  std::int32_t x = 0, y = 0;
  bool visible = false;
};

class StreamSession {
 public:
  explicit StreamSession(SessionContext context)
      : c_(std::move(context)), startedAt_(Clock::now()) {
    // With the timers set to the present, the first start is not held back by retryAt_ and the
    // first picture is due at once.
    retryAt_ = refineDue_ = nextFrameDue_ = statsSince_ = startedAt_;
  }

  void apply(const SessionCommand& command);
  bool streaming() const { return streaming_; }
  void step();

 private:
  bool startPipeline();
  void failStart(const std::string& text);
  void sendStatus(std::string_view state, const std::optional<std::string>& message);
  void sendError(const std::string& message);
  void sendStreamInfo(const Pipeline& p);
  void sendStats(Clock::time_point now);
  void releasePipeline() { current_.reset(); }
  // The encoder took pictures and gave nothing for the stall time-out: it is
  // built again once if it had given output before, else excluded.
  void handleStall(Pipeline& p, Clock::time_point now);
  StreamParams paramsFor(const Pipeline& p) const;
  EncodedSink emitter();
  // The bit rate is left out because a running encoder can change it in place. Going from 2000 to
  // 1000 kbps keeps the pipeline; going from 30 to 60 fps needs another one.
  bool fits(const Pipeline& p, const StreamRequest& r) const {
    return p.request.monitor == r.monitor && p.request.quality == r.quality &&
           p.request.maxWidth == r.maxWidth && p.request.fps == r.fps;
  }
  void log(const std::string& text) { c_.logger.line(text); }

  SessionContext c_;
  StreamStats stats_;
  StreamRequest request_;
  bool streaming_ = false;
  // Null means that the next step() has to build or unpark a pipeline. Code that resets it must
  // not touch references into it afterwards.
  std::unique_ptr<Pipeline> current_;
  // Replaced pipelines, newest first, kept for a quick switch back; apply() trims them to three.
  std::deque<std::unique_ptr<Pipeline>> parked_;
  std::optional<std::vector<EncoderListEntry>> encoderList_;
  // One entry for each encoder name, holding its latest failure.
  std::vector<std::pair<std::string, std::string>> encoderFailures_;
  // Names are only ever added, so an excluded encoder stays out until the session ends.
  std::vector<std::string> exclusions_;
  std::vector<std::string> stalledOnce_;
  // Keeps a start failure that repeats each second from being reported again; cleared when a start
  // succeeds.
  std::optional<std::string> lastStartError_;
  std::optional<std::string> lastError_;
  Clock::time_point startedAt_, retryAt_, refineDue_, nextFrameDue_, statsSince_;
  std::optional<Clock::time_point> switchStarted_;
  // A captured change that has not been encoded yet.
  bool newImage_ = false;
  bool keyRequested_ = true;
  int refineCount_ = 0;
  std::uint64_t imageTime_ = 0;
  std::optional<LastCursor> lastCursor_;
  // Failed starts and failed encodings in a row; one successful encoding sets it back to zero.
  int failures_ = 0;
  bool forceSoftware_ = false;
  bool lost_ = false;
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void StreamSession::sendStatus(std::string_view state, const std::optional<std::string>& message) {
  WireJSON m = WireJSON::object();
  m.set("t", WireJSON::string("status"));
  m.set("state", WireJSON::string(std::string(state)));
  if (message) m.set("message", WireJSON::string(*message));
  c_.writer.writeJsonFrame(clockNow(), m);
}

void StreamSession::sendError(const std::string& message) {
  WireJSON m = WireJSON::object();
  m.set("t", WireJSON::string("error"));
  m.set("message", WireJSON::string(message));
  c_.writer.writeJsonFrame(clockNow(), m);
}

void StreamSession::sendStreamInfo(const Pipeline& p) {
  StreamInfoRecord r;
  BgraPicture picture = p.capture->picture();
  DesktopRect origin = p.capture->origin();
  // Until the first image has arrived the picture has no size, and the size of the captured area
  // stands in. A negative monitor index means the whole desktop, which has no rotation of its own.
  r.width = picture.width != 0 ? picture.width : origin.width;
  r.height = picture.height != 0 ? picture.height : origin.height;
  r.videoWidth = p.params.width;
  r.videoHeight = p.params.height;
  r.rotation = p.capture->monitorIndex() < 0 ? 0 : p.capture->rotation();
  r.monitor = p.capture->monitorIndex();
  r.monitors = p.capture->outputs();
  r.encoder = p.encoder->name();
  r.hardware = p.encoder->hardware();
  r.fps = p.params.fps;
  r.kbps = p.params.kbps;
  r.minQp = p.params.minQp;
  r.desktop = p.capture->desktop();
  r.quality = p.request.quality;
  r.adapter = p.capture->adapterDescription();
  r.fallback = p.fallback;
  r.elevated = c_.options.privileged;
  auto text = base::writeJson(streamInfo(r));
  if (text.isOk()) c_.writer.writeTextFrame(FrameKind::StreamInfo, clockNow(), text.value());
}

StreamParams StreamSession::paramsFor(const Pipeline& p) const {
  DesktopRect origin = p.capture->origin();
  return deriveStreamParams(
      origin.width, origin.height,
      p.encoder->hardware() ? EncoderKind::Hardware : EncoderKind::Software,
      p.capture->monitorIndex() < 0 ? CaptureView::WholeDesktop : CaptureView::OneMonitor,
      p.request, c_.options.minQp);
}

EncodedSink StreamSession::emitter() {
  // Every encoded picture leaves through here: counted, then written.
  return [this](const EncodedFrame& frame) {
    stats_.addSent(frame.prefix.size() + frame.data.size(), frame.latency, frame.key, frame.refine);
    // Bit 0 marks a key frame and bit 1 a refine picture, so a repeated picture that is also a key
    // frame carries 3.
    std::uint8_t flags = static_cast<std::uint8_t>((frame.key ? 1 : 0) | (frame.refine ? 2 : 0));
    c_.writer.writeFrame(FrameKind::Video, flags, frame.timestamp, frame.prefix, frame.data);
  };
}

void StreamSession::apply(const SessionCommand& command) {
  std::visit(base::Overloaded{
                 [&](const command::Start& start) {
                   const StreamRequest& r = start.request;
                   // Fields missing from the command keep their earlier value: a start with fps 30
                   // followed by one with only kbps 1000 asks for both.
                   StreamRequest merged = request_;
                   if (r.monitor.kind != MonitorSelection::Kind::Default)
                     merged.monitor = r.monitor;
                   if (r.maxWidth) merged.maxWidth = r.maxWidth;
                   if (r.kbps) merged.kbps = r.kbps;
                   // Out-of-range values are pulled to the nearest limit: 100 kbps becomes 300
                   // here, and 240 fps becomes 120 below. A value nobody gave stays unset.
                   if (merged.kbps)
                     merged.kbps = std::clamp<std::uint32_t>(*merged.kbps, 300, 50000);
                   if (r.fps) merged.fps = r.fps;
                   if (merged.fps) merged.fps = std::clamp<std::uint32_t>(*merged.fps, 5, 120);
                   if (r.quality) merged.quality = r.quality;
                   streaming_ = true;
                   keyRequested_ = true;
                   if (current_ && fits(*current_, merged)) {
                     current_->request = merged;
                     StreamParams params = paramsFor(*current_);
                     if (params.kbps != current_->params.kbps) {
                       current_->encoder->setBitrate(params.kbps);
                       current_->params.kbps = params.kbps;
                     }
                     // Sent even when nothing changed, so a repeated start is answered too.
                     sendStreamInfo(*current_);
                   } else if (current_) {
                     // The old pipeline is only set aside; with current_ now empty, the next
                     // step() finds or builds the one for the new request.
                     parked_.push_front(std::move(current_));
                     while (parked_.size() > 3) parked_.pop_back();
                     switchStarted_ = Clock::now();
                   }
                   request_ = merged;
                   // Time spent not streaming must not count into the rates of the next stats
                   // message.
                   statsSince_ = Clock::now();
                 },
                 [&](const command::Keyframe&) { keyRequested_ = true; },
                 [&](const command::Stop&) {
                   // Parked captures are let go as well, but request_ stays, so a later start
                   // without fields continues with the same settings.
                   streaming_ = false;
                   current_.reset();
                   parked_.clear();
                   c_.inputState.streaming = false;
                   lastCursor_.reset();
                 },
             },
             command);
}

void StreamSession::failStart(const std::string& text) {
  ++failures_;
  // After three failures in a row, automatic mode settles on software for the rest of the session.
  // An encoder chosen explicitly is left as it is.
  if (failures_ >= 3 && !forceSoftware_ && c_.options.encoder == "auto") forceSoftware_ = true;
  if (!lastStartError_ || *lastStartError_ != text) {
    log(text);
    // The wording picks the message type: the capture failure text in startPipeline() begins with
    // this word and is reported as a lost screen, other texts as errors. Changing that text
    // changes what the node receives.
    if (text.starts_with("화면을")) {
      sendStatus("lost", text);
    } else {
      sendError(text);
    }
    lastError_ = text;
    lastStartError_ = text;
  }
  retryAt_ = Clock::now() + std::chrono::seconds(1);
}

// Returns true with current_ set, or false when the retry time has not come or something failed;
// the caller simply tries again on its next turn.
bool StreamSession::startPipeline() {
  auto now = Clock::now();
  if (now < retryAt_) {
    // A short sleep keeps the loop from spinning, yet lets a new command be taken between two
    // tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }
  auto t0 = now;
  std::unique_ptr<Pipeline> pipeline;

  // A parked pipeline for the same request comes back without a new capture.
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    Pipeline& p = **it;
    bool excluded =
        std::find(exclusions_.begin(), exclusions_.end(), p.encoder->name()) != exclusions_.end();
    if (fits(p, request_) && !(forceSoftware_ && p.encoder->hardware()) && !excluded) {
      pipeline = std::move(*it);
      // Erasing invalidates the iterator, so the loop has to end with the break below.
      parked_.erase(it);
      pipeline->request = request_;
      // Time spent parked must not look like a stall, so the watch starts afresh.
      pipeline->watchdog = EncoderWatchdog{};
      StreamParams params = paramsFor(*pipeline);
      if (params.kbps != pipeline->params.kbps) {
        pipeline->encoder->setBitrate(params.kbps);
        pipeline->params.kbps = params.kbps;
      }
      break;
    }
  }

  if (!pipeline) {
    // Before a new capture opens, only parked captures of other single monitors are kept. With
    // monitor 1 requested, one of monitor 0 stays, while one of monitor 1 or of the whole desktop
    // goes; a request for anything but one monitor drops them all.
    std::erase_if(parked_, [&](const std::unique_ptr<Pipeline>& p) {
      return request_.monitor.kind != MonitorSelection::Kind::One ||
             p->capture->monitorIndex() < 0 ||
             p->capture->monitorIndex() == static_cast<std::int64_t>(request_.monitor.index);
    });
    auto capture = c_.desktop.openCapture(request_.monitor);
    if (!capture.isOk()) {
      failStart("화면을 가져오지 못했어요: " + capture.error());
      return false;
    }
    pipeline = std::make_unique<Pipeline>();
    pipeline->capture = std::move(capture).value();
    pipeline->request = request_;
    DesktopCapture& cap = *pipeline->capture;
    log("캡처를 만들었어요 (" + std::to_string(millisecondsBetween(t0, Clock::now())) + " ms, " +
        cap.adapterDescription() + ")");

    std::string modeText = c_.options.encoder;
    // Only automatic mode gives way to software here; an explicit choice keeps its meaning.
    if (forceSoftware_ && modeText == "auto") modeText = "sw";
    EncoderMode mode = parseEncoderMode(modeText);
    // Listed once at the first build and then kept, so later rebuilds do not list the encoders
    // again.
    if (!encoderList_) {
      encoderList_ = c_.encoderList ? *c_.encoderList
                                    : listEncoders(listAdapters(), libavcodecHasEncoder,
                                                   c_.options.testForeign);
      log("부호화기 목록: " + joined(encoderDisplayNames(*encoderList_), ", "));
    }
    std::optional<std::uint64_t> adapter = c_.captureAdapter;
    if (!c_.encoderList) {
      auto adapters = listAdapters();
      if (!adapters.empty()) adapter = adapters.front().id;
    }
    EncoderPlan plan = planEncoderAttempts(*encoderList_, adapter, exclusions_, mode);
    std::vector<std::string> errors;
    DesktopRect origin = cap.origin();
    CaptureView view = cap.monitorIndex() < 0 ? CaptureView::WholeDesktop : CaptureView::OneMonitor;
    for (const std::optional<std::string>& attempt : plan.attempts) {
      // An attempt without a name stands for the software encoder. The kind enters the parameters,
      // so they are derived anew for each attempt.
      EncoderKind kind = attempt ? EncoderKind::Hardware : EncoderKind::Software;
      StreamParams params =
          deriveStreamParams(origin.width, origin.height, kind, view, request_, c_.options.minQp);
      std::string name = attempt.value_or(std::string(kSoftwareEncoderName));
      auto encoder = H264Encoder::create(name, kind, params.width, params.height,
                                         {params.minQp, params.kbps, params.fps}, emitter());
      if (encoder.isOk()) {
        pipeline->encoder = std::move(encoder).value();
        pipeline->params = params;
        if (testSwallowMatches(c_.options.testSwallow, name, kind == EncoderKind::Hardware)) {
          pipeline->encoder->swallowOutput();
          log("확인용: " + name + "의 출력을 버려요 (VARNEL_SCREEN_TEST_SWALLOW)");
        }
        break;
      }
      log("부호화기를 켜지 못했어요: " + encoder.error());
      // A hardware encoder that did not open is excluded, so the next build skips it. Software is
      // never excluded here, which leaves it available for retries.
      if (attempt) {
        std::string text = name + "을(를) 켜지 못했어요 (" + encoder.error() + ")";
        std::erase_if(encoderFailures_, [&](auto& f) { return f.first == name; });
        encoderFailures_.emplace_back(name, text);
        if (std::find(exclusions_.begin(), exclusions_.end(), name) == exclusions_.end()) {
          exclusions_.push_back(name);
        }
      }
      errors.push_back(encoder.error());
    }
    if (!pipeline->encoder) {
      std::string text;
      if (mode == EncoderMode::Hardware) {
        text = "하드웨어 부호화기를 켜지 못했어요: " + joined(errors, "; ");
      } else if (!errors.empty()) {
        text = joined(errors, "; ");
      } else {
        // No error texts means that the plan held no attempts at all.
        text = "H.264 부호화기가 없어요";
      }
      failStart(text);
      return false;
    }

    // Why software is used, when it is.
    std::vector<std::string> failureTexts;
    // An encoder that stalled once and was built again has a failure text but is not excluded, so
    // it is not given as a reason.
    for (auto& [name, text] : encoderFailures_) {
      if (std::find(exclusions_.begin(), exclusions_.end(), name) != exclusions_.end()) {
        failureTexts.push_back(text);
      }
    }
    // Hardware can carry a reason too: another hardware encoder was excluded before this one took
    // over.
    if (pipeline->encoder->hardware()) {
      if (!failureTexts.empty()) pipeline->fallback = joined(failureTexts, "; ");
    } else if (mode == EncoderMode::Auto) {
      std::vector<std::string> otherGpu;
      for (auto& [name, reason] : plan.skipped) {
        if (reason == SkipReason::OtherGpu) otherGpu.push_back(name);
      }
      if (!failureTexts.empty()) {
        pipeline->fallback = "하드웨어 대신 소프트웨어로 보내요: " + joined(failureTexts, "; ");
      } else if (!otherGpu.empty()) {
        pipeline->fallback = "이 화면이 붙은 GPU(" + cap.adapterDescription() +
                             ")에 하드웨어 H.264 부호화기가 없어 소프트웨어로 보내요 (다른 GPU의 " +
                             joined(otherGpu, ", ") + "에는 이 화면을 넘길 수 없어요)";
      } else {
        pipeline->fallback = "이 PC(" + cap.adapterDescription() +
                             ")에 하드웨어 H.264 부호화기가 없어 소프트웨어로 보내요";
      }
    }
    if (pipeline->fallback) log(pipeline->encoder->name() + " 사용: " + *pipeline->fallback);

    // Takes pictures of the captured size and yields the size the encoder was opened with, so both
    // ends must match the parameters chosen above.
    auto converter = Nv12Converter::create(origin.width, origin.height, pipeline->params.width,
                                           pipeline->params.height);
    if (!converter.isOk()) {
      failStart("비디오 프로세서를 만들지 못했어요: " + converter.error());
      return false;
    }
    pipeline->converter = std::move(converter).value();
    pipeline->createdAt = Clock::now();
  }

  // Running: input counts from the captured area from now on.
  const Pipeline& p = *pipeline;
  c_.inputState.setArea(p.capture->origin());
  c_.inputState.streaming = true;
  std::string quality = p.request.quality
                            ? "Some(" +
                                  std::string(p.request.quality == Quality::Auto    ? "Auto"
                                              : p.request.quality == Quality::Sharp ? "Sharp"
                                                                                    : "Smooth") +
                                  ")"
                            : "None";
  DesktopRect origin = p.capture->origin();
  log("화면 " + std::to_string(p.capture->monitorIndex()) + " (" + quality + ", 만들기 " +
      std::to_string(millisecondsBetween(t0, Clock::now())) +
      " ms): " + std::to_string(origin.width) + "x" + std::to_string(origin.height) + " → " +
      std::to_string(p.params.width) + "x" + std::to_string(p.params.height) + " " +
      std::to_string(p.params.fps) + " fps " + std::to_string(p.params.kbps) + " kbps 최소 QP " +
      std::to_string(p.params.minQp) + " (" + p.encoder->name() + ", GPU " +
      p.capture->adapterDescription() + ")");
  sendStreamInfo(p);
  // Sent only when trouble was reported before, so an ordinary start produces no status message.
  if (lastStartError_ || lost_) sendStatus("ok", std::nullopt);
  lost_ = false;
  lastStartError_.reset();
  current_ = std::move(pipeline);
  // A decoder cannot begin in the middle of a stream, so the first picture of a new or unparked
  // pipeline is forced to be a key frame. Image, refine and cursor state belonged to the previous
  // capture and starts over.
  keyRequested_ = true;
  newImage_ = false;
  refineCount_ = 0;
  lastCursor_.reset();
  return true;
}

void StreamSession::sendStats(Clock::time_point now) {
  StreamStats::Counters n = stats_.takeAndZero();
  // Rates use the time that really passed, since a turn may come late: 31 pictures in 1.03 s give
  // 30.1 fps, and 125000 bytes in exactly 1 s give 1000 kbps.
  double seconds = std::chrono::duration<double>(now - statsSince_).count();
  statsSince_ = now;
  StatsMessage m;
  m.fps = roundHalfAway(static_cast<double>(n.sent) / seconds, 1);
  m.captureFps = roundHalfAway(static_cast<double>(n.captured) / seconds, 1);
  m.kbps = std::round(static_cast<double>(n.bytes) * 8 / 1000 / seconds);
  // Without a sent picture there is no average, and the check avoids dividing by zero.
  m.encodeMs =
      n.sent > 0 ? roundHalfAway(static_cast<double>(n.latencyMicros) / n.sent / 1000, 1) : 0;
  m.keys = n.keys;
  m.refines = n.refines;
  m.busy = n.busy;
  m.encoder = current_->encoder->name();
  m.hardware = current_->encoder->hardware();
  // The order matters: any picture sent counts as ok, then the causes for silence are tried from
  // the capture towards the encoder. A still screen with nothing pending is ok as well.
  m.stage = n.sent > 0                                ? "ok"
            : current_->capture->awaitingFirstImage() ? "noImage"
            : n.busy > 0                              ? "encoderBusy"
            : current_->watchdog.pending              ? "noOutput"
                                                      : "ok";
  m.lastError = lastError_;
  c_.writer.writeTextFrame(FrameKind::Message, clockNow(), statsMessageText(m));
}

void StreamSession::handleStall(Pipeline& p, Clock::time_point now) {
  const EncoderWatchdog& w = p.watchdog;
  // Copied, because the pipeline that owns the encoder is gone before this method ends.
  std::string name = p.encoder->name();
  long long seconds = std::llround(static_cast<double>(w.stallTimeoutMs) / 1000);
  // A synchronous encoder takes every picture it is offered: a stall is always
  // pictures without output, or an offer that never went in.
  std::string text = w.handedSinceOutput == 0
                         ? name + "이(가) " + std::to_string(seconds) + "초 동안 입력을 받지 않았어요"
                         : name + "이(가) 그림 " + std::to_string(w.handedSinceOutput) + "장을 받고 " +
                               std::to_string(seconds) + "초 동안 영상을 내지 않았어요";
  std::erase_if(encoderFailures_, [&](auto& f) { return f.first == name; });
  encoderFailures_.emplace_back(name, text);
  bool excluded;
  if (std::find(exclusions_.begin(), exclusions_.end(), name) != exclusions_.end()) {
    // An encoder that worked before gets one more chance. A second stall, or a first one without
    // any output, excludes it.
    excluded = true;
  } else if (w.hadOutput &&
             std::find(stalledOnce_.begin(), stalledOnce_.end(), name) == stalledOnce_.end()) {
    stalledOnce_.push_back(name);
    excluded = false;
  } else {
    exclusions_.push_back(name);
    excluded = true;
  }
  log(text + " (입력 요청 " + std::to_string(w.handedTotal) + "번, 맡김 " +
      std::to_string(w.handedTotal) + "장) → " + (excluded ? "다음 부호화기로" : "다시 만들어요"));
  std::string message =
      text + ". " + (excluded ? "다른 부호화기로 바꿔요" : "부호화기를 다시 만들어요");
  sendError(message);
  lastError_ = message;
  if (excluded) {
    // Parked pipelines with this encoder could not be reused any more, so they are freed now.
    std::erase_if(parked_, [&](const std::unique_ptr<Pipeline>& parked) {
      return parked->encoder->name() == name;
    });
  }
  releasePipeline();
  // No waiting time: the next step() may build the replacement straight away.
  retryAt_ = now;
  switchStarted_ = now;
}

// Does one turn and returns early whenever there is nothing to send; runSession() takes new
// commands between turns.
void StreamSession::step() {
  if (!current_ && !startPipeline()) return;
  Pipeline& p = *current_;
  auto now = Clock::now();

  EncoderWatchdog& w = p.watchdog;
  // Output is checked before the time-out, so a picture that came late but did come still clears
  // the stall.
  if (p.encoder->outputs() > w.lastSeenOutputs) {
    w.lastSeenOutputs = p.encoder->outputs();
    w.hadOutput = true;
    w.pending = false;
    w.handedSinceOutput = 0;
  } else if (w.pending && millisecondsBetween(w.pendingSince, now) >= w.stallTimeoutMs) {
    // The call drops the pipeline, so p and w must not be used after it.
    handleStall(p, now);
    return;
  }

  // The screen is read only once the next picture may be sent: a change seen
  // earlier would be read again at its turn (each read is a full copy of the
  // captured area), and the picture sent is the freshest.
  if (nextFrameDue_ > now) {
    std::this_thread::sleep_until(nextFrameDue_);
    now = Clock::now();
  }
  std::uint32_t timeout;
  // With work ready the screen is only polled. An idle wait lasts 50 ms at most, so commands are
  // taken soon; between refine pictures it lasts until the next is due, so 40 ms when that is 40
  // ms away.
  if (newImage_ || keyRequested_) {
    timeout = 0;
  } else if (refineCount_ == 0) {
    timeout = 50;
  } else {
    timeout = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(millisecondsBetween(now, refineDue_), 0, 100));
  }

  AcquireOutcome outcome = p.capture->acquire(timeout);
  now = Clock::now();
  switch (outcome.kind) {
    case AcquireKind::Frame:
      newImage_ = true;
      imageTime_ = outcome.time;
      // Each change starts the refining over: six repeats, the first no sooner than 100 ms after
      // the last change.
      refineCount_ = kRefinePictures;
      refineDue_ = now + kRefineInterval;
      stats_.addCaptured();
      if (lost_) {
        lost_ = false;
        keyRequested_ = true;
        sendStatus("ok", std::nullopt);
      }
      break;
    case AcquireKind::Unchanged:
    case AcquireKind::Timeout:
      break;
    case AcquireKind::Unavailable:
      // The loss is reported once, while the pipeline is kept and asked again on later turns. The
      // first picture after the return will be a key frame.
      if (!lost_) {
        log("화면을 잃었어요: " + outcome.message);
        sendStatus("lost", outcome.message);
        lost_ = true;
      }
      keyRequested_ = true;
      return;
    case AcquireKind::ModeChanged:
      log("화면 크기·방향이 바뀌어 다시 만들어요");
      // The size may be different now, so capture, converter and encoder are built again on the
      // next turn.
      releasePipeline();
      return;
  }

  // The pointer: its shape when it changed, its position when it moved.
  if (auto image = p.capture->takeCursorImage()) {
    auto payload = cursorShapePayload(*image);
    c_.writer.writeFrame(FrameKind::CursorShape, 0, clockNow(), payload);
  }
  if (auto pointer = p.capture->pointer()) {
    DesktopRect origin = p.capture->origin();
    // Subtracted in 64 bits, so far-apart coordinates cannot overflow on the way. A pointer at
    // 2000 on an area starting at 1920 becomes 80.
    std::int32_t x = static_cast<std::int32_t>(std::int64_t{pointer->x} - origin.left);
    std::int32_t y = static_cast<std::int32_t>(std::int64_t{pointer->y} - origin.top);
    // The right and bottom edges lie outside: on an area 1280 wide, x 1279 is visible and 1280 is
    // not.
    bool visible = pointer->shown && x >= 0 && y >= 0 &&
                   static_cast<std::uint32_t>(x) < origin.width &&
                   static_cast<std::uint32_t>(y) < origin.height;
    if (!lastCursor_ || lastCursor_->x != x || lastCursor_->y != y ||
        lastCursor_->visible != visible) {
      lastCursor_ = LastCursor{x, y, visible};
      std::uint8_t payload[8];
      for (int i = 0; i < 4; ++i) {
        // Both coordinates go out as four bytes, lowest first: 300 becomes 44, 1, 0, 0. Negative
        // values keep their two's complement bits.
        payload[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(x) >> (8 * i));
        payload[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(y) >> (8 * i));
      }
      c_.writer.writeFrame(FrameKind::CursorPosition, visible ? 1 : 0, clockNow(), payload);
    }
  }

  // Placed before the returns below, so a still screen keeps reporting its stats.
  if (now - statsSince_ >= std::chrono::seconds(1)) sendStats(now);

  if (p.capture->awaitingFirstImage() || now < nextFrameDue_) return;
  bool repeat;
  // A fresh image goes first. Without one, the last picture is sent again for a requested key
  // frame or a refine turn that is due.
  if (newImage_) {
    repeat = false;
  } else if (keyRequested_ || (refineCount_ > 0 && now >= refineDue_)) {
    repeat = true;
  } else {
    return;
  }

  // Started before the picture is offered and left alone while an earlier one is unanswered, so
  // feeding more pictures cannot postpone the time-out.
  if (!w.pending) {
    w.pending = true;
    w.pendingSince = now;
  }
  std::optional<std::string> failure;
  auto handedAt = now;
  Nv12View planes = p.encoder->inputPlanes();
  if (planes.luma == nullptr || !p.converter->convert(p.capture->picture(), planes)) {
    failure = "변환: 그림을 바꾸지 못했어요";
  } else {
    // A new image carries its capture time. A repeat shows old content, so it gets the present
    // time instead.
    auto encoded = p.encoder->encode(repeat ? clockNow() : imageTime_,
                                     keyRequested_ ? KeyFrame::Forced : KeyFrame::AsEncoderLikes,
                                     repeat ? Refine::Yes : Refine::No);
    if (!encoded.isOk()) failure = "부호화: " + encoded.error();
  }
  now = Clock::now();
  if (failure) {
    log(*failure + "; 다시 만들어요");
    lastError_ = p.encoder->name() + ": " + *failure;
    releasePipeline();
    ++failures_;
    if (failures_ >= 3 && c_.options.encoder == "auto") forceSoftware_ = true;
    // A failed conversion or encoding costs a full rebuild after 200 ms; startPipeline() asks for
    // a key frame again, so the pending request is not lost.
    retryAt_ = now + std::chrono::milliseconds(200);
    return;
  }
  failures_ = 0;
  ++w.handedTotal;
  ++w.handedSinceOutput;
  if (switchStarted_) {
    log("바꾸기 → 첫 부호화 " + std::to_string(millisecondsBetween(*switchStarted_, now)) + " ms");
    switchStarted_.reset();
  }
  if (repeat) {
    // The lower bound is needed because a requested key frame can cause a repeat when no refine
    // pictures are left.
    refineCount_ = std::max(refineCount_ - 1, 0);
    refineDue_ = now + kRefineInterval;
  }
  // A key frame sent on a still screen begins a new round of refine pictures, as a change would.
  if (keyRequested_ && refineCount_ == 0) {
    refineCount_ = kRefinePictures;
    refineDue_ = now + kRefineInterval;
  }
  newImage_ = false;
  keyRequested_ = false;
  // Paced from the turns themselves, not from the end of the encoding: a
  // picture that took a while to encode does not push the next one later. After
  // an idle spell (or when encoding cannot keep up) the next turn counts from
  // this one.
  auto interval = p.params.fps < 2 ? std::chrono::microseconds(1'000'000)
                                   : std::chrono::microseconds(1'000'000 / p.params.fps);
  // At 50 fps the interval is 20 ms. A turn due at 100 ms but handed over at 103 is followed by
  // one at 120, not 123. Handed over at 130, the turn at 120 has already passed, so the next is
  // 150 and missed turns are not caught up in a burst.
  auto next = nextFrameDue_ + interval;
  if (next <= handedAt) next = handedAt + interval;
  nextFrameDue_ = next;
}

}  // namespace

// Blocks on the queue only while not streaming; otherwise step() sets the pace. A whole batch is
// applied before the next turn, so a start followed by a stop in one batch builds no pipeline. The
// session lives on this thread's stack and is destroyed here once the queue is closed and empty.
void runSession(SessionQueue& queue, SessionContext context) {
  pthread_setname_np(pthread_self(), "pipeline");
  StreamSession session(std::move(context));
  for (;;) {
    auto batch = queue.takeBatch(!session.streaming());
    if (!batch) break;
    for (const SessionCommand& command : *batch) session.apply(command);
    if (session.streaming()) session.step();
  }
}

}  // namespace varnel::screen
