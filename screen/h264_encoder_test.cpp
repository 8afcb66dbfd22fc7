/*
 * Encodes synthetic desktop pictures and noise with libx264, decodes the result with libavcodec
 * and compares it with the luma the encoder was given. A session helper ties converter, encoder
 * and collected output together, and the tests look at key frame placement, picture quality, bit
 * rate changes and failure texts. The converter is checked on its own as well, against known
 * colour levels and, pixel for pixel, against the integer formula written out in plain loops.
 */
#include "screen/h264_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <vector>

#include "screen/nv12_converter.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;

// A desktop-like BGRX picture: a gradient, text-like stripes and a box at `shift`.
std::vector<std::uint8_t> makeScreen(std::uint32_t w, std::uint32_t h, int shift) {
  // Widened to size_t before multiplying, so the byte count isn't computed in 32 bits.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = 90;
      p[3] = 0;
      // Lines of "text": dark glyph-like dashes on a light panel.
      if (y >= 400 && y < 560 && x >= 200 && x < 900) {
        // Ink covers 12 of 20 rows and 5 of 9 columns, and the dashes move with `shift`. The last
        // term blanks some cells of 40 by 20 pixels like gaps between words: at x = 200, y = 400
        // it is (5 + 20) % 5 = 0, so that cell stays light.
        bool ink = (y % 20) < 12 && ((x + shift) % 9) < 5 && ((x / 40 + y / 20) % 5) != 0;
        p[0] = p[1] = p[2] = ink ? 20 : 240;
      }
      // `shift` must not be negative, as it is added to an unsigned number. The largest one used
      // here, 88, puts the box at x = 188 to 387.
      if (x >= 100u + shift && x < 300u + shift && y >= 100 && y < 250) {
        p[0] = 30, p[1] = 60, p[2] = 220;
      }
    }
  }
  return pixels;
}

// Random noise: every picture costs as many bits as the rate control allows.
std::vector<std::uint8_t> makeNoise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : pixels) {
    // A linear congruential generator, so the same seed gives the same picture. The byte is taken
    // from bit 16 up because the lowest bits of such a generator repeat after very few steps.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return pixels;
}

// Owns its bytes, since the spans in an EncodedFrame point to memory that is only valid while the
// sink runs.
struct Output {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// Keeps one decoder context across calls, because pictures between key frames refer to earlier
// ones. Units must therefore be passed in stream order, beginning with a key frame.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  // Decodes one access unit; the decoded frame's luma and key flag.
  bool decode(const std::vector<std::uint8_t>& unit, std::vector<std::uint8_t>& luma, bool& key) {
    // av_new_packet adds the zeroed padding that decoders may read past the end of the data; the
    // vector's own memory doesn't promise it.
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet_->data);
    int r = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (r < 0) return false;
    // Expects a picture for each unit at once. A decoder that held it back would make this return
    // false.
    if (avcodec_receive_frame(context_, frame_) < 0) return false;
    key = frame_->key_frame != 0;
    luma.resize(static_cast<std::size_t>(frame_->width) * frame_->height);
    // Copied row by row, as linesize may be larger than the width; the result is tightly packed.
    for (int y = 0; y < frame_->height; ++y) {
      std::copy_n(frame_->data[0] + y * frame_->linesize[0], frame_->width,
                  luma.begin() + y * frame_->width);
    }
    return true;
  }

 private:
  AVCodecContext* context_;
  AVFrame* frame_;
  AVPacket* packet_;
};

// Peak signal-to-noise ratio in decibels over the length of `a`, so `b` must be at least as long.
// If each value is off by 2, the mean square error is 4 and the result about 42.1; if off by 3,
// about 38.6. Identical input gives 99 instead of a division by zero.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The sink captures `this`, so a Session has to stay where it was constructed.
struct Session {
  std::vector<Output> outputs;
  std::unique_ptr<H264Encoder> encoder;
  std::unique_ptr<Nv12Converter> converter;
  std::vector<std::uint8_t> lastLuma;

  Session(std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    // The settings are given by position: minimum quantizer 22, then kbps, then 30 pictures per
    // second.
    auto e = H264Encoder::create("libx264", EncoderKind::Software, w, h, {22, kbps, 30},
                                 [this](const EncodedFrame& f) {
                                   Output o;
                                   // The prefix goes first: if an encoder delivers its headers
                                   // separately, a decoder needs them ahead of the picture.
                                   o.bytes.assign(f.prefix.begin(), f.prefix.end());
                                   o.bytes.insert(o.bytes.end(), f.data.begin(), f.data.end());
                                   o.key = f.key;
                                   outputs.push_back(std::move(o));
                                 });
    EXPECT_TRUE(e.isOk()) << (e.isOk() ? "" : e.error());
    if (e.isOk()) encoder = std::move(e).value();
    converter = Nv12Converter::create(w, h, w, h).releaseValue();
  }
  void encode(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
              KeyFrame key) {
    // Asked for again with each picture, because making the frame writable may move it to another
    // buffer and leave old pointers stale.
    Nv12View planes = encoder->inputPlanes();
    ASSERT_TRUE(converter->convert({bgra.data(), w * 4, w, h}, planes));
    // Keeps the luma as handed to the encoder, after colour conversion, so the later comparison
    // measures only the loss from coding.
    lastLuma.resize(static_cast<std::size_t>(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::copy_n(planes.luma + y * planes.lumaStride, w, lastLuma.begin() + y * w);
    }
    // The same capture time can be used throughout, since the encoder orders pictures by its own
    // counter.
    ASSERT_TRUE(encoder->encode(1000, key, Refine::No).isOk());
  }
};

TEST(H264Encoder, StreamDecodesAtHighQualityWithKeyFramesOnlyWhereForced) {
  constexpr std::uint32_t w = 1280, h = 720;
  Session s(w, h, 6000);
  ASSERT_TRUE(s.encoder);
  Decoder decoder;
  std::vector<std::uint8_t> luma;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // The second forced key frame sits in the middle of the stream, where the encoder wouldn't
    // start one by itself.
    KeyFrame key = (i == 0 || i == 7) ? KeyFrame::Forced : KeyFrame::AsEncoderLikes;
    std::size_t before = s.outputs.size();
    s.encode(makeScreen(w, h, i * 8), w, h, key);
    // Zero latency: one access unit per picture, at once.
    ASSERT_EQ(s.outputs.size(), before + 1);
    EXPECT_EQ(s.outputs.back().key, key == KeyFrame::Forced);
    // Annex-B: a start code first; key frames carry their SPS (type 7) inline.
    const auto& bytes = s.outputs.back().bytes;
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_TRUE(bytes[0] == 0 && bytes[1] == 0 &&
                (bytes[2] == 1 || (bytes[2] == 0 && bytes[3] == 1)));
    bool decodedKey = false;
    ASSERT_TRUE(decoder.decode(bytes, luma, decodedKey));
    EXPECT_EQ(decodedKey, key == KeyFrame::Forced);
    // 40 dB corresponds to a mean square error of about 6.5, or 2.5 levels per pixel.
    EXPECT_GE(psnr(luma, s.lastLuma), 40.0);
  }
}

TEST(H264Encoder, LowerBitRateLowersBytesPerFrameWithoutRestart) {
  constexpr std::uint32_t w = 640, h = 360;
  Session s(w, h, 8000);
  ASSERT_TRUE(s.encoder);
  // Sums the bytes of 20 different noise pictures. None of them is forced to be a key frame, so
  // the totals compare like with like.
  auto bytesOver = [&](unsigned seed) {
    std::size_t total = 0;
    for (int i = 0; i < 20; ++i) {
      std::size_t before = s.outputs.size();
      s.encode(makeNoise(w, h, seed + i), w, h, KeyFrame::AsEncoderLikes);
      for (std::size_t k = before; k < s.outputs.size(); ++k) total += s.outputs[k].bytes.size();
    }
    return total;
  };
  // The opening key frame is encoded outside the sums, where its size would distort the first one.
  s.encode(makeNoise(w, h, 1), w, h, KeyFrame::Forced);
  std::size_t high = bytesOver(100);
  s.encoder->setBitrate(1000);
  bytesOver(200);  // the rate control settles
  std::size_t low = bytesOver(300);
  // The rate drops to an eighth, but the test only asks for less than half the bytes, which leaves
  // a wide margin for the rate control.
  EXPECT_LT(low * 2, high) << "high " << high << " low " << low;
  EXPECT_EQ(s.encoder->kbps(), 1000u);
  EXPECT_EQ(s.encoder->outputs(), s.outputs.size());
}

TEST(H264Encoder, MissingHardwareEncoderFailsWithAText) {
  // No GPU here: VA-API has no device (or this libavcodec lacks it).
  auto e = H264Encoder::create("h264_vaapi", EncoderKind::Hardware, 640, 360, {22, 2000, 30}, {});
  ASSERT_FALSE(e.isOk());
  EXPECT_FALSE(e.error().empty());
  EXPECT_FALSE(
      H264Encoder::create("h264_nonexistent", EncoderKind::Hardware, 640, 360, {22, 2000, 30}, {})
          .isOk());
}

TEST(Nv12Converter, Bt709StudioRangeLevels) {
  auto converter = Nv12Converter::create(16, 16, 16, 16).releaseValue();
  // Equal blue, green and red must land on the ends of the luma range with neutral chroma. For
  // white, (220 * 255 + 128) >> 8 is 219, and adding 16 gives 235.
  for (auto [bgr, expectedY] : {std::pair{0, 16}, std::pair{255, 235}}) {
    std::vector<std::uint8_t> pixels(16 * 16 * 4, static_cast<std::uint8_t>(bgr));
    // A 16 by 16 NV12 picture has 256 luma bytes and 8 rows of 16 interleaved chroma bytes, 128 in
    // all.
    std::vector<std::uint8_t> luma(256), chroma(128);
    ASSERT_TRUE(converter->convert({pixels.data(), 64, 16, 16},
                                   {luma.data(), 16, chroma.data(), 16, 16, 16}));
    EXPECT_NEAR(luma[0], expectedY, 1);
    EXPECT_NEAR(chroma[0], 128, 1);
  }
  // Pure red: BT.709 gives Y = 16 + 219 * 0.2126 = 62.6 (BT.601 would give 81).
  std::vector<std::uint8_t> red(16 * 16 * 4, 0);
  // The bytes run blue, green, red, unused, so red is at offset 2.
  for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 255;
  std::vector<std::uint8_t> luma(256), chroma(128);
  ASSERT_TRUE(
      converter->convert({red.data(), 64, 16, 16}, {luma.data(), 16, chroma.data(), 16, 16, 16}));
  EXPECT_NEAR(luma[0], 63, 2);
  // The picture's size has to match the one the converter was created for; 8 by 8 is refused.
  EXPECT_FALSE(
      converter->convert({red.data(), 64, 8, 8}, {luma.data(), 16, chroma.data(), 16, 16, 16}));

  // The scaled path (libswscale) gives the same levels as the same-size one.
  auto scaler = Nv12Converter::create(32, 32, 16, 16).releaseValue();
  // Each picture is one flat colour, so scaling can't change it and a difference would come from
  // the colour conversion.
  for (std::uint32_t colour : {0x3366CCu, 0xFF0000u, 0x00FF00u, 0x808080u}) {
    SCOPED_TRACE(colour);
    std::vector<std::uint8_t> small(16 * 16 * 4), big(32 * 32 * 4);
    for (auto* v : {&small, &big}) {
      for (std::size_t i = 0; i < v->size(); i += 4) {
        (*v)[i] = colour & 0xFF, (*v)[i + 1] = (colour >> 8) & 0xFF, (*v)[i + 2] = colour >> 16;
      }
    }
    std::vector<std::uint8_t> y1(256), c1(128), y2(256), c2(128);
    ASSERT_TRUE(
        converter->convert({small.data(), 64, 16, 16}, {y1.data(), 16, c1.data(), 16, 16, 16}));
    ASSERT_TRUE(scaler->convert({big.data(), 128, 32, 32}, {y2.data(), 16, c2.data(), 16, 16, 16}));
    EXPECT_NEAR(y1[100], y2[100], 2);
    // Chroma bytes alternate, Cb at even and Cr at odd positions, so 20 and 21 are one pair.
    EXPECT_NEAR(c1[20], c2[20], 2);
    EXPECT_NEAR(c1[21], c2[21], 2);
  }
}

// The vector rows against the formula, pixel for pixel: noise (every lane and
// carry differs), widths that leave a plain-loop tail or none, an odd height
// (its last row has luma only) and strides wider than the picture.
TEST(Nv12Converter, SameSizeMatchesTheFormulaAtEveryPixel) {
  for (auto [w, h] : {std::pair{1920u, 6u}, std::pair{70u, 5u}, std::pair{32u, 2u},
                      std::pair{2u, 2u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The chroma rows of an odd height are rounded down: five rows of luma have two of chroma.
    std::uint32_t stride = w * 4 + 12, lumaStride = w + 3, chromaStride = w + 5;
    std::vector<std::uint8_t> pixels(stride * h);
    std::uint32_t seed = 12345;
    for (auto& b : pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::vector<std::uint8_t> luma(lumaStride * h), chroma(chromaStride * h / 2);
    Nv12Converter::convertSameSize({pixels.data(), stride, w, h},
                                   {luma.data(), static_cast<int>(lumaStride), chroma.data(),
                                    static_cast<int>(chromaStride), w, h});
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{pixels[y * stride + 4 * x + c]}; };
    // Mismatches are counted instead of checked one by one, so a broken row gives one failure and
    // not thousands.
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Luma weights in 256ths; the 128 rounds to the nearest value before the shift.
        int expected = ((47 * at(x, y, 2) + 157 * at(x, y, 1) + 16 * at(x, y, 0) + 128) >> 8) + 16;
        wrong += luma[y * lumaStride + x] != expected;
      }
    }
    for (std::uint32_t y = 0; y + 1 < h; y += 2) {
      for (std::uint32_t x = 0; x < w; x += 2) {
        int sum[3] = {};
        for (int c = 0; c < 3; ++c) sum[c] = at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c);
        // Works on the sum of a 2 by 2 block, so the shift by 14 includes the division by four,
        // and 8192 is half a unit for rounding. Pure blue sums to 1020: (1799 * 1020 + 8192) >> 14
        // is 112, giving Cb = 240. The weights add up to zero, so greys come out at 128.
        int cb = ((-412 * sum[2] - 1387 * sum[1] + 1799 * sum[0] + 8192) >> 14) + 128;
        int cr = ((1799 * sum[2] - 1634 * sum[1] - 165 * sum[0] + 8192) >> 14) + 128;
        wrong += chroma[y / 2 * chromaStride + x] != cb;
        wrong += chroma[y / 2 * chromaStride + x + 1] != cr;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace VARNEL_UNITY_ID
