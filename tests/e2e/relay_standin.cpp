// relay_standin: the end-to-end relay test's stand-ins, one program for the Python test.
//
//   relay_standin service-key --seed=<hex>             the test service's public key text
//   relay_standin issue --seed=<hex> --typ=… --sub=… [--owner --node --name --email --os --key --exp]
//   relay_standin join <join's flags> --relay-url=… --relay-service-key=…
//
// `issue` signs with the hosted service's loopback stand-in (net/relay/testing). `join`
// stands in for `varnel-net join` when the node launches it: a real join needs the whole
// device network (a control server, nebula and a TUN device), and the relay agent it runs
// beside the mesh is JoinRelay alone. So this reads the node's secrets from --secrets-fd as
// join does, starts JoinRelay with the same flags, prints its event lines, and ends when
// the node closes its standard input.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/cmd/join_relay.h"
#include "net/cmd/join_secrets.h"
#include "net/reporter.h"
#include "net/relay/testing/test_service.h"

namespace {

using varnel::net::relay_testing::CertFields;
using varnel::net::relay_testing::TestService;

// --name=value and --name value; a flag of its own (no value) maps to "".
std::map<std::string, std::string> flagsOf(const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> flags;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    std::string_view argument = arguments[at];
    if (!argument.starts_with("--")) continue;
    argument.remove_prefix(2);
    const auto equals = argument.find('=');
    if (equals != std::string_view::npos) {
      flags[std::string(argument.substr(0, equals))] = std::string(argument.substr(equals + 1));
    } else if (at + 1 < arguments.size() && !arguments[at + 1].starts_with("--")) {
      flags[std::string(argument)] = arguments[++at];
    } else {
      flags[std::string(argument)] = "";
    }
  }
  return flags;
}

std::optional<TestService> serviceOf(const std::map<std::string, std::string>& flags) {
  const auto seed = flags.find("seed");
  if (seed == flags.end() || seed->second.size() != 64) return std::nullopt;
  varnel::net::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::string pair = seed->second.substr(2 * i, 2);
    char* end = nullptr;
    key[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
    if (end != pair.c_str() + 2) return std::nullopt;
  }
  return TestService(key);
}

int join(const std::map<std::string, std::string>& flags) {
  const auto value = [&](const char* name) {
    const auto found = flags.find(name);
    return found == flags.end() ? std::string() : found->second;
  };
  const auto out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  const auto err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  varnel::net::Reporter reporter(flags.contains("json"), out, err);
  auto secrets = varnel::net::readJoinSecrets(STDIN_FILENO);
  if (secrets.isError()) return reporter.fail(secrets.error());
  auto relay = varnel::net::JoinRelay::start({.url = value("relay-url"),
                                              .serviceKey = value("relay-service-key"),
                                              .certFile = value("relay-cert-file"),
                                              .keyFile = value("relay-key-file"),
                                              .renewURL = value("relay-renew-url")},
                                             {.nodeAddr = value("node"), .secret = secrets.value().secret},
                                             reporter, [&](std::string_view line) { err(std::string(line) + "\n"); });
  // The node closes this input when it stops or replaces its join.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  relay.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return 2;
  const auto flags = flagsOf(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  const std::string& command = arguments.front();
  if (command == "join") return join(flags);
  auto service = serviceOf(flags);
  if (!service) {
    std::cerr << "--seed=<64 hex digits> is needed\n";
    return 2;
  }
  if (command == "service-key") {
    std::cout << service->publicKeyText() << "\n";
    return 0;
  }
  if (command != "issue") return 2;
  const auto text = [&](const char* name) {
    const auto found = flags.find(name);
    return found == flags.end() ? std::string() : found->second;
  };
  CertFields fields{.typ = text("typ"),
                    .sub = text("sub"),
                    .owner = text("owner"),
                    .node = text("node"),
                    .name = text("name"),
                    .email = text("email"),
                    .os = text("os"),
                    .key = text("key")};
  if (!text("exp").empty()) fields.exp = std::stoll(text("exp"));
  std::cout << service->issue(fields) << "\n";
  return 0;
}
