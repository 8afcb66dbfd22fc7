/*
 * Builds the command's output records and writes them, or plain text, to two sinks. Both fail and
 * restart go through report, which chooses the sink from json_ and hands back the exit code, so a
 * command can return the result directly. The line and errorText methods hold one mutex around the
 * whole sink call; the sinks made by NetIO::standard take no lock themselves.
 */
#include "net/reporter.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/json/json_writer.h"

namespace varnel::net {

using base::WireJSON;

NetIO NetIO::standard() {
  auto write = [](int fd) {
    return [fd](std::string_view text) {
      while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  };
  return {write(STDOUT_FILENO), write(STDERR_FILENO)};
}

namespace {

// One lock for the whole process: every line of every Reporter is written under it.
std::mutex& reporterLock() {
  static std::mutex lock;
  return lock;
}

// A write may accept only part of the text: if 10 of 25 bytes go out, the next pass sends the
// other 15, still under the caller's lock.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was written; returning here would lose the rest of the
      // line.
      if (errno == EINTR) continue;
      return;  // nobody left to tell
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Reporter::Reporter(bool json, Sink out, Sink err)
    : json_(json), out_(std::move(out)), err_(std::move(err)) {}

Reporter Reporter::standard(bool json) {
  return Reporter(json, [](std::string_view text) { writeAll(STDOUT_FILENO, text); },
                  [](std::string_view text) { writeAll(STDERR_FILENO, text); });
}

// The mutex is not recursive, so a sink must not call line or errorText on any Reporter.
void Reporter::line(std::string_view text) const {
  std::lock_guard lock(reporterLock());
  out_(text);
}

void Reporter::errorText(std::string_view text) const {
  std::lock_guard lock(reporterLock());
  err_(text);
}

int Reporter::report(std::string_view event, std::string_view message, int code) const {
  if (json_) {
    WireJSON record = WireJSON::object();
    record.set("event", WireJSON::string(std::string(event)));
    record.set("message", WireJSON::string(std::string(message)));
    line(jsonLine(record));
  } else {
    errorText(std::string(message) + "\n");
  }
  return code;
}

int Reporter::fail(std::string_view message) const { return report("error", message, kExitFailure); }

int Reporter::restart(std::string_view message) const {
  return report("restart", message, kExitRestart);
}

std::string jsonLine(const WireJSON& record) {
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  // A record that cannot be written becomes "{}", so the reader still gets one parseable line.
  return (text.isOk() ? text.value() : std::string("{}")) + "\n";
}

WireJSON serveReadyRecord(const ServeReady& ready) {
  WireJSON record = WireJSON::object();
  record.set("event", WireJSON::string("ready"));
  record.set("url", WireJSON::string(ready.url));
  record.set("localURL", WireJSON::string(ready.localURL));
  // Tests presence, not value: a set false is written as false, an unset one leaves the member
  // out.
  if (ready.mapped) record.set("mapped", WireJSON::boolean(*ready.mapped));
  if (ready.loopback) record.set("loopback", WireJSON::boolean(*ready.loopback));
  return record;
}

WireJSON inviteRecord(std::string_view code, base::Date expiresAt) {
  WireJSON record = WireJSON::object();
  record.set("code", WireJSON::string(std::string(code)));
  record.set("expiresAt", WireJSON::string(expiresAt.iso8601()));
  return record;
}

}  // namespace varnel::net
