#pragma once
// Colour conversion: a captured BGRX picture to an NV12 picture of the encoded
// size, with BT.709 coefficients and studio range (16-235). A picture that is
// scaled goes through libswscale; one of the same size through our own integer
// conversion, AVX2 where the processor has it (libswscale 5.1 has no fast path
// from BGRX: about four times the CPU at 1080p, a third of a core at 60 fps).
// Both give the same levels.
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

  // The same-size conversion alone (even width and height).
  static void convertSameSize(const BgraPicture& picture, const Nv12View& out);

 private:
  Nv12Converter(SwsContext* context, std::uint32_t sourceWidth, std::uint32_t sourceHeight)
      : context_(context), sourceWidth_(sourceWidth), sourceHeight_(sourceHeight) {}
  SwsContext* context_;  // null when the sizes are the same
  std::uint32_t sourceWidth_;
  std::uint32_t sourceHeight_;
};

}  // namespace varnel::screen
