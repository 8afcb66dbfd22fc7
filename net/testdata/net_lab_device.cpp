// net_lab_device: a PC of the device network for the namespace tests, driving nebula
// directly: enrolls with an invite, runs nebula with the control server's settings and
// follows the node list and blocklist by long polls until its standard input closes.
//
//   net_lab_device <invite code> <state folder> <device name> <tun device>
//
// Writes one JSON object per line: {"enrolled":…,"address":…}, {"up":true},
// {"poll":version,"blocked":n,"expired":b}, or {"error":text} (then exit 1).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "net/mesh/enroll_client.h"
#include "net/mesh/nebula_engine.h"

using namespace varnel;

namespace {

void say(const base::WireJSON& record) {
  std::string line = base::writeJson(record).value() + "\n";
  (void)::write(STDOUT_FILENO, line.data(), line.size());
}

int fail(const std::string& text) {
  base::WireJSON record = base::WireJSON::object();
  record.set("error", base::WireJSON::string(text));
  say(record);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: net_lab_device <invite> <dir> <name> <tun>");
  auto invite = net::Invite::parse(argv[1]);
  if (invite.isError()) return fail(invite.error());
  std::filesystem::path dir = argv[2];
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) return fail(spawner.error().text());
  net::NebulaCert certs(*spawner.value(), "nebula-cert");
  auto device = net::enrollDevice(invite.value(), dir, argv[3], "Linux", "", certs);
  if (device.isError()) return fail(device.error().text);
  base::WireJSON enrolled = base::WireJSON::object();
  enrolled.set("enrolled", base::WireJSON::integer(static_cast<std::int64_t>(device.value().id)));
  enrolled.set("address", base::WireJSON::string(device.value().address));
  say(enrolled);

  std::filesystem::path config = dir / "device.yml";
  auto writeConfig = [&](const std::vector<std::string>& blocklist) {
    return base::replaceFile(config, net::nebulaConfigYAML(net::deviceNebulaConfig(device.value(), blocklist, argv[4])),
                             base::FileAccess::Private);
  };
  if (writeConfig({}).isError()) return fail("설정을 쓰지 못했어요");
  auto engine = net::NebulaEngine::create(*spawner.value(),
                                          {.configPath = config, .id = std::to_string(device.value().id),
                                           .hostname = argv[3], .address = device.value().address,
                                           .log = [](std::string_view line) {
                                             std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                                           }});
  if (auto up = engine->up(std::chrono::seconds(20)); up.isError()) return fail(up.error());
  base::WireJSON upLine = base::WireJSON::object();
  upLine.set("up", base::WireJSON::boolean(true));
  say(upLine);

  std::atomic<bool> done{false};
  std::thread parent([&] {
    char buffer[64];
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    done = true;
  });
  std::int64_t version = 0;
  std::vector<std::string> blocklist;
  while (!done) {
    auto list = net::pollNodes(invite.value().controlURL, device.value(), version, 2.0);
    if (list.isError()) {
      // The server holds a poll up to 25 s; a short client wait lets the loop see its stdin.
      continue;
    }
    version = list.value().version;
    if (list.value().blocklist != blocklist) {
      blocklist = list.value().blocklist;
      if (writeConfig(blocklist).isOk()) engine->reload();
    }
    base::WireJSON poll = base::WireJSON::object();
    poll.set("poll", base::WireJSON::integer(version));
    poll.set("blocked", base::WireJSON::integer(static_cast<std::int64_t>(blocklist.size())));
    poll.set("expired", base::WireJSON::boolean(list.value().expired));
    say(poll);
  }
  engine->close();
  parent.join();
  return 0;
}
