#pragma once
// Colour conversion: a captured BGRX picture to an NV12 picture of the encoded
// size, with BT.709 coefficients and studio range (16-235), scaled when the
// sizes differ, through libswscale.
//
//   auto converter = Nv12Converter::create(1920, 1080, 1280, 720);
//   converter.value()->convert(picture, encoder->inputPlanes());
//
// Thread safety: affine to the pipeline thread.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "screen/desktop.h"

struct SwsContext;

namespace varnel::screen {

// Where an NV12 picture goes: the luma plane and the interleaved U/V plane.
struct Nv12View {
  std::uint8_t* luma = nullptr;
  int lumaStride = 0;
  std::uint8_t* chroma = nullptr;
  int chromaStride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Nv12Converter {
 public:
  // The error text when libswscale has no conversion for these sizes.
  static base::Result<std::unique_ptr<Nv12Converter>, std::string> create(
      std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
      std::uint32_t height);
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  // Converts; the picture must have the source size. False on a size mismatch.
  bool convert(const BgraPicture& picture, const Nv12View& out);

 private:
  Nv12Converter(SwsContext* context, std::uint32_t sourceWidth, std::uint32_t sourceHeight)
      : context_(context), sourceWidth_(sourceWidth), sourceHeight_(sourceHeight) {}
  SwsContext* context_;
  std::uint32_t sourceWidth_;
  std::uint32_t sourceHeight_;
};

}  // namespace varnel::screen
