/*
 * Runs one join from its arguments to an exit code. It checks the flags, takes the mesh secret
 * from a descriptor or the environment, and sets up cancelling through a shared run context. It
 * then starts the relay agent and the share client beside the mesh node and stays in runMeshNode
 * until that returns. The reporter and the log are used from other threads too, so they are
 * declared before the objects that own those threads and are destroyed after them.
 */
#include "net/cmd/join_command.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "net/cmd/flag_set.h"
#include "net/cmd/join_relay.h"
#include "net/cmd/join_secrets.h"
#include "net/hardware/hardware.h"
#include "net/mesh/mesh_node.h"
#include "net/run_context.h"
#include "platform/stop_signals.h"

namespace varnel::net {

namespace {

FlagSet joinFlags() {
  FlagSet flags("join");
  flags.addString("dir", "", "상태 폴더");
  flags.addString("name", "", "이 기기 이름");
  flags.addString("invite", "", "제어 PC의 초대 코드 (처음 한 번)");
  flags.addString("control-url", "",
                  "초대 코드·저장된 주소 대신 이 주소로 조정 서버에 붙는다 (저장하지 않는다)");
  flags.addString("node", "127.0.0.1:7780", "이 기기의 노드 주소");
  flags.addString("port", "7780", "기기 네트워크에서 노드를 여는 포트 (모든 기기가 같은 포트)");
  flags.addString(
      "tunnel-port", "7781",
      "기기 네트워크에서 포트 연결을 받는 포트 (모든 기기가 같은 포트, 0이면 받지 않는다)");
  flags.addString("local", "127.0.0.1:0", "노드가 쓰는 로컬 창구 (127.0.0.1만, :0이면 빈 포트)");
  flags.addString("relay-url", "", "홈페이지에서 쓰기: 중계기 주소 (비우면 끔)");
  flags.addString("relay-service-key", "", "홈페이지에서 쓰기: 서비스 Ed25519 공개 키 (base64url)");
  flags.addString("relay-cert-file", "", "홈페이지에서 쓰기: 노드 인증서 파일 (있을 때만 중계기에 붙는다)");
  flags.addString("relay-key-file", "", "홈페이지에서 쓰기: 중계 키 파일 (relay key로 만든다)");
  flags.addString("share-key-file", "", "공유받은 세션: 공유 키 파일 (없으면 만든다, 비우면 끔)");
  flags.addString("relay-renew-url", "",
                  "홈페이지에서 쓰기: 노드 인증서를 다시 받는 서비스 주소 (비우면 받은 인증서를 그대로 쓴다)");
  flags.addBool("json", "준비·실패를 한 줄 JSON으로");
  flags.addBool("parent-stdin", "stdin이 닫히면(노드가 사라지면) 끝낸다");
  flags.addString("secrets-fd", "",
                  "이 파일 서술자에서 메시 비밀값과 초대 코드를 한 줄씩 읽는다 (노드가 띄울 때; "
                  "없으면 VARNEL_MESH_SECRET·VARNEL_INVITE)");
  return flags;
}

// A whole decimal number (with an optional minus sign), or nothing.
std::optional<long> wholeNumber(const std::string& text) {
  // At most ten characters keep the value below 10^10, which a 64-bit long holds, so the loop
  // needs no overflow check. "-12" starts at index 1, builds 12 and returns -12; "-" alone, "+5"
  // and " 5" give nothing. Callers check the range themselves.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
  }
  return text[0] == '-' ? -value : value;
}

// localtime_r fills a local struct instead of the buffer localtime shares between threads, which
// matters because the relay and share threads log through this as well. With a four-digit year the
// text is 20 characters, so 32 bytes leave room for the terminator.
std::string localTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &parts);
  return text;
}

}  // namespace

int runJoin(const std::vector<std::string>& arguments, const NetIO& io,
            const std::function<std::string(const char*)>& environment) {
  // Help and usage complaints go out before it is settled whether --json was given, so they use a
  // reporter that writes plain text.
  Reporter plain(false, io.out, io.err);
  FlagSet flags = joinFlags();
  auto parsed = flags.parse(arguments);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    plain.errorText(flags.usage());
    return kExitOK;
  }
  if (parsed.outcome == FlagSet::Outcome::Bad) {
    plain.errorText(parsed.complaint + flags.usage());
    return kExitUsage;
  }
  Reporter reporter(flags.boolean("json"), io.out, io.err);
  if (flags.string("dir").empty() || flags.string("name").empty())
    return reporter.fail("--dir와 --name이 필요해요");
  const auto tunnelPort = wholeNumber(flags.string("tunnel-port"));
  // A minus sign parses, so the lower bound is needed: "-5" is a number but is refused here. 0
  // passes and turns the tunnel port off.
  if (!tunnelPort || *tunnelPort < 0 || *tunnelPort > 65535) {
    return reporter.fail("--tunnel-port가 이상해요: " + flags.string("tunnel-port") +
                         " (0이면 받지 않는다)");
  }
  // Unlike the tunnel port, 0 is refused here.
  const auto nodePort = wholeNumber(flags.string("port"));
  if (!nodePort || *nodePort < 1 || *nodePort > 65535)
    return reporter.fail("--port가 이상해요: " + flags.string("port"));
  // The node hands the secrets on a descriptor; the environment form is for a join started
  // by hand, as the helper's command line has always allowed.
  std::string secret;
  // Gets a value only on the descriptor path. Being optional, it can tell an invite handed over
  // empty from none handed over at all.
  std::optional<std::string> handedInvite;
  if (!flags.string("secrets-fd").empty()) {
    const auto fd = wholeNumber(flags.string("secrets-fd"));
    if (!fd || *fd < 0 || *fd > 1023)
      return reporter.fail("--secrets-fd가 이상해요: " + flags.string("secrets-fd"));
    auto secrets = readJoinSecrets(static_cast<int>(*fd));
    // Closed before the result is looked at, so a failed read does not leave it open. Standard
    // input stays open because --parent-stdin still needs it, and a closed descriptor 0 could be
    // reused by the next open.
    if (*fd != STDIN_FILENO) ::close(static_cast<int>(*fd));
    if (secrets.isError()) return reporter.fail(secrets.error());
    secret = std::move(secrets.value().secret);
    handedInvite = std::move(secrets.value().invite);
    if (secret.empty()) return reporter.fail("노드가 넘긴 메시 비밀값이 비어 있어요 (--secrets-fd)");
  } else {
    secret = environment("VARNEL_MESH_SECRET");
    if (secret.empty()) return reporter.fail("VARNEL_MESH_SECRET이 없어요. 노드가 띄울 때 넘겨요");
  }

  // Shared because the stop callback copies the pointer: a signal that arrives after this function
  // has returned still finds a live context.
  auto context = std::make_shared<RunContext>();
  // Comes before the relay and share threads start. A new thread inherits the signal mask of its
  // creator, so a mask set here holds for them too.
  platform::StopSignals::block();
  platform::StopSignals::listen([context] { context->cancel(); });
  if (flags.boolean("parent-stdin")) cancelAtEndOfStandardInput(context);

  // Holds the reporter by reference, and copies of this lambda go to the agent, the share client
  // and the mesh node. They must not be called once this function has returned.
  const auto log = [&reporter](std::string_view line) {
    reporter.errorText(localTimePrefix() + std::string(line) + "\n");
  };
  // Beside the mesh node, until this returns; a failed start only leaves browsers out.
  auto relay = JoinRelay::start({.url = flags.string("relay-url"),
                                 .serviceKey = flags.string("relay-service-key"),
                                 .certFile = flags.string("relay-cert-file"),
                                 .keyFile = flags.string("relay-key-file"),
                                 .renewURL = flags.string("relay-renew-url")},
                                {.nodeAddr = flags.string("node"), .secret = secret}, reporter, log);

  // Declared after the relay, so on return the share client is stopped and joined first, then the
  // relay agent. A null result is passed on as null shares in the options, and the node runs
  // without them.
  auto shares = JoinShares::start({.url = flags.string("relay-url"),
                                   .serviceKey = flags.string("relay-service-key"),
                                   .keyFile = flags.string("share-key-file")},
                                  log);

  // The flag wins, then the descriptor, then the environment. An invite handed over empty still
  // counts as handed, so VARNEL_INVITE is not consulted in that case.
  const std::string invite = !flags.string("invite").empty() ? flags.string("invite")
                             : handedInvite                  ? *handedInvite
                                                             : environment("VARNEL_INVITE");
  // Both ports were range-checked above, so the casts to int lose nothing. The ready and control
  // callbacks write only with --json; a join started by hand sees just the log lines.
  MeshNodeOptions options{
      .dir = flags.string("dir"),
      .hostname = flags.string("name"),
      .invite = invite,
      .controlURL = flags.string("control-url"),
      .nodeAddr = flags.string("node"),
      .nodePort = static_cast<int>(*nodePort),
      .tunnelPort = static_cast<int>(*tunnelPort),
      .localAddr = flags.string("local"),
      .secret = secret,
      .hardware = hardwareID(),
      .log = log,
      .onReady =
          [&reporter](const MeshReady& ready) {
            if (!reporter.json()) return;
            base::WireJSON record = base::WireJSON::object();
            record.set("event", base::WireJSON::string("ready"));
            record.set("local", base::WireJSON::string(ready.local));
            record.set("id", base::WireJSON::string(ready.id));
            record.set("hostname", base::WireJSON::string(ready.hostname));
            base::WireJSON ips = base::WireJSON::array();
            for (const auto& ip : ready.ips) ips.push(base::WireJSON::string(ip));
            record.set("ips", std::move(ips));
            reporter.line(jsonLine(record));
          },
      .selfHeal = flags.boolean("parent-stdin"),
      .onControl =
          [&reporter](const ControlState& state, std::string_view reason) {
            if (reporter.json()) reporter.line(jsonLine(controlEventRecord(state, reason)));
          },
      .shares = shares ? shares->client() : nullptr,
  };
  // This program is nebula's guard, so nebula ends with this join however it ends.
  std::error_code noPath;
  // With the error code overload a failed read gives an empty path instead of throwing, so the
  // guard is then an empty string.
  options.nebulaGuard = std::filesystem::read_symlink("/proc/self/exe", noPath).string();
  auto ran = runMeshNode(*context, options);
  // A restart is an error as well, so it has to be tested first; after the general check it would
  // be reported as a plain failure.
  if (ran.isError() && ran.error().restart) return reporter.restart(ran.error().text);
  if (ran.isError()) return reporter.fail(ran.error().text);
  return kExitOK;
}

}  // namespace varnel::net
