#include "screen/nv12_converter.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstddef>

extern "C" {
#include <libswscale/swscale.h>
}

namespace varnel::screen {

base::Result<std::unique_ptr<Nv12Converter>, std::string> Nv12Converter::create(
    std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
    std::uint32_t height) {
  bool scaled = sourceWidth != width || sourceHeight != height;
  if (!scaled && sourceWidth % 2 == 0 && sourceHeight % 2 == 0) {
    return std::unique_ptr<Nv12Converter>(new Nv12Converter(nullptr, sourceWidth, sourceHeight));
  }
  SwsContext* context =
      sws_getContext(static_cast<int>(sourceWidth), static_cast<int>(sourceHeight), AV_PIX_FMT_BGR0,
                     static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_NV12,
                     scaled ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
  if (context == nullptr) return std::string("swscale이 이 크기를 바꾸지 못해요");
  // RGB input is full range; the output BT.709 at studio range, which is what the
  // encoder writes into the stream's colour description.
  const int* rgb = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(context, rgb, 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16,
                               1 << 16) < 0) {
    sws_freeContext(context);
    return std::string("swscale이 BT.709를 받지 않아요");
  }
  return std::unique_ptr<Nv12Converter>(new Nv12Converter(context, sourceWidth, sourceHeight));
}

Nv12Converter::~Nv12Converter() {
  if (context_ != nullptr) sws_freeContext(context_);
}

namespace {

// BT.709 at studio range in fixed point (luma 8.8, chroma 4.12):
//   Y  = 16  + ( 0.18259 R + 0.61423 G + 0.06201 B)
//   Cb = 128 + (-0.10065 R - 0.33857 G + 0.43922 B)
//   Cr = 128 + ( 0.43922 R - 0.39894 G - 0.04027 B)
// (219/255 and 224/255 of the BT.709 weights 0.2126, 0.7152, 0.0722), chroma from
// the mean of each 2x2 block. The AVX2 rows below compute the same integers as
// these plain ones, which do the rest of a row and serve processors without AVX2.
void lumaRow(const std::uint8_t* __restrict p, std::uint8_t* __restrict out, std::size_t from,
             std::size_t width) {
  for (std::size_t x = from; x < width; ++x) {
    unsigned v = (47u * p[4 * x + 2] + 157u * p[4 * x + 1] + 16u * p[4 * x] + 128u) >> 8;
    out[x] = static_cast<std::uint8_t>(v + 16);
  }
}

void chromaRow(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
               std::uint8_t* __restrict out, std::size_t from, std::size_t width) {
  for (std::size_t x = from / 2; x < width / 2; ++x) {
    int blue = a[8 * x] + a[8 * x + 4] + b[8 * x] + b[8 * x + 4];
    int green = a[8 * x + 1] + a[8 * x + 5] + b[8 * x + 1] + b[8 * x + 5];
    int red = a[8 * x + 2] + a[8 * x + 6] + b[8 * x + 2] + b[8 * x + 6];
    // Four pixels summed: the shift also divides by 4.
    out[2 * x] =
        static_cast<std::uint8_t>(((-412 * red - 1387 * green + 1799 * blue + 8192) >> 14) + 128);
    out[2 * x + 1] =
        static_cast<std::uint8_t>(((1799 * red - 1634 * green - 165 * blue + 8192) >> 14) + 128);
  }
}

#if defined(__x86_64__)
#define VARNEL_AVX2 __attribute__((target("avx2")))

// 8 pixels' luma in 32-bit lanes: B and R (even bytes) and G (odd bytes) as
// 16-bit words, multiplied and summed pairwise by vpmaddwd.
VARNEL_AVX2 inline __m256i luma8(__m256i pixels) {
  const __m256i low = _mm256_set1_epi16(0x00ff);
  const __m256i blueRed = _mm256_set1_epi32((47 << 16) | 16);
  const __m256i green = _mm256_set1_epi32(157);
  __m256i br = _mm256_and_si256(pixels, low);
  __m256i ga = _mm256_srli_epi16(pixels, 8);
  __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, blueRed), _mm256_madd_epi16(ga, green));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}

// vpackus works within 128-bit halves: this puts the dwords of two packs in
// picture order again.
VARNEL_AVX2 inline __m256i inOrder(__m256i packed) {
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 pixels a step; returns where the plain loop takes over.
VARNEL_AVX2 std::size_t lumaRowAvx2(const std::uint8_t* __restrict p, std::uint8_t* __restrict out,
                                    std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* in = reinterpret_cast<const __m256i*>(p + 4 * x);
    __m256i a = _mm256_packus_epi32(luma8(_mm256_loadu_si256(in)),
                                    luma8(_mm256_loadu_si256(in + 1)));
    __m256i b = _mm256_packus_epi32(luma8(_mm256_loadu_si256(in + 2)),
                                    luma8(_mm256_loadu_si256(in + 3)));
    __m256i y = _mm256_add_epi8(inOrder(_mm256_packus_epi16(a, b)), _mm256_set1_epi8(16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), y);
  }
  return x;
}

// 16 pixels of two rows: Cb in the low and Cr in the high 16 bits of each
// block's 32-bit lane (lanes in the order blocks 0 1 4 5 | 2 3 6 7).
VARNEL_AVX2 inline __m256i chroma16(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cb = _mm256_setr_epi16(1799, -1387, -412, 0, 1799, -1387, -412, 0, 1799, -1387,
                                       -412, 0, 1799, -1387, -412, 0);
  const __m256i cr = _mm256_setr_epi16(-165, -1634, 1799, 0, -165, -1634, 1799, 0, -165, -1634,
                                       1799, 0, -165, -1634, 1799, 0);
  __m256i blue[2], red[2];
  for (int half = 0; half < 2; ++half) {
    __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a) + half);
    __m256i bottom = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b) + half);
    // Each pixel's channels as words, the two rows added (at most 510).
    __m256i low = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero),
                                   _mm256_unpacklo_epi8(bottom, zero));
    __m256i high = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero),
                                    _mm256_unpackhi_epi8(bottom, zero));
    // Per pixel column pair, then per block: adjacent dwords summed twice.
    blue[half] = _mm256_hadd_epi32(_mm256_madd_epi16(low, cb), _mm256_madd_epi16(high, cb));
    red[half] = _mm256_hadd_epi32(_mm256_madd_epi16(low, cr), _mm256_madd_epi16(high, cr));
  }
  const __m256i round = _mm256_set1_epi32(8192);
  const __m256i mid = _mm256_set1_epi32(128);
  __m256i u = _mm256_add_epi32(
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(blue[0], blue[1]), round), 14), mid);
  __m256i v = _mm256_add_epi32(
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(red[0], red[1]), round), 14), mid);
  return _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
}

VARNEL_AVX2 std::size_t chromaRowAvx2(const std::uint8_t* __restrict a,
                                      const std::uint8_t* __restrict b,
                                      std::uint8_t* __restrict out, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i first = chroma16(a + 4 * x, b + 4 * x);
    __m256i second = chroma16(a + 4 * x + 64, b + 4 * x + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        inOrder(_mm256_packus_epi16(first, second)));
  }
  return x;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

void Nv12Converter::convertSameSize(const BgraPicture& picture, const Nv12View& out) {
  std::size_t width = picture.width;
#if defined(__x86_64__)
  const bool avx2 = haveAvx2();
#else
  const bool avx2 = false;
#endif
  auto luma = [&](std::uint32_t y) {
    const std::uint8_t* row = picture.data + static_cast<std::size_t>(y) * picture.stride;
    std::uint8_t* to = out.luma + static_cast<std::size_t>(y) * out.lumaStride;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (avx2) done = lumaRowAvx2(row, to, width);
#endif
    lumaRow(row, to, done, width);
  };
  // Two rows at a time, luma then chroma, so each row pair is read from cache
  // the second time.
  for (std::uint32_t y = 0; y < picture.height; y += 2) {
    luma(y);
    if (y + 1 >= picture.height) break;
    luma(y + 1);
    const std::uint8_t* row = picture.data + static_cast<std::size_t>(y) * picture.stride;
    std::uint8_t* to = out.chroma + static_cast<std::size_t>(y / 2) * out.chromaStride;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (avx2) done = chromaRowAvx2(row, row + picture.stride, to, width);
#endif
    chromaRow(row, row + picture.stride, to, done, width);
  }
}

bool Nv12Converter::convert(const BgraPicture& picture, const Nv12View& out) {
  if (picture.data == nullptr || picture.width != sourceWidth_ || picture.height != sourceHeight_) {
    return false;
  }
  if (context_ == nullptr) {
    convertSameSize(picture, out);
    return true;
  }
  const std::uint8_t* source[4] = {picture.data, nullptr, nullptr, nullptr};
  int sourceStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  std::uint8_t* destination[4] = {out.luma, out.chroma, nullptr, nullptr};
  int destinationStride[4] = {out.lumaStride, out.chromaStride, 0, 0};
  return sws_scale(context_, source, sourceStride, 0, static_cast<int>(sourceHeight_), destination,
                   destinationStride) > 0;
}

}  // namespace varnel::screen
