#include "screen/nv12_converter.h"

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
// the mean of each 2x2 block. Plain loops over restrict pointers, which the
// compiler vectorises (this file builds at -O3).
void lumaRow(const std::uint8_t* __restrict p, std::uint8_t* __restrict out, std::size_t width) {
  // Indices in size_t: with 32-bit unsigned ones the compiler must allow for
  // 4 * x wrapping around and gives up on vectorising.
  for (std::size_t x = 0; x < width; ++x) {
    // 8.8 for luma: the products fit 16-bit lanes, twice the pixels per step.
    unsigned v = (47u * p[4 * x + 2] + 157u * p[4 * x + 1] + 16u * p[4 * x] + 128u) >> 8;
    out[x] = static_cast<std::uint8_t>(v + 16);
  }
}

void chromaRow(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
               std::uint8_t* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width / 2; ++x) {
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

}  // namespace

void Nv12Converter::convertSameSize(const BgraPicture& picture, const Nv12View& out) {
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    lumaRow(picture.data + y * picture.stride,
            out.luma + static_cast<std::size_t>(y) * out.lumaStride, picture.width);
  }
  for (std::uint32_t y = 0; y + 1 < picture.height; y += 2) {
    const std::uint8_t* row = picture.data + y * picture.stride;
    chromaRow(row, row + picture.stride,
              out.chroma + static_cast<std::size_t>(y / 2) * out.chromaStride, picture.width);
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
