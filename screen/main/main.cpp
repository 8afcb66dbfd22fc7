// varnel-screen: the screen helper. The node starts it without arguments and
// talks to it over standard input and output (serve); `info` prints the
// monitors and encoders, `version` the version.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "screen/clock.h"
#include "screen/encoder_selection.h"
#include "screen/options.h"
#include "screen/protocol.h"
#include "screen/serve.h"
#include "screen/x11/x11_capture.h"
#include "screen/x11/x11_display.h"
#include "screen/x11/x11_serve_desktop.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace screen = varnel::screen;

namespace {

int runInfo(const screen::Options& options, screen::Logger& logger) {
  varnel::base::WireJSON report = varnel::base::WireJSON::object();
  report.set("version", varnel::base::WireJSON::string(std::string(screen::kProgramVersion)));
  auto source = screen::X11DesktopSource::create(std::nullopt);
  auto monitors =
      source.isOk()
          ? source.value()->listMonitors()
          : varnel::base::Result<std::vector<screen::MonitorInfo>, std::string>(source.error());
  if (monitors.isOk()) {
    varnel::base::WireJSON list = varnel::base::WireJSON::array();
    for (const auto& m : monitors.value()) list.push(screen::infoMonitorRecord(m));
    report.set("monitors", std::move(list));
    if (auto u = screen::desktopUnion(monitors.value())) {
      report.set("desktop", screen::desktopRecord(*u));
    } else {
      report.set("desktop", varnel::base::WireJSON());
    }
  } else {
    varnel::base::WireJSON error = varnel::base::WireJSON::object();
    error.set("error", varnel::base::WireJSON::string(monitors.error()));
    report.set("monitors", std::move(error));
    report.set("desktop", varnel::base::WireJSON());
  }
  report.set("encoders",
             screen::encodersInfo(screen::listEncoders(
                 screen::listAdapters(), screen::libavcodecHasEncoder, options.testForeign)));
  auto text = varnel::base::writeJson(report, {.layout = varnel::base::Layout::Pretty});
  if (!text.isOk()) {
    logger.line(text.error().message);
    return 1;
  }
  std::printf("%s\n", text.value().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  screen::Options options = screen::parseOptions(args, screen::processEnvironment());
  if (options.command == "version") {
    std::printf("varnel-screen %s\n", std::string(screen::kProgramVersion).c_str());
    return 0;
  }
  // A node that is gone must not kill the helper through SIGPIPE: writes fail
  // instead and the loop ends at the end of its input.
  std::signal(SIGPIPE, SIG_IGN);
  // libavcodec's chatter would fill the node's log: errors only.
  av_log_set_level(AV_LOG_ERROR);
  screen::Logger logger;
  if (options.log) logger.openFile(*options.log);
  const std::string& command = options.command;
  if (command == "serve") {
    if (options.pipe) {
      logger.line("세션 파이프에 붙지 못했어요: 이 PC(Linux)에는 세션 파이프가 없어요");
      return 1;
    }
    std::unique_ptr<screen::FrameSink> sink;
    if (::fcntl(1, F_GETFD) == -1) {
      sink = std::make_unique<screen::DiscardSink>();
    } else {
      sink = std::make_unique<screen::FdSink>(1);
    }
    screen::FrameWriter writer(std::move(sink));
    // The display went away under the helper: the node hears "lost" and the
    // helper ends with its own failure code, not through Xlib's default exit.
    screen::setX11ConnectionLostHandler([&writer, &logger](const std::string& text) {
      logger.line(text);
      writer.setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      varnel::base::WireJSON m = varnel::base::WireJSON::object();
      m.set("t", varnel::base::WireJSON::string("status"));
      m.set("state", varnel::base::WireJSON::string("lost"));
      m.set("message", varnel::base::WireJSON::string(text));
      writer.writeJsonFrame(screen::clockNow(), m);
      ::_exit(1);
    });
    // Blocked before any thread starts, so only the serve loop sees them: a stop
    // signal ends the helper as the end of its input does (inputs released, the
    // key map restored), where the default action would leave them held.
    int stopSignals = screen::blockStopSignals();
    return screen::serve(options, logger, 0, writer, screen::x11ServeDesktop(std::nullopt, logger),
                         stopSignals);
  }
  if (command == "info") return runInfo(options, logger);
  if (command == "probe") {
    logger.line("probe는 진단 빌드에만 있어요 (이 PC(Linux)용 진단 빌드는 없어요)");
    return 2;
  }
  if (command == "service" || command == "service-stop" || command == "service-install" ||
      command == "service-uninstall") {
    logger.line(command + "은(는) Windows에서만 있어요: Linux에는 보안 데스크톱 서비스가 없어요");
    return 1;
  }
  logger.line("모르는 명령: " + command);
  return 2;
}
