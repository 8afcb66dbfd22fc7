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
// - HelperVsFfmpeg1080p30: the whole varnel-screen program (as the node runs it:
//   "start" with quality auto at 30 fps, software encoding at 1920x1080) on a
//   screen that changes all the time, then ffmpeg's x11grab + libx264 with the
//   same settings (30 fps, superfast, zerolatency, no B-frames, no periodic key
//   frames, the helper's bit rate and minimum QP, NV12, 4 threads) on the same
//   screen in the same run. Counters: frames per second of each and the
//   helper's rate against the announced one (fps_ratio, goal >= 0.95), CPU per
//   frame of each process (user + system, all threads) and their ratio
//   (cpu_ratio, helper / ffmpeg). The helper is found beside this program
//   (../screen/varnel-screen) or at $VARNEL_SCREEN_PATH.
// - NodeToTwoViewers1080p30: the same changing screen served by an in-process node's
//   /screen to two WebSocket viewers, beside the helper read straight from its pipe in
//   the same run. Counters: node_cores (the process's CPU less the painter's and the
//   viewers' threads, over the window: the node's share beyond the helper), the viewers'
//   frames per second, and capture-to-receipt p50 of each path (the frame's capture stamp
//   against the helper clock at receipt) with the difference (added_p50_ms; goal: node
//   cores <= 0.1, added p50 within 5 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/h264_encoder.h"
#include "screen/nv12_converter.h"
#include "screen/testing/frame_reader.h"
#include "screen/testing/xvfb_server.h"
#include "screen/x11/x11_capture.h"
#include "screen/clock.h"

#ifdef VARNEL_SCREEN_BENCH_NODE
#include <pthread.h>

#include "base/async/blocking_pool.h"
#include "base/testing/temp_folder.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"
#endif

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

// A child process with its standard input and output on pipes; killed by pid.
struct Child {
  pid_t pid = -1;
  int input = -1, output = -1, errors = -1;
  Child(const std::vector<std::string>& args, const std::string& display) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input = in[1];
    output = out[0];
    errors = err[0];
  }
  ~Child() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (output >= 0) ::close(output);
    if (errors >= 0) ::close(errors);
  }
  // User + system CPU of the process (every thread), milliseconds.
  double cpuMs() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

std::string helperPath() {
  if (const char* path = std::getenv("VARNEL_SCREEN_PATH")) return path;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../screen/varnel-screen";
}

// Keeps the whole screen changing (about 50 times a second) until stopped.
struct Painter {
  std::atomic<bool> running{true};
  std::thread thread;
  explicit Painter(Desktop& d) {
    thread = std::thread([this, &d] {
      while (running) {
        d.change();
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    });
  }
  ~Painter() {
    running = false;
    thread.join();
  }
};

struct Measured {
  double fps = 0;
  double cpuMsPerFrame = 0;
};

constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kWindow = std::chrono::seconds(6);

// After a warm-up, the frames a child sends and the CPU it spends over one window.
Measured measureWindow(const Child& child, const std::atomic<std::uint64_t>& frames) {
  std::this_thread::sleep_for(kWarmUp);
  const double cpu0 = child.cpuMs();
  const std::uint64_t frames0 = frames;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double cpu1 = child.cpuMs();
  const std::uint64_t sent = frames - frames0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return Measured{.fps = static_cast<double>(sent) / seconds,
                  .cpuMsPerFrame = (cpu1 - cpu0) / static_cast<double>(std::max<std::uint64_t>(1, sent))};
}

void HelperVsFfmpeg1080p30(benchmark::State& state) {
  Desktop& d = desktop();
  Painter painter(d);
  Measured helper, ffmpeg;
  std::uint32_t kbps = 0, minQp = 0, width = 0, height = 0, fps = 0;
  for (auto _ : state) {
    {
      Child child({helperPath()}, d.xvfb.display());
      std::string start = "{\"fps\":30,\"quality\":\"auto\",\"t\":\"start\"}\n";
      if (::write(child.input, start.data(), start.size()) < 0) state.SkipWithError("write");
      std::atomic<std::uint64_t> frames{0};
      std::mutex infoMutex;
      std::string info;
      std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[1 << 16];
        ssize_t n;
        while ((n = ::read(child.output, chunk, sizeof chunk)) > 0) {
          bytes.insert(bytes.end(), chunk, chunk + n);
          for (const auto& f : testing::cutFrames(bytes)) {
            if (f.kind == 1) ++frames;
            if (f.kind == 3) {
              std::lock_guard lock(infoMutex);
              info = f.text();
            }
          }
        }
      });
      const Measured measured = measureWindow(child, frames);
      ::close(child.input);
      child.input = -1;
      ::kill(child.pid, SIGKILL);
      reader.join();
      helper = measured;
      std::lock_guard lock(infoMutex);
      auto number = [&](const std::string& key) -> std::uint32_t {
        std::size_t at = info.find("\"" + key + "\":");
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(info.substr(at + key.size() + 3)));
      };
      kbps = number("kbps");
      minQp = number("minQp");
      width = number("videoWidth");
      height = number("videoHeight");
      fps = number("fps");
    }
    if (kbps == 0 || width == 0) {
      state.SkipWithError("the helper sent no stream information");
      return;
    }
    {
      std::string rate = std::to_string(kbps) + "k";
      Child child({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:2",
                   "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(fps),
                   "-video_size", "1920x1080", "-i", d.xvfb.display() + ".0+0,0", "-vf",
                   "scale=" + std::to_string(width) + ":" + std::to_string(height), "-pix_fmt",
                   "nv12", "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency",
                   "-x264-params", "keyint=infinite:scenecut=0", "-bf", "0", "-threads", "4",
                   "-b:v", rate, "-maxrate", std::to_string(kbps * 3 / 2) + "k", "-bufsize",
                   std::to_string(kbps / 2) + "k", "-qmin", std::to_string(minQp), "-f", "h264",
                   "-"},
                  d.xvfb.display());
      std::thread drain([&] {
        char chunk[1 << 16];
        while (::read(child.output, chunk, sizeof chunk) > 0) {
        }
      });
      std::atomic<std::uint64_t> frames{0};
      std::thread progress([&] {
        std::string pending;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(child.errors, chunk, sizeof chunk)) > 0) {
          pending.append(chunk, static_cast<std::size_t>(n));
          std::size_t end;
          while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("frame=", 0) == 0) frames = std::stoull(line.substr(6));
          }
        }
      });
      const Measured measured = measureWindow(child, frames);
      ::kill(child.pid, SIGKILL);
      drain.join();
      progress.join();
      // ffmpeg reports progress twice a second: its frames are counted over the
      // reports' span, close to the window.
      ffmpeg = measured;
    }
  }
  state.counters["announced_fps"] = fps;
  state.counters["helper_fps"] = helper.fps;
  state.counters["fps_ratio"] = helper.fps / fps;
  state.counters["helper_cpu_ms_per_frame"] = helper.cpuMsPerFrame;
  state.counters["ffmpeg_fps"] = ffmpeg.fps;
  state.counters["ffmpeg_cpu_ms_per_frame"] = ffmpeg.cpuMsPerFrame;
  state.counters["cpu_ratio"] = helper.cpuMsPerFrame / ffmpeg.cpuMsPerFrame;
  state.counters["encoded_width"] = width;
}
BENCHMARK(HelperVsFfmpeg1080p30)->Unit(benchmark::kSecond)->Iterations(1);

#ifdef VARNEL_SCREEN_BENCH_NODE
double threadCpuMs(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double percentile50(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One viewer of the node's /screen: counts video frames and their capture-to-receipt times
// while `measuring` is set.
struct NodeViewer {
  std::shared_ptr<varnel::http::WebSocket> socket;
  std::thread thread;
  std::atomic<std::uint64_t> frames{0};
  std::mutex lock;
  std::vector<double> latencies;
  const std::atomic<bool>* measuring = nullptr;

  void run() {
    thread = std::thread([this] {
      while (auto message = socket->receive()) {
        if (message->kind != varnel::http::WebSocketMessage::Kind::Binary || message->data.size() < 14 ||
            message->data[0] != 1) {
          continue;
        }
        std::uint64_t stamp = 0;
        std::memcpy(&stamp, message->data.data() + 2, 8);
        const double latency = static_cast<double>(clockNow() - stamp) / 1000.0;
        ++frames;
        if (measuring->load()) {
          std::lock_guard guard(lock);
          latencies.push_back(latency);
        }
      }
    });
  }
};

void NodeToTwoViewers1080p30(benchmark::State& state) {
  namespace kit = varnel::kit;
  Desktop& d = desktop();
  Painter painter(d);
  double directP50 = 0, nodeP50 = 0, nodeCores = 0, viewerFps = 0;
  for (auto _ : state) {
    {
      // The yardstick: the helper's own frames read from its pipe.
      Child child({helperPath()}, d.xvfb.display());
      std::string start = "{\"fps\":30,\"quality\":\"auto\",\"t\":\"start\"}\n";
      if (::write(child.input, start.data(), start.size()) < 0) state.SkipWithError("write");
      std::atomic<bool> measuring{false};
      std::vector<double> latencies;
      std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[1 << 16];
        ssize_t n;
        while ((n = ::read(child.output, chunk, sizeof chunk)) > 0) {
          bytes.insert(bytes.end(), chunk, chunk + n);
          const std::uint64_t now = clockNow();
          for (const auto& f : testing::cutFrames(bytes)) {
            if (f.kind == 1 && measuring) latencies.push_back(static_cast<double>(now - f.value) / 1000.0);
          }
        }
      });
      std::this_thread::sleep_for(kWarmUp);
      measuring = true;
      std::this_thread::sleep_for(kWindow);
      measuring = false;
      ::close(child.input);
      child.input = -1;
      ::kill(child.pid, SIGKILL);
      reader.join();
      directP50 = percentile50(latencies);
    }
    {
      varnel::test_support::TempFolder folder("varnel-screen-bench");
      varnel::base::SystemClock clock;
      varnel::base::BlockingPool pool(clock);
      kit::NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
      std::filesystem::create_directories(folders.settingsDirectory);
      kit::NodeConfiguration configuration;
      configuration.environment = {{"DISPLAY", d.xvfb.display()}, {"PATH", "/usr/bin:/bin"}};
      configuration.screenHelperPath = helperPath();
      auto node = kit::NodeProgram::create(folders, configuration, clock, pool, {});
      kit::NodeServer server(node, "bench-secret", std::nullopt, pool, varnel::platform::LogLines{});
      const auto port = server.start("127.0.0.1", 0).value();
      const std::string token = node.areas().pairing.pair(node.areas().pairing.issueCode(), "bench").value().token;
      std::atomic<bool> measuring{false};
      NodeViewer viewers[2];
      for (NodeViewer& v : viewers) {
        auto socket = varnel::http::WebSocket::connect("127.0.0.1", port, "/screen",
                                                       {{"Authorization", "Bearer " + token}}, 30);
        if (socket.isError()) {
          state.SkipWithError("a viewer could not open /screen");
          server.stop();
          return;
        }
        v.socket = socket.value();
        v.measuring = &measuring;
        v.run();
        v.socket->sendText(R"({"t":"start","fps":30})");
      }
      std::this_thread::sleep_for(kWarmUp);
      auto ownCpu = [&] {
        double ms = threadCpuMs(painter.thread.native_handle());
        for (NodeViewer& v : viewers) ms += threadCpuMs(v.thread.native_handle());
        return ms;
      };
      const double process0 = processCpuMs(), own0 = ownCpu();
      const std::uint64_t frames0 = viewers[0].frames + viewers[1].frames;
      const auto t0 = std::chrono::steady_clock::now();
      measuring = true;
      std::this_thread::sleep_for(kWindow);
      measuring = false;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double process1 = processCpuMs(), own1 = ownCpu();
      const std::uint64_t frames1 = viewers[0].frames + viewers[1].frames;
      nodeCores = ((process1 - process0) - (own1 - own0)) / (seconds * 1000.0);
      viewerFps = static_cast<double>(frames1 - frames0) / 2.0 / seconds;
      std::vector<double> all;
      for (NodeViewer& v : viewers) {
        std::lock_guard guard(v.lock);
        all.insert(all.end(), v.latencies.begin(), v.latencies.end());
      }
      nodeP50 = percentile50(all);
      for (NodeViewer& v : viewers) v.socket->close();
      for (NodeViewer& v : viewers) v.thread.join();
      server.stop();
    }
  }
  state.counters["node_cores"] = nodeCores;
  state.counters["viewer_fps"] = viewerFps;
  state.counters["direct_p50_ms"] = directP50;
  state.counters["node_p50_ms"] = nodeP50;
  state.counters["added_p50_ms"] = nodeP50 - directP50;
}
BENCHMARK(NodeToTwoViewers1080p30)->Unit(benchmark::kSecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
