#include "net/cmd/join_relay.h"

#include <sys/stat.h>

#include <cerrno>

#include "net/relay/cert.h"
#include "net/relay/key_file.h"
#include "net/relay/relay_agent.h"

namespace varnel::net {

namespace {

struct RelayAddress {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// ws://host[:port]/path. The agent's WebSocket is plain TCP to a dotted IPv4 address; TLS
// (wss) belongs to a front end on the relay's side.
std::optional<RelayAddress> parseRelayAddress(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  RelayAddress address;
  address.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned long port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  address.host = std::string(authority);
  return address;
}

}  // namespace

void JoinRelay::report(const Reporter& reporter, const Log& log, std::string_view state, std::string_view message) {
  if (reporter.json()) {
    base::WireJSON record = base::WireJSON::object();
    record.set("event", base::WireJSON::string("relay"));
    record.set("relay", base::WireJSON::string(std::string(state)));
    if (!message.empty()) record.set("message", base::WireJSON::string(std::string(message)));
    reporter.line(jsonLine(record));
    return;
  }
  if (!log) return;
  std::string line = "홈페이지에서 쓰기: " + std::string(state);
  if (!message.empty()) line += " (" + std::string(message) + ")";
  log(line);
}

std::unique_ptr<JoinRelay> JoinRelay::start(const JoinRelayFlags& flags, const JoinRelaySetting& setting,
                                            const Reporter& reporter, Log log) {
  if (flags.certFile.empty()) return nullptr;
  struct stat info{};
  if (::stat(flags.certFile.c_str(), &info) != 0 && errno == ENOENT) return nullptr;
  const auto fail = [&](std::string_view message) {
    report(reporter, log, "failed", message);
    return nullptr;
  };
  if (flags.url.empty() || flags.serviceKey.empty())
    return fail("이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key)");
  auto serviceKey = parseServiceKey(flags.serviceKey);
  if (serviceKey.isError()) return fail(serviceKey.error().text());
  if (flags.keyFile.empty()) return fail("--relay-key-file이 필요해요");
  auto identity = loadIdentity(flags.certFile, flags.keyFile, serviceKey.value());
  if (identity.isError()) return fail(identity.error().text());
  const auto address = parseRelayAddress(flags.url);
  if (!address) return fail("중계기 주소가 이상해요 (ws://IPv4:포트/경로): " + flags.url);
  auto agent = std::make_unique<RelayAgent>(RelayAgent::Options{
      .relayHost = address->host,
      .relayPort = address->port,
      .relayPath = address->path,
      .identity = identity.releaseValue(),
      .serviceKey = serviceKey.value(),
      .nodeAddr = setting.nodeAddr,
      .secret = setting.secret,
      .log = log,
      .onState = [&reporter, log](std::string_view state, std::string_view message) {
        report(reporter, log, state, message);
      },
      .renewURL = flags.renewURL,
      .certPath = flags.certFile});
  return std::unique_ptr<JoinRelay>(new JoinRelay(std::move(agent)));
}

JoinRelay::JoinRelay(std::unique_ptr<RelayAgent> agent) : agent_(std::move(agent)) {
  loop_ = std::thread([agent = agent_.get()] { agent->run(); });
}

JoinRelay::~JoinRelay() {
  agent_->stop();
  loop_.join();
}

}  // namespace varnel::net
