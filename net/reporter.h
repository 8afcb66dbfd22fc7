#pragma once
// Reporter: how `varnel-net` tells its caller what happened. With `--json` every report is
// one JSON object on one line of standard output, written whole in one write under one
// process-wide lock, so lines from different threads never interleave; without it,
// failures are plain text on standard error.
//
//   Reporter reporter = Reporter::standard(json);
//   reporter.line(jsonLine(serveReady({.url = url, .localURL = url})));
//   return reporter.fail("--dir가 필요해요");   // an "error" line (or the text), and 1
//
// Commands return their exit code instead of ending the process, so they can be run in
// tests; main() returns it.
//
// Thread safety: thread-safe; the lock is shared by every Reporter of the process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/date.h"
#include "base/json/wire_json.h"

namespace varnel::net {

// Exit codes of varnel-net.
enum ExitCode : int { kExitOK = 0, kExitFailure = 1, kExitUsage = 2, kExitRestart = 3 };

class Reporter {
 public:
  // Receives one whole line (or block of text) per call.
  using Sink = std::function<void(std::string_view)>;

  Reporter(bool json, Sink out, Sink err);
  // Standard output and standard error of the process.
  static Reporter standard(bool json);

  bool json() const { return json_; }
  // Writes one prepared line to standard output under the process-wide lock.
  void line(std::string_view text) const;
  // Writes text to standard error under the same lock.
  void errorText(std::string_view text) const;
  // "error" line with --json, else the message on standard error; returns kExitFailure.
  int fail(std::string_view message) const;
  // "restart" line with --json, else the message on standard error; returns kExitRestart.
  int restart(std::string_view message) const;

 private:
  int report(std::string_view event, std::string_view message, int code) const;
  bool json_;
  Sink out_;
  Sink err_;
};

// Where a run's output goes: standard output and standard error, or a test's buffers. The
// forwarders take it as every command does.
struct NetIO {
  Reporter::Sink out;
  Reporter::Sink err;
  static NetIO standard();
};

// The record's JSON and a line feed; members in the order written, '<', '>' and '&' as they are.
std::string jsonLine(const base::WireJSON& record);

// The "ready" record of `control serve`. `mapped` and `loopback` are present only for a
// public exposure.
struct ServeReady {
  std::string url;
  std::string localURL;
  std::optional<bool> mapped;
  std::optional<bool> loopback;
};
base::WireJSON serveReadyRecord(const ServeReady& ready);
// {"code", "expiresAt"}: the expiry in UTC with whole seconds and "Z".
base::WireJSON inviteRecord(std::string_view code, base::Date expiresAt);

}  // namespace varnel::net
