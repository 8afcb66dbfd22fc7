// screen_bench: the screen helper's capture and encode path on a private Xvfb
// (1920x1080).
//
// - Capture_SharedMemory vs Capture_GetImage: one full 1080p picture read with
//   MIT-SHM against plain GetImage requests (the yardstick of the run).
// - Pipeline1080p60: a full-screen change per frame (a desktop picture scrolled
//   by 4 pixels), then capture → BT.709 NV12 → libx264 superfast at 1920x1080,
//   60 fps, 8000 kbps. Counters: p50_ms (capture to encoded frame), cpu_ms per
//   frame and cores_at_60fps (process CPU of the capture, conversion and
//   encoding, x264's threads included, times 60).
// - StillScreen: one second of waiting on an unchanged screen: captured frames
//   (0) and the CPU it cost (cpu_ms per second).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "screen/h264_encoder.h"
#include "screen/nv12_converter.h"
#include "screen/testing/xvfb_server.h"
#include "screen/x11/x11_capture.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace varnel::screen;

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Desktop {
  testing::XvfbServer xvfb;
  Display* painter = nullptr;
  XImage* image = nullptr;
  std::vector<char> pixels;
  int frame = 0;

  Desktop() {
    painter = XOpenDisplay(xvfb.display().c_str());
    pixels.resize(1920 * 1080 * 4);
    // A desktop-like picture: flat panels, a gradient and lines of "text".
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&pixels[(y * 1920 + x) * 4]);
        p[0] = static_cast<unsigned char>(x * 255 / 1920);
        p[1] = static_cast<unsigned char>(y * 255 / 1080);
        p[2] = 90;
        if ((y / 18) % 3 != 0 && x > 300 && x < 1500 && (y % 18) < 12 && (x % 9) < 5) {
          p[0] = p[1] = p[2] = 20;
        }
      }
    }
    image = XCreateImage(painter, DefaultVisual(painter, 0), 24, ZPixmap, 0, pixels.data(), 1920,
                         1080, 32, 0);
  }
  ~Desktop() {
    if (image != nullptr) {
      image->data = nullptr;
      XDestroyImage(image);
    }
    if (painter != nullptr) XCloseDisplay(painter);
  }
  // Changes every pixel row: the picture drawn 4 pixels further down.
  void change() {
    ++frame;
    int shift = (frame * 4) % 1080;
    GC gc = DefaultGC(painter, 0);
    XPutImage(painter, DefaultRootWindow(painter), gc, image, 0, 0, 0, shift, 1920, 1080 - shift);
    if (shift > 0) {
      XPutImage(painter, DefaultRootWindow(painter), gc, image, 0, 1080 - shift, 0, 0, 1920, shift);
    }
    XSync(painter, False);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void captureLoop(benchmark::State& state, X11ReadMethod method) {
  Desktop& d = desktop();
  auto source = X11DesktopSource::create(d.xvfb.display(), method).releaseValue();
  auto capture = source->openCapture({}).releaseValue();
  capture->acquire(100);
  for (auto _ : state) {
    state.PauseTiming();
    d.change();
    state.ResumeTiming();
    AcquireOutcome outcome = capture->acquire(1000);
    if (outcome.kind != AcquireKind::Frame) state.SkipWithError("no frame");
  }
}

void Capture_SharedMemory(benchmark::State& state) {
  captureLoop(state, X11ReadMethod::SharedMemory);
}
void Capture_GetImage(benchmark::State& state) { captureLoop(state, X11ReadMethod::GetImage); }
BENCHMARK(Capture_SharedMemory)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(Capture_GetImage)->Unit(benchmark::kMillisecond)->Iterations(10);

void Pipeline1080p60(benchmark::State& state) {
  Desktop& d = desktop();
  auto source = X11DesktopSource::create(d.xvfb.display()).releaseValue();
  auto capture = source->openCapture({}).releaseValue();
  capture->acquire(100);
  std::size_t bytes = 0;
  auto encoder = H264Encoder::create("libx264", EncoderKind::Software, 1920, 1080, {22, 8000, 60},
                                     [&](const EncodedFrame& f) { bytes += f.data.size(); })
                     .releaseValue();
  auto converter = Nv12Converter::create(1920, 1080, 1920, 1080).releaseValue();
  std::vector<double> latencies;
  double cpu = 0;
  for (auto _ : state) {
    d.change();
    double cpuStart = processCpuMs();
    auto start = std::chrono::steady_clock::now();
    if (capture->acquire(1000).kind != AcquireKind::Frame) state.SkipWithError("no frame");
    converter->convert(capture->picture(), encoder->inputPlanes());
    auto encoded = encoder->encode(
        0, latencies.empty() ? KeyFrame::Forced : KeyFrame::AsEncoderLikes, Refine::No);
    if (!encoded.isOk()) state.SkipWithError("encode failed");
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += processCpuMs() - cpuStart;
    latencies.push_back(wall * 1e3);
    state.SetIterationTime(wall);
  }
  std::sort(latencies.begin(), latencies.end());
  double frames = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["cpu_ms"] = cpu / frames;
  state.counters["cores_at_60fps"] = cpu / frames * 60 / 1000;
  state.counters["kbytes_per_frame"] = static_cast<double>(bytes) / frames / 1000;
}
BENCHMARK(Pipeline1080p60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(240);

void StillScreen(benchmark::State& state) {
  Desktop& d = desktop();
  auto source = X11DesktopSource::create(d.xvfb.display()).releaseValue();
  auto capture = source->openCapture({}).releaseValue();
  capture->acquire(100);
  int frames = 0;
  double cpu = 0;
  for (auto _ : state) {
    double cpuStart = processCpuMs();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      // The pipeline's idle wait: 50 ms acquisitions.
      if (capture->acquire(50).kind == AcquireKind::Frame) ++frames;
    }
    cpu += processCpuMs() - cpuStart;
  }
  state.counters["frames_per_second"] = frames / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_second"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(StillScreen)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
