// The viewer's decoder: headless Chromium's WebCodecs decodes the Annex-B H.264
// stream that varnel-screen produces, served from a loopback port of the test's
// own, and the decoded picture shows the colour drawn on the (Xvfb) screen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/wire_json.h"
#include "base/testing/temp_folder.h"
#include "screen/testing/frame_reader.h"
#include "screen/testing/xvfb_server.h"

namespace VARNEL_UNITY_ID {

using varnel::screen::testing::cutFrames;
using varnel::screen::testing::Frame;
using varnel::screen::testing::runWithDisplay;
using varnel::screen::testing::XvfbServer;

const std::string kHelper = std::string(VARNEL_BUILD_DIR) + "/screen/varnel-screen";

// Runs the helper on the display, draws a colour, and returns the stream info
// and the video frames of the first `count` pictures.
std::vector<Frame> recordStream(const std::string& display, std::size_t count, std::string& info) {
  int in[2], out[2];
  // O_CLOEXEC closes the original pipe ends in the helper at exec, while the dup2 copies on 0 and
  // 1 stay open. Otherwise the helper would hold the write end of its own stdin and never read end
  // of file there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::execl(kHelper.c_str(), kHelper.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string start = "{\"t\":\"start\",\"quality\":\"auto\"}\n";
  if (::write(in[1], start.data(), start.size()) < 0) return {};
  std::vector<Frame> video;
  std::vector<std::uint8_t> bytes;
  bool drawn = false;
  // The limit covers the whole recording, not one read, so the caller must check how many frames
  // came back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (video.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms slice brings a silent helper back to the loop condition, so the deadline is still
    // noticed.
    if (::poll(&p, 1, 200) <= 0) continue;
    std::uint8_t chunk[65536];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Nothing here clears `bytes`: the loop relies on cutFrames to take out the whole frames and
    // leave a partial tail for the next read.
    for (Frame& f : cutFrames(bytes)) {
      // Kind 3 is the stream info as text, the latest one winning; kind 1 is a picture; other
      // kinds are dropped.
      if (f.kind == 3) info = f.text();
      if (f.kind == 1) video.push_back(std::move(f));
    }
    // The colour is drawn once, after the first picture has arrived, so the stream opens on the
    // earlier screen and the new colour must come through later pictures.
    if (!video.empty() && !drawn) {
      runWithDisplay(display, "xsetroot -solid '#3366CC'");
      drawn = true;
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  // No signal is sent and the wait has no time limit, so the helper's exit rests on the two pipes
  // closed just before.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // One read can complete several frames, so this may hold more than `count`; after a timeout or
  // end of file it holds fewer.
  return video;
}

// A one-request-per-connection HTTP server on 127.0.0.1 with three routes.
class PageServer {
 public:
  PageServer(std::string page, std::string stream)
      : page_(std::move(page)), stream_(std::move(stream)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: serve() reads fd_, page_ and stream_ without a lock, so they must be set
    // before it runs and stay unchanged until the join.
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // An idle serve() sees the flag within its 100 ms poll. The join comes before the close so
    // that the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Empty until the page has reported; the copy is made under the lock because serve() writes it
  // on its own thread.
  std::optional<std::string> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      // A request may come in pieces, so reading goes on to the blank line that ends the headers,
      // or until the client is silent for 2 s.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      if (request.size() < 5 || request.compare(0, 4, "GET ") != 0) {
        ::close(client);  // a pre-connection that sent nothing
        continue;
      }
      // For "GET /stream HTTP/1.1" the second space is at 11, so 11 - 4 = 7 characters give
      // "/stream".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string body = "not found", type = "text/plain", status = "404 Not Found";
      if (path == "/") {
        body = page_, type = "text/html", status = "200 OK";
      } else if (path == "/stream") {
        body = stream_, type = "application/octet-stream", status = "200 OK";
      } else if (path.starts_with("/result?")) {
        std::lock_guard lock(mutex_);
        // "/result?" is 8 characters long; what is kept is the query, still percent-encoded.
        result_ = path.substr(8);
        body = "ok", status = "200 OK";
      }
      std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        // send may take only part of the response. MSG_NOSIGNAL turns a client that hung up into
        // an error here instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string page_, stream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards result_ alone.
  std::mutex mutex_;
  std::optional<std::string> result_;
  std::thread thread_;
};

// The codec string from the key frame's sequence parameter set: avc1.PPCCLL.
std::string codecString(const std::vector<std::uint8_t>& unit) {
  // The bound keeps unit[i + 6] inside the unit, and a unit under 7 bytes skips the loop.
  for (std::size_t i = 0; i + 6 < unit.size(); ++i) {
    // The three-byte start code also matches the end of the four-byte form. The low five bits are
    // the NAL unit type: 0x67 & 0x1F = 7, a sequence parameter set.
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 7) {
      char text[32];
      // Profile, constraint flags and level follow the NAL header: 67 42 E0 1F gives
      // "avc1.42e01f".
      std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", unit[i + 4], unit[i + 5], unit[i + 6]);
      return text;
    }
  }
  return "";
}

// The config carries no `description`, which tells WebCodecs that the chunks are Annex-B. Each
// output overwrites `pixel`, and flush() waits for all pending outputs, so the report holds the
// centre of the last picture. Failures are reported too, which spares the test its full wait.
const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
const report = (q) => fetch('/result?' + q);
(async () => {
  try {
    const data = new Uint8Array(await (await fetch('/stream')).arrayBuffer());
    const config = {codec: CODEC, optimizeForLatency: true};
    const support = await VideoDecoder.isConfigSupported(config);
    if (!support.supported) { report('error=unsupported'); return; }
    let decoded = 0, width = 0, height = 0, pixel = '', failure = '';
    const decoder = new VideoDecoder({
      output: (frame) => {
        decoded++; width = frame.displayWidth; height = frame.displayHeight;
        const canvas = new OffscreenCanvas(frame.displayWidth, frame.displayHeight);
        const context = canvas.getContext('2d');
        context.drawImage(frame, 0, 0);
        pixel = Array.from(context.getImageData(width / 2, height / 2, 1, 1).data).join(',');
        frame.close();
      },
      error: (e) => { failure = String(e); },
    });
    decoder.configure(config);
    let at = 0, time = 0;
    while (at + 5 <= data.length) {
      const length = new DataView(data.buffer).getUint32(at, true);
      const key = data[at + 4] === 1;
      decoder.decode(new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: time,
                                            data: data.subarray(at + 5, at + 5 + length)}));
      at += 5 + length; time += 33333;
    }
    await decoder.flush();
    report('decoded=' + decoded + '&width=' + width + '&height=' + height + '&pixel=' + pixel +
           '&error=' + encodeURIComponent(failure));
  } catch (e) { report('error=' + encodeURIComponent(String(e))); }
})();
</script>)HTML";

TEST(ScreenWebCodecs, ChromiumDecodesTheHelpersStream) {
  XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  runWithDisplay(xvfb.display(), "xsetroot -solid '#000000'");
  std::string info;
  std::vector<Frame> video = recordStream(xvfb.display(), 8, info);
  ASSERT_GE(video.size(), 8u);
  ASSERT_TRUE(video[0].flags & 1) << "the stream starts with a key frame";
  std::string codec = codecString(video[0].payload);
  ASSERT_FALSE(codec.empty());
  auto infoJson = varnel::base::WireJSON::parse(info);
  ASSERT_TRUE(infoJson.isOk()) << info;

  std::string stream;
  for (const Frame& f : video) {
    // Each record is a 4-byte length, a key byte and the payload. The length is copied in host
    // order and the page reads it as little-endian: 300 goes out as 2C 01 00 00.
    std::uint32_t length = static_cast<std::uint32_t>(f.payload.size());
    stream.append(reinterpret_cast<const char*>(&length), 4);
    stream.push_back((f.flags & 1) ? 1 : 0);
    stream.append(f.payload.begin(), f.payload.end());
  }
  std::string page = kPage;
  // The search is case-sensitive, so it passes over the `codec:` key and replaces the placeholder
  // with a quoted JavaScript string.
  page.replace(page.find("CODEC"), 5, "'" + codec + "'");
  PageServer server(page, stream);

  varnel::test_support::TempFolder profile("screen-chromium");
  pid_t chromium = ::fork();
  // A process group of its own lets the kill of -chromium below reach the browser's child
  // processes as well.
  if (chromium == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string userData = "--user-data-dir=" + profile.path().string();
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", userData.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(chromium, 0);
  std::optional<std::string> result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(result = server.result()) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A browser that exits early ends the wait at once instead of using up the 90 s.
    if (::waitpid(chromium, &status, WNOHANG) == chromium) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-chromium, SIGKILL);
  ::kill(chromium, SIGKILL);
  ::waitpid(chromium, nullptr, 0);

  ASSERT_TRUE(result.has_value()) << "Chromium reported nothing";
  // The text must follow the page's field order: decoded, width, height. The count equals the
  // chunks sent, so each must have produced a picture.
  std::string expectedSize =
      "&width=" + std::to_string(*infoJson.value()["videoWidth"]->integerValue()) +
      "&height=" + std::to_string(*infoJson.value()["videoHeight"]->integerValue());
  EXPECT_NE(result->find("decoded=" + std::to_string(video.size()) + expectedSize),
            std::string::npos)
      << *result;
  EXPECT_NE(result->find("&error="), std::string::npos) << *result;
  // The error is the last field, so an empty one leaves exactly "&error=" to the end.
  EXPECT_EQ(result->substr(result->find("&error=")), "&error=") << *result;
  // The colour drawn on the screen, within the codec's error: #3366CC.
  auto pixelAt = result->find("&pixel=");
  ASSERT_NE(pixelAt, std::string::npos);
  int r = 0, g = 0, b = 0, a = 0;
  // The 7 skips "&pixel="; an exact match would read 51,102,204,255.
  ASSERT_EQ(std::sscanf(result->c_str() + pixelAt + 7, "%d,%d,%d,%d", &r, &g, &b, &a), 4)
      << *result;
  // Lossy coding and colour conversion shift values slightly: 0x33 is 51, so 45 to 57 passes.
  EXPECT_NEAR(r, 0x33, 6);
  EXPECT_NEAR(g, 0x66, 6);
  EXPECT_NEAR(b, 0xCC, 6);
}

}  // namespace VARNEL_UNITY_ID
