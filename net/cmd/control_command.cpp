#include "net/cmd/control_command.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/date.h"
#include "net/cmd/flag_set.h"
#include "net/control/control_server.h"
#include "net/control/manage/manage_api.h"
#include "net/run_context.h"
#include "platform/stop_signals.h"

namespace varnel::net {

namespace {

FlagSet controlFlags() {
  FlagSet flags("control");
  flags.addString("dir", "", "상태 폴더");
  flags.addString("url", "", "다른 기기가 찾아오는 주소 (auto면 이 기기의 같은 네트워크 주소, public이면 공인 주소)");
  flags.addString("listen", ":8443", "듣는 주소");
  flags.addString("stun", ":3478", "STUN 주소");
  flags.addString("public-ip", "", "공인 IPv4 (중계 안내용)");
  flags.addBool("json", "결과를 한 줄 JSON으로");
  flags.addString("user", "", "invite: 초대할 사용자 네트워크 (없으면 기본 사용자)");
  flags.addString("manage-listen", "", "serve: 공식 서비스용 관리 API 주소 (127.0.0.1:포트, 없으면 끔)");
  flags.addString("manage-token-file", "", "serve: 관리 API 비밀 파일 (Bearer)");
  flags.addBool("parent-stdin", "stdin이 닫히면(노드가 사라지면) 끝낸다");
  return flags;
}

}  // namespace

int runControl(const std::vector<std::string>& arguments, const NetIO& io) {
  Reporter plain(false, io.out, io.err);
  if (arguments.empty()) {
    plain.errorText(netUsage());
    return kExitFailure;
  }
  const std::string& sub = arguments.front();
  FlagSet flags = controlFlags();
  auto parsed = flags.parse(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    plain.errorText(flags.usage());
    return kExitOK;
  }
  if (parsed.outcome == FlagSet::Outcome::Bad) {
    plain.errorText(parsed.complaint + flags.usage());
    return kExitUsage;
  }
  if (sub != "serve" && sub != "invite") {
    plain.errorText(netUsage());
    return kExitFailure;
  }
  Reporter reporter(flags.boolean("json"), io.out, io.err);
  if (flags.string("dir").empty()) return reporter.fail("--dir가 필요해요");

  if (sub == "invite") {
    auto invite = requestInvite(flags.string("dir"), flags.string("user"));
    if (invite.isError()) return reporter.fail(invite.error().text);
    if (reporter.json()) {
      auto expires = base::Date::parseIso8601(invite.value().expires);
      reporter.line(jsonLine(inviteRecord(invite.value().code, expires.value_or(base::Date()))));
    } else {
      reporter.line(invite.value().code + "\n");
    }
    return kExitOK;
  }

  if (flags.string("url").empty()) return reporter.fail("--url이 필요해요");
  std::string token;
  if (!flags.string("manage-listen").empty()) {
    if (flags.string("manage-token-file").empty()) {
      return reporter.fail("--manage-listen에는 --manage-token-file이 필요해요");
    }
    auto read = readAdminToken(flags.string("manage-token-file"));
    if (read.isError()) return reporter.fail(read.error().text);
    token = read.releaseValue();
  }
  // Shared with the signal and parent watchers, which outlive this call.
  auto context = std::make_shared<RunContext>();
  platform::StopSignals::block();
  platform::StopSignals::listen([context] { context->cancel(); });
  if (flags.boolean("parent-stdin")) cancelAtEndOfStandardInput(context);
  ServerOptions options{.dir = flags.string("dir"),
                        .serverURL = flags.string("url"),
                        .listenAddr = flags.string("listen"),
                        .stunAddr = flags.string("stun"),
                        .publicIPv4 = flags.string("public-ip"),
                        .manageListen = flags.string("manage-listen"),
                        .manageToken = token,
                        .onReady =
                            [&](const ServeReady& ready) {
                              if (reporter.json()) {
                                reporter.line(jsonLine(serveReadyRecord(ready)));
                              } else {
                                reporter.errorText("제어 서버를 켰어요: " + ready.url + "\n");
                              }
                            },
                        .log = [&](std::string_view line) { reporter.errorText(std::string(line) + "\n"); }};
  auto served = serveControl(*context, options);
  if (served.isError()) return reporter.fail(served.error().text);
  return kExitOK;
}

}  // namespace varnel::net
