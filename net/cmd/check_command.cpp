#include "net/cmd/check_command.h"

#include <cstdio>
#include <memory>

#include "net/cmd/flag_set.h"
#include "net/run_context.h"
#include "platform/stop_signals.h"

namespace varnel::net {

std::string goDuration(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  long long hours = ms / 3600000, minutes = ms / 60000 % 60, millis = ms % 60000;
  std::string seconds = std::to_string(millis / 1000);
  if (millis % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", millis % 1000);
    std::string text = fraction;
    while (text.back() == '0') text.pop_back();
    seconds += text;
  }
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds + "s";
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds + "s";
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  return sign + seconds + "s";
}

int runCheckControl(const std::vector<std::string>& arguments, const NetIO& io, CheckOptions options,
                    std::shared_ptr<RunContext> context) {
  Reporter plain(false, io.out, io.err);
  FlagSet flags("check-control");
  flags.addDuration("keep", std::chrono::milliseconds(0), "확인이 필요하면 확인 주소를 이만큼 열어 둔다");
  flags.addBool("json", "결과를 JSON으로");
  auto parsed = flags.parse(arguments);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    plain.errorText(flags.usage());
    return kExitOK;
  }
  if (parsed.outcome == FlagSet::Outcome::Bad) {
    plain.errorText(parsed.complaint + flags.usage());
    return kExitUsage;
  }
  const bool json = flags.boolean("json");
  if (!context) {
    // Shared with the signal watcher, which outlives this call.
    context = std::make_shared<RunContext>();
    platform::StopSignals::block();
    platform::StopSignals::listen([context] { context->cancel(); });
  }
  if (!json) options.log = [&](std::string_view line) { plain.line("· " + std::string(line) + "\n"); };

  auto started = std::chrono::steady_clock::now();
  auto [report, close] = checkControl(*context, options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (json) {
    plain.line(checkReportJSON(report) + "\n");
  } else {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    std::string text = "\n판단: " + report.result.verdict + " (" + elapsed + "초)\n";
    for (const std::string& reason : report.result.reasons) text += "  이유: " + reason + "\n";
    for (const std::string& advice : report.result.advice) text += "  안내: " + advice + "\n";
    if (!report.probeURL.empty()) text += "  확인 주소: " + report.probeURL + "\n";
    plain.line(text);
  }
  auto keep = flags.duration("keep");
  if (keep.count() > 0 && report.result.verdict == kVerdictNeedsConfirmation) {
    if (!json) plain.line("  " + goDuration(keep) + " 동안 확인 주소를 열어 둬요. 휴대폰 데이터로 열어 보세요.\n");
    context->waitFor(keep);
  }
  close();
  return kExitOK;
}

}  // namespace varnel::net
