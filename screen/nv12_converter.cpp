#include "screen/nv12_converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace varnel::screen {

base::Result<std::unique_ptr<Nv12Converter>, std::string> Nv12Converter::create(
    std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
    std::uint32_t height) {
  bool scaled = sourceWidth != width || sourceHeight != height;
  SwsContext* context = sws_getContext(
      static_cast<int>(sourceWidth), static_cast<int>(sourceHeight), AV_PIX_FMT_BGR0,
      static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_NV12,
      scaled ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
  if (context == nullptr) return std::string("swscale이 이 크기를 바꾸지 못해요");
  // RGB input is full range; the output BT.709 at studio range, which is what the
  // encoder writes into the stream's colour description.
  const int* rgb = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(context, rgb, 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                               1 << 16, 1 << 16) < 0) {
    sws_freeContext(context);
    return std::string("swscale이 BT.709를 받지 않아요");
  }
  return std::unique_ptr<Nv12Converter>(new Nv12Converter(context, sourceWidth, sourceHeight));
}

Nv12Converter::~Nv12Converter() { sws_freeContext(context_); }

bool Nv12Converter::convert(const BgraPicture& picture, const Nv12View& out) {
  if (picture.data == nullptr || picture.width != sourceWidth_ ||
      picture.height != sourceHeight_) {
    return false;
  }
  const std::uint8_t* source[4] = {picture.data, nullptr, nullptr, nullptr};
  int sourceStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  std::uint8_t* destination[4] = {out.luma, out.chroma, nullptr, nullptr};
  int destinationStride[4] = {out.lumaStride, out.chromaStride, 0, 0};
  return sws_scale(context_, source, sourceStride, 0, static_cast<int>(sourceHeight_),
                   destination, destinationStride) > 0;
}

}  // namespace varnel::screen
