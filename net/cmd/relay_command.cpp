#include "net/cmd/relay_command.h"

#include <ctime>
#include <functional>
#include <memory>

#include "net/cmd/flag_set.h"
#include "net/addresses.h"
#include "net/relay/cert.h"
#include "net/relay/key_file.h"
#include "net/relay/relay_server.h"
#include "net/run_context.h"
#include "platform/stop_signals.h"

namespace varnel::net {

namespace {

FlagSet relayFlags() {
  FlagSet flags("relay");
  flags.addString("listen", "127.0.0.1:8490", "serve: 듣는 주소");
  flags.addString("service-key", "", "serve: 서비스 Ed25519 공개 키 (base64url)");
  flags.addString("file", "", "key: 중계 키 파일 (없으면 만든다)");
  flags.addBool("json", "key: 결과를 한 줄 JSON으로");
  return flags;
}

// The relay's log lines carry the date and time (UTC), as an operator reading them
// beside other servers' logs expects.
std::string stampedLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &parts);
  return stamp + std::string(line) + "\n";
}

// Parsed flags, or the exit code already reported.
struct RelayFlagsParsed {
  std::optional<FlagSet> flags;
  int code = kExitOK;
};

RelayFlagsParsed parseRelayFlags(const std::vector<std::string>& flagArguments, const Reporter& plain) {
  FlagSet flags = relayFlags();
  auto parsed = flags.parse(flagArguments);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    plain.errorText(flags.usage());
    return {std::nullopt, kExitOK};
  }
  if (parsed.outcome == FlagSet::Outcome::Bad) {
    plain.errorText(parsed.complaint + flags.usage());
    return {std::nullopt, kExitUsage};
  }
  return {std::move(flags), kExitOK};
}

int serveRelayWith(RunContext& context, const FlagSet& flags, const NetIO& io,
              const std::function<void(const std::string&)>& onListening) {
  Reporter reporter(flags.boolean("json"), io.out, io.err);
  auto serviceKey = parseServiceKey(flags.string("service-key"));
  if (serviceKey.isError()) return reporter.fail("--service-key가 필요해요: " + serviceKey.error().text());
  const std::string listen = flags.string("listen");
  auto hostPort = splitHostPort(listen);
  auto port = portOf(listen);
  if (!hostPort || (!port && hostPort->second != "0")) {
    return reporter.fail("중계기 주소(" + listen + ")를 열지 못했어요: 주소가 host:port 모양이 아니에요");
  }
  RelayServer relay({.serviceKey = serviceKey.value(),
                     .host = hostPort->first.empty() ? "0.0.0.0" : hostPort->first,
                     .port = port.value_or(0),
                     .proofTimeout = 10,
                     .pingInterval = 30,
                     .log = [&reporter](std::string_view line) { reporter.errorText(stampedLine(line)); }});
  auto bound = relay.start();
  if (bound.isError()) {
    return reporter.fail("중계기 주소(" + listen + ")를 열지 못했어요: " + bound.error().description());
  }
  std::string address = (hostPort->first.empty() ? "0.0.0.0" : hostPort->first) + ":" +
                        std::to_string(bound.value());
  reporter.errorText(stampedLine("중계기를 켰어요: " + address));
  if (onListening) onListening(address);
  context.wait();
  // Browsers and nodes are told the relay is going away (1001), not left with a reset.
  relay.closeAll(3);
  relay.stop();
  return kExitOK;
}

}  // namespace

int serveRelay(RunContext& context, const std::vector<std::string>& flagArguments, const NetIO& io,
               const std::function<void(const std::string&)>& onListening) {
  Reporter plain(false, io.out, io.err);
  RelayFlagsParsed parsed = parseRelayFlags(flagArguments, plain);
  if (!parsed.flags) return parsed.code;
  return serveRelayWith(context, *parsed.flags, io, onListening);
}

int runRelay(const std::vector<std::string>& arguments, const NetIO& io) {
  Reporter plain(false, io.out, io.err);
  if (arguments.empty()) {
    plain.errorText(netUsage());
    return kExitFailure;
  }
  const std::string& sub = arguments.front();
  RelayFlagsParsed parsed = parseRelayFlags(std::vector<std::string>(arguments.begin() + 1, arguments.end()), plain);
  if (!parsed.flags) return parsed.code;
  const FlagSet& flags = *parsed.flags;
  if (sub == "key") {
    Reporter reporter(flags.boolean("json"), io.out, io.err);
    if (flags.string("file").empty()) return reporter.fail("--file이 필요해요");
    auto key = loadOrCreateKey(flags.string("file"));
    if (key.isError()) return reporter.fail(key.error().text());
    std::string publicText = publicKeyText(key.value());
    if (reporter.json()) {
      base::WireJSON record = base::WireJSON::object();
      record.set("public", base::WireJSON::string(publicText));
      reporter.line(jsonLine(record));
    } else {
      reporter.line(publicText + "\n");
    }
    return kExitOK;
  }
  if (sub != "serve") {
    plain.errorText(netUsage());
    return kExitFailure;
  }
  // Shared with the signal watcher, which outlives this call.
  auto context = std::make_shared<RunContext>();
  platform::StopSignals::block();
  platform::StopSignals::listen([context] { context->cancel(); });
  return serveRelayWith(*context, flags, io, {});
}

}  // namespace varnel::net
