/*
 * Runs one libavcodec H.264 session: create() configures and opens it, inputPlanes() lends the
 * memory the next picture is written to, and encode() submits that picture and drains the packets
 * that are ready into the sink. Encoders that need GPU frames get an upload step in between, from
 * the NV12 frame in memory to a frame of the device's pool. Capture times don't pass through
 * libavcodec; they wait in pending_ and are found again by the packet's pts.
 */
#include "screen/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <thread>

#include "screen/clock.h"

namespace varnel::screen {
namespace {

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void applyRate(AVCodecContext* context, std::uint32_t kbps, std::uint32_t fps) {
  std::int64_t bitRate = std::int64_t{kbps} * 1000;
  context->bit_rate = bitRate;
  // Peak-constrained: at most one and a half times the mean, over half a second
  // of buffer, so a key frame may be large but the stream never lags behind.
  context->rc_max_rate = bitRate / 2 * 3;
  // The field is an int, so the 64-bit value is capped before the cast. At 6000 kbps the mean is
  // 6,000,000 bit/s, the peak 9,000,000 and the buffer 3,000,000 bits.
  context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bitRate / 2, INT32_MAX));
  (void)fps;
}

// The GPU device type an encoder uploads its pictures to; none for encoders that
// read memory.
std::optional<AVHWDeviceType> uploadDevice(const std::string& codec) {
  if (codec == "h264_vaapi") return AV_HWDEVICE_TYPE_VAAPI;
  if (codec == "h264_qsv") return AV_HWDEVICE_TYPE_QSV;
  // h264_nvenc ends up here along with libx264: both are handed the NV12 frame from memory.
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<H264Encoder>, std::string> H264Encoder::create(
    const std::string& codecName, EncoderKind kind, std::uint32_t width, std::uint32_t height,
    const EncoderSettings& settings, EncodedSink sink) {
  const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
  if (codec == nullptr) return codecName + "이(가) 이 libavcodec에 없어요";
  // The object exists before the libavcodec parts so that each early return below destroys it, and
  // its destructor frees whatever was made up to then.
  std::unique_ptr<H264Encoder> encoder(new H264Encoder());
  encoder->name_ = codecName;
  encoder->kind_ = kind;
  encoder->sink_ = std::move(sink);
  encoder->kbps_ = settings.kbps;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (c == nullptr) return std::string("메모리가 모자라요");
  encoder->context_ = c;
  // A rate of 0 would put a zero into the time base below.
  std::uint32_t fps = std::max<std::uint32_t>(settings.fps, 1);
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  // One tick is one picture, which fits encode() counting pts up by one.
  c->time_base = AVRational{1, static_cast<int>(fps)};
  c->framerate = AVRational{static_cast<int>(fps), 1};
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->max_b_frames = 0;
  c->gop_size = 100000;
  c->profile = FF_PROFILE_H264_HIGH;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // 51 is the top of H.264's quantizer scale for 8-bit video, so a higher request is capped.
  if (settings.minQp) c->qmin = static_cast<int>(std::min<std::uint32_t>(*settings.minQp, 51));
  applyRate(c, settings.kbps, fps);

  // These are the encoders' private options and have to be set before avcodec_open2. Their results
  // are not checked: an option an encoder doesn't know leaves its default in place.
  if (codecName == "libx264") {
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Key frames only when asked for: no scene-cut key frames, an endless GOP,
    // and an asked-for key frame is an IDR a decoder can start from.
    av_opt_set(c->priv_data, "x264-params", "keyint=infinite:scenecut=0", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1, and
    // 16 cores give 4.
    c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  } else if (codecName == "h264_nvenc") {
    av_opt_set(c->priv_data, "preset", "p1", 0);
    av_opt_set(c->priv_data, "tune", "ull", 0);
    av_opt_set_int(c->priv_data, "zerolatency", 1, 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  } else if (codecName == "h264_qsv") {
    av_opt_set_int(c->priv_data, "forced_idr", 1, 0);
  }

  if (auto deviceType = uploadDevice(codecName)) {
    int r = av_hwdevice_ctx_create(&encoder->device_, *deviceType, nullptr, nullptr, 0);
    if (r < 0) return codecName + "의 장치를 열지 못했어요: " + avErrorText(r);
    AVBufferRef* frames = av_hwframe_ctx_alloc(encoder->device_);
    if (frames == nullptr) return std::string("메모리가 모자라요");
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format =
        *deviceType == AV_HWDEVICE_TYPE_VAAPI ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_QSV;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = c->width;
    framesContext->height = c->height;
    framesContext->initial_pool_size = 8;
    r = av_hwframe_ctx_init(frames);
    if (r < 0) {
      // The context doesn't own the pool yet, so it is released by hand. Once stored in
      // hw_frames_ctx, it is freed together with the context.
      av_buffer_unref(&frames);
      return codecName + "의 그림 풀을 만들지 못했어요: " + avErrorText(r);
    }
    // The encoder now expects GPU frames, while frame_ stays NV12 in memory as the source of the
    // upload.
    c->pix_fmt = framesContext->format;
    c->hw_frames_ctx = frames;
    encoder->hwFrame_ = av_frame_alloc();
  }

  int r = avcodec_open2(c, codec, nullptr);
  if (r < 0) return codecName + "을(를) 켜지 못했어요: " + avErrorText(r);
  encoder->frame_ = av_frame_alloc();
  encoder->packet_ = av_packet_alloc();
  if (encoder->frame_ == nullptr || encoder->packet_ == nullptr)
    return std::string("메모리가 모자라요");
  // av_frame_get_buffer reads the format and size to work out the planes, so they come first.
  encoder->frame_->format = AV_PIX_FMT_NV12;
  encoder->frame_->width = c->width;
  encoder->frame_->height = c->height;
  r = av_frame_get_buffer(encoder->frame_, 0);
  if (r < 0) return std::string("그림 버퍼를 만들지 못했어요: ") + avErrorText(r);
  return encoder;
}

// These calls accept null pointers, so a session that create() gave up halfway is freed the same
// way.
H264Encoder::~H264Encoder() {
  av_frame_free(&frame_);
  av_frame_free(&hwFrame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  av_buffer_unref(&device_);
}

Nv12View H264Encoder::inputPlanes() {
  // The encoder may still hold the previous picture: take a fresh buffer then.
  if (av_frame_make_writable(frame_) < 0) return {};
  return {frame_->data[0],
          frame_->linesize[0],
          frame_->data[1],
          frame_->linesize[1],
          static_cast<std::uint32_t>(frame_->width),
          static_cast<std::uint32_t>(frame_->height)};
}

void H264Encoder::setBitrate(std::uint32_t kbps) {
  // libx264 and NVENC take a new rate at the next picture without a restart.
  kbps_ = kbps;
  // The peak and the buffer move along with the mean: 1000 kbps gives 1,500,000 bit/s and 500,000
  // bits.
  applyRate(context_, kbps, static_cast<std::uint32_t>(context_->framerate.num));
}

base::Result<void, std::string> H264Encoder::encode(std::uint64_t captureTime, KeyFrame key,
                                                    Refine refine) {
  AVFrame* input = frame_;
  frame_->pts = nextPts_++;
  // frame_ is reused, so the type is set for each picture; otherwise one forced key frame would
  // make the following pictures key frames too.
  frame_->pict_type = key == KeyFrame::Forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (hwFrame_ != nullptr) {
    // Letting go of the previous surface lets the pool hand it out again once the encoder is done
    // with it.
    av_frame_unref(hwFrame_);
    int r = av_hwframe_get_buffer(context_->hw_frames_ctx, hwFrame_, 0);
    if (r >= 0) r = av_hwframe_transfer_data(hwFrame_, frame_, 0);
    if (r < 0) return std::string("GPU로 올리지 못했어요: ") + avErrorText(r);
    // The transfer copies the pixels only, so the pts and the picture type are carried over by
    // hand.
    hwFrame_->pts = frame_->pts;
    hwFrame_->pict_type = frame_->pict_type;
    input = hwFrame_;
  }
  // Queued before the send, because drain() below may already receive this picture's packet. The
  // limit of 64 keeps the queue from growing when an encoder takes pictures but gives nothing
  // back.
  pending_.push_back({frame_->pts, captureTime, clockNow(), refine == Refine::Yes});
  while (pending_.size() > 64) pending_.pop_front();
  int r = avcodec_send_frame(context_, input);
  if (r < 0) return avErrorText(r);
  return drain();
}

base::Result<void, std::string> H264Encoder::drain() {
  for (;;) {
    int r = avcodec_receive_packet(context_, packet_);
    // EAGAIN means the encoder wants another picture first, which is the normal end of a drain and
    // not an error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return avErrorText(r);
    std::uint64_t now = clockNow();
    EncodedFrame out;
    // The span points into the packet, which is released after the sink returns; a sink that keeps
    // the bytes has to copy them.
    out.data = {packet_->data, static_cast<std::size_t>(packet_->size)};
    out.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    out.timestamp = now;
    // Entries older than the match are dropped with it: with pts 3, 4 and 5 waiting, a packet for
    // 4 leaves only 5. Without a match the timestamp stays the output time and the latency 0.
    auto match = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.pts == packet_->pts; });
    if (match != pending_.end()) {
      out.timestamp = match->captureTime;
      // The times are unsigned, so a submit time later than now would wrap to a huge latency
      // without this test.
      out.latency = now > match->submitTime ? now - match->submitTime : 0;
      out.refine = match->refine;
      pending_.erase(pending_.begin(), match + 1);
    }
    // Swallowed packets have still been drained and matched, so the session itself goes on as
    // usual.
    if (!swallow_) {
      ++outputs_;
      if (sink_) sink_(out);
    }
    av_packet_unref(packet_);
  }
}

}  // namespace varnel::screen
