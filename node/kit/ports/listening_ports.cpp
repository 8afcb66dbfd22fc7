/*
 * Turns the platform's raw listener list into the ports worth showing. Data flows one way: the
 * listeners are read and named, then filtered down to one entry a port, and each survivor is
 * labelled from its process name and port number. The filter and the labelling take plain values
 * and don't ask the system anything, so they can run on made-up entries. Name comparisons go
 * through one normalised form, which the name tables must match.
 */
#include "node/kit/ports/listening_ports.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "platform/process_table.h"

namespace varnel::kit {

namespace {

constexpr std::int64_t kKeptSystemPorts[] = {22};
constexpr std::string_view kOwnProcesses[] = {"varnel-node", "varnel-nodew", "varnel-net"};
// Consulted last, and only for a program whose name is known but in neither name table.
constexpr std::int64_t kDevPorts[] = {3000, 3001, 3002, 3003, 3333, 4000, 4173, 4200, 4321, 5000, 5001,
                                      5173, 5174, 5175, 5500, 6006, 7000, 8000, 8001, 8008, 8080, 8081,
                                      8088, 8443, 8787, 8888, 9000, 9229, 1313, 19000, 19006, 24678};
constexpr std::string_view kDevPrograms[] = {
    "node", "nodejs", "deno", "bun", "python", "python3", "pythonw", "uvicorn", "gunicorn", "hypercorn",
    "flask", "jupyter", "jupyter-lab", "jupyter-notebook", "ruby", "rails", "puma", "unicorn", "java",
    "javaw", "gradle", "kotlin", "go", "air", "php", "php-fpm", "php-cgi", "dotnet", "iisexpress", "vite",
    "next", "next-server", "nuxt", "astro", "remix", "webpack", "esbuild", "turbo", "parcel", "ng", "expo",
    "metro", "storybook", "hugo", "jekyll", "http-server", "live-server", "serve", "npm", "npx", "yarn",
    "pnpm", "cargo", "trunk", "mix", "beam.smp", "elixir", "erl", "rustc", "swift", "caddy",
    "docker-proxy", "com.docker.backend", "vpnkit", "rancher", "podman", "wrangler", "workerd",
    "firebase", "supabase", "ollama"};
// Entries must be lower case and without ".exe", as plainName leaves names; any other spelling
// would not match.
constexpr std::string_view kSystemPrograms[] = {
    "controlcenter", "controlce", "rapportd", "launchd", "sharingd", "airplayxpchelper", "airplayuiagent",
    "mdnsresponder", "mds", "mds_stores", "spotlight", "cupsd", "remoted", "screensharingd", "ardagent",
    "identityservicesd", "usereventagent", "windowserver", "kdc", "netbiosd", "smbd", "nmbd", "sshd",
    "systemd", "systemd-resolved", "avahi-daemon", "rpcbind", "dnsmasq", "chronyd", "rpc.statd", "svchost",
    "lsass", "system", "spoolsv", "wininit", "winlogon", "services", "csrss", "smss", "msmpeng",
    "searchindexer", "searchhost", "jhi_service", "lghub_updater", "nvcontainer", "mdm"};

template <class T, std::size_t N, class U>
bool among(const T (&table)[N], const U& value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// The name compared with the tables: lower case, without a trailing ".exe".
std::string plainName(const std::string& process) {
  // Lowercasing comes before the suffix test, so "Varnel-Net.EXE" also becomes "varnel-net".
  std::string name = base::text::lowercased(process);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<int> addressRank(const std::string& address) {
  if (address == "127.0.0.1") return 0;
  if (address == "0.0.0.0") return 1;
  if (address == "::1") return 2;
  if (address == "::") return 3;
  return std::nullopt;
}

// The name up to its first digit or ".", with "-" and "_" trimmed from both ends.
std::string baseName(const std::string& name) {
  // "python3.11" gives "python", "node18" gives "node", and "php-cgi-8" stops at "php-cgi-", which
  // the trimming turns into "php-cgi". A name that starts with a digit gives an empty string.
  std::size_t end = 0;
  while (end < name.size()) {
    const base::text::Scalar scalar = base::text::decodeScalar(name, end);
    if (scalar.value == U'.' || base::text::isNumber(scalar.value)) break;
    end += scalar.length;
  }
  std::string_view out(name.data(), end);
  while (!out.empty() && (out.front() == '-' || out.front() == '_')) out.remove_prefix(1);
  while (!out.empty() && (out.back() == '-' || out.back() == '_')) out.remove_suffix(1);
  return std::string(out);
}

}  // namespace

wire::WireListeningPort::Kind ListeningPorts::kind(const std::string& process, std::int64_t port) {
  using Kind = wire::WireListeningPort::Kind;
  const std::string name = plainName(process);
  // System names are tested before the port table, so svchost on 8080 is System and not Dev.
  if (among(kSystemPrograms, name) || name.starts_with("com.apple.")) return Kind::System;
  if (among(kDevPrograms, name)) return Kind::Dev;
  // The full name was tried first because some entries, such as "python3" and "beam.smp", would be
  // cut short here.
  if (among(kDevPrograms, baseName(name))) return Kind::Dev;
  // Without a name the port alone is not enough: an unnamed listener on 3000 is App, while firefox
  // on 3000 is Dev.
  if (name.empty()) return Kind::App;
  return among(kDevPorts, port) ? Kind::Dev : Kind::App;
}

std::vector<wire::WireListeningPort> ListeningPorts::visible(const std::vector<Entry>& entries,
                                                             const std::set<pid_t>& excluding) {
  struct Kept {
    Entry entry;
    int rank = 0;
  };
  // Keyed by port, which gives both one entry a port and the ascending order of the result.
  std::map<std::int64_t, Kept> byPort;
  for (const Entry& entry : entries) {
    if (entry.port < 1 || entry.port > 65535) continue;
    if (entry.port < 1024 && !among(kKeptSystemPorts, entry.port)) continue;
    // An entry without a process id can't be excluded this way and goes on to the later tests.
    if (entry.pid && excluding.contains(*entry.pid)) continue;
    // Matching by name also drops instances whose ids are not in `excluding`. These tests run
    // before the port is claimed, so a dropped entry can't displace a visible one.
    if (among(kOwnProcesses, plainName(entry.process))) continue;
    const auto rank = addressRank(entry.address);
    if (!rank) continue;
    auto kept = byPort.find(entry.port);
    if (kept == byPort.end()) {
      byPort.emplace(entry.port, Kept{entry, *rank});
    } else if (*rank < kept->second.rank) {
      kept->second = Kept{entry, *rank};
    }
  }
  std::vector<wire::WireListeningPort> out;
  // The process name goes out as it was read; only the comparisons inside kind() use the
  // normalised form.
  for (const auto& [port, kept] : byPort)
    out.push_back({.port = port, .process = kept.entry.process, .address = kept.entry.address,
                   .kind = kind(kept.entry.process, port)});
  return out;
}

std::vector<ListeningPorts::Entry> ListeningPorts::entries() {
  std::vector<Entry> out;
  for (const platform::Listener& listener : platform::allListeners()) {
    Entry entry{.address = listener.localAddress, .port = listener.port};
    // Of the processes sharing one socket (a server's workers) the lowest id names it.
    if (!listener.pids.empty()) {
      entry.pid = *listener.pids.begin();
      // A name that can't be read becomes empty, which kind() later labels App.
      entry.process = platform::processName(*entry.pid).value_or("");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<wire::WireListeningPort> ListeningPorts::current(const std::set<pid_t>& excluding) {
  return visible(entries(), excluding);
}

}  // namespace varnel::kit
