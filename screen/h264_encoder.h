#pragma once
// One H.264 encoder session on libavcodec, set for screen streaming: low latency
// (no B-frames, no look-ahead), key frames only when asked for (no scene-cut key
// frames, an endless GOP), BT.709 studio-range colour, Annex-B output with the
// sequence headers in front of every key frame. libx264 encodes in software;
// h264_vaapi, h264_nvenc and h264_qsv on a GPU where one exists.
//
//   auto encoder = H264Encoder::create("libx264", EncoderKind::Software, 1920, 1080,
//                                      {.kbps = 6000, .fps = 30}, sink);
//   converter.convert(picture, encoder.value()->inputPlanes());
//   encoder.value()->encode(captureTime, KeyFrame::Forced, Refine::No);
//
// Thread safety: affine to the pipeline thread; the sink runs on that thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "screen/nv12_converter.h"
#include "screen/protocol.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace varnel::screen {

struct EncodedFrame {
  std::span<const std::uint8_t> prefix;  // empty: the headers are inside `data`
  std::span<const std::uint8_t> data;    // one Annex-B access unit
  std::uint64_t timestamp = 0;           // capture time given with the picture
  std::uint64_t latency = 0;             // microseconds from submission to output
  bool key = false;
  bool refine = false;
};
using EncodedSink = std::function<void(const EncodedFrame&)>;

struct EncoderSettings {
  std::optional<std::uint32_t> minQp;
  std::uint32_t kbps = 6000;
  std::uint32_t fps = 30;
};

enum class KeyFrame { Forced, AsEncoderLikes };
enum class Refine { No, Yes };

class H264Encoder {
 public:
  // Opens the named libavcodec encoder; the error text when it is missing or
  // refuses the settings (a hardware encoder without its device, for one).
  static base::Result<std::unique_ptr<H264Encoder>, std::string> create(
      const std::string& codecName, EncoderKind kind, std::uint32_t width, std::uint32_t height,
      const EncoderSettings& settings, EncodedSink sink);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The planes the next picture is converted into.
  Nv12View inputPlanes();
  // Encodes the picture in inputPlanes(); every access unit it gives goes to
  // the sink before this returns. The error text when libavcodec fails.
  base::Result<void, std::string> encode(std::uint64_t captureTime, KeyFrame key, Refine refine);
  // Changes the mean bit rate of the running session (no restart).
  void setBitrate(std::uint32_t kbps);

  const std::string& name() const { return name_; }
  bool hardware() const { return kind_ == EncoderKind::Hardware; }
  // Access units given to the sink so far.
  std::uint64_t outputs() const { return outputs_; }
  // Test switch: from now on the output is thrown away (outputs() stays put
  // and the sink is not called), as from an encoder that stalled.
  void swallowOutput() { swallow_ = true; }
  std::uint32_t kbps() const { return kbps_; }

 private:
  H264Encoder() = default;
  base::Result<void, std::string> drain();

  std::string name_;
  EncoderKind kind_ = EncoderKind::Software;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;    // the NV12 picture in memory
  AVFrame* hwFrame_ = nullptr;  // its upload, for encoders that take GPU frames
  AVPacket* packet_ = nullptr;
  AVBufferRef* device_ = nullptr;
  EncodedSink sink_;
  std::uint32_t kbps_ = 0;
  std::int64_t nextPts_ = 0;
  std::uint64_t outputs_ = 0;
  bool swallow_ = false;
  struct Pending {
    std::int64_t pts;
    std::uint64_t captureTime;
    std::uint64_t submitTime;
    bool refine;
  };
  std::deque<Pending> pending_;
};

}  // namespace varnel::screen
