/*
 * Turns relay flags into up to two background loops: the agent that attaches this node to the
 * relay, and the client for shared sessions. Both start functions check the flags, parse the
 * service key, load a key file and parse the address. Only then do they build the object whose
 * constructor starts the thread. A refusal gives a null pointer and one message, through the
 * reporter or the log for the agent and through the log alone for the share client. The
 * destructors stop the loop and wait for it.
 */
#include "net/cmd/join_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>

#include "net/relay/cert.h"
#include "net/relay/key_file.h"
#include "net/relay/pass_set.h"
#include "net/relay/relay_agent.h"
#include "net/relay/share_client.h"

namespace varnel::net {

namespace {

struct RelayAddress {
  bool plain = false;
  std::string host;
  std::uint16_t port = 443;
  std::string path;
};

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// wss://host[:port]/path, the host a name, a dotted IPv4 or a bracketed IPv6 address. Plain
// ws:// only to a relay on this machine: anywhere else nothing would tell the agent the
// relay from whoever sits on the path between them.
std::optional<RelayAddress> parseRelayAddress(std::string_view url) {
  constexpr std::string_view kSecure = "wss://";
  constexpr std::string_view kPlain = "ws://";
  RelayAddress address;
  if (url.starts_with(kSecure)) {
    url.remove_prefix(kSecure.size());
  } else if (url.starts_with(kPlain)) {
    url.remove_prefix(kPlain.size());
    address.plain = true;
    address.port = 80;
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  address.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8490" gives host "::1" and port "8490", while "[::1]x" is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A colon with nothing behind it is refused, not read as the default port.
    if (port.empty()) return std::nullopt;
  }
  if (!port.empty()) {
    // Five digits reach 99999 at most, so the sum cannot overflow. 70000 gets through the loop and
    // fails the range check, which also makes the narrowing cast exact.
    if (port.size() > 5) return std::nullopt;
    unsigned long number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(number);
  }
  if (host.empty()) return std::nullopt;
  for (const char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. Refusing '@' keeps "user@host" from being taken as a host.
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '/' || c == '[' || c == ']') return std::nullopt;
  }
  if (address.plain && !isLoopbackHost(host)) return std::nullopt;
  address.host = std::string(host);
  return address;
}

}  // namespace

// Static, because a refused start has to report before any object exists. The agent calls it as
// well, from its own thread.
void JoinRelay::report(const Reporter& reporter, const Log& log, std::string_view state, std::string_view message) {
  if (reporter.json()) {
    base::WireJSON record = base::WireJSON::object();
    record.set("event", base::WireJSON::string("relay"));
    record.set("relay", base::WireJSON::string(std::string(state)));
    if (!message.empty()) record.set("message", base::WireJSON::string(std::string(message)));
    reporter.line(jsonLine(record));
    return;
  }
  // Calling an empty std::function throws, so a missing log means no line.
  if (!log) return;
  std::string line = "홈페이지에서 쓰기: " + std::string(state);
  if (!message.empty()) line += " (" + std::string(message) + ")";
  log(line);
}

std::unique_ptr<JoinRelay> JoinRelay::start(const JoinRelayFlags& flags, const JoinRelaySetting& setting,
                                            const Reporter& reporter, Log log) {
  if (flags.certFile.empty()) return nullptr;
  struct stat info{};
  // Only a file that does not exist is silent. Any other stat error, such as a denied folder, goes
  // on to the checks below, so that a certificate that is there but unusable gets reported.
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
  if (!address) return fail("중계기 주소가 이상해요 (wss://이름:포트/경로, ws://는 이 PC 안의 중계기만): " + flags.url);
  // onState keeps the reporter by reference and the log by copy, so the caller's reporter must
  // outlive the returned object.
  auto agent = std::make_unique<RelayAgent>(RelayAgent::Options{
      .plain = address->plain,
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
  // The constructor is private, out of reach of make_unique, hence the plain new.
  return std::unique_ptr<JoinRelay>(new JoinRelay(std::move(agent)));
}

JoinRelay::JoinRelay(std::unique_ptr<RelayAgent> agent) : agent_(std::move(agent)) {
  // Uses agent_ because the parameter was already moved from. The thread borrows a raw pointer;
  // the member keeps the ownership.
  loop_ = std::thread([agent = agent_.get()] { agent->run(); });
}

JoinRelay::~JoinRelay() {
  // Stopping comes first, since join waits for run to return. Without the join, destroying a
  // running std::thread would end the process, and the agent would go while its loop still used
  // it.
  agent_->stop();
  loop_.join();
}

std::unique_ptr<JoinShares> JoinShares::start(const JoinShareFlags& flags, Log log) {
  if (flags.keyFile.empty()) return nullptr;
  const auto fail = [&](std::string_view message) {
    if (log) log("공유받은 세션: " + std::string(message));
    return nullptr;
  };
  if (flags.url.empty() || flags.serviceKey.empty())
    return fail("이 빌드에는 중계기가 없어요 (--relay-url·--relay-service-key)");
  auto serviceKey = parseServiceKey(flags.serviceKey);
  if (serviceKey.isError()) return fail(serviceKey.error().text());
  // Runs after the URL and service key checks, so a build without a relay makes no key file. The
  // address is checked later, so a refused address can still leave a new key behind.
  auto key = loadOrCreateKey(flags.keyFile);
  if (key.isError()) return fail("공유 키를 읽지 못했어요: " + key.error().text());
  const std::string url = clientUrl(flags.url);
  const auto address = parseRelayAddress(url);
  if (!address) return fail("중계기 주소가 이상해요 (wss://이름:포트/경로, ws://는 이 PC 안의 중계기만): " + url);
  auto client = std::make_shared<ShareClient>(ShareClient::Options{.plain = address->plain,
                                                                   .relayHost = address->host,
                                                                   .relayPort = address->port,
                                                                   .relayPath = address->path,
                                                                   .serviceKey = serviceKey.value(),
                                                                   .key = key.releaseValue(),
                                                                   .log = log});
  return std::unique_ptr<JoinShares>(new JoinShares(std::move(client)));
}

JoinShares::JoinShares(std::shared_ptr<ShareClient> client) : client_(std::move(client)) {
  loop_ = std::thread([client = client_.get()] { client->run(); });
}

JoinShares::~JoinShares() {
  // Others may still hold the client through client(). The object then lives on, but its loop has
  // ended.
  client_->stop();
  loop_.join();
}

}  // namespace varnel::net
