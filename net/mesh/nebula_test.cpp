#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "net/mesh/fake_mesh_engine.h"
#include "net/mesh/nebula_cert.h"
#include "net/mesh/nebula_config.h"
#include "net/mesh/nebula_engine.h"
#include "net/mesh/relay_repair.h"
#include "platform/foreign_processes.h"
#include "platform/process/child_launch.h"
#include "platform/process/testing/running_child.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// Inside YAML single quotes only the quote itself needs escaping, by doubling it, so "it's"
// becomes 'it''s' while ": " and " #" stay plain text. A newline is dropped, so "line\nbreak:
// true" stays one value and cannot begin a key of its own.
TEST(NebulaConfig, YamlQuoteTable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {{"", "''"},
                        {"plain", "'plain'"},
                        {"it's", "'it''s'"},
                        {"a: b # c", "'a: b # c'"},
                        {"line\nbreak: true", "'linebreak: true'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yamlQuote(c.text), c.quoted);
  }
}

// getenv gives null when PATH is unset, and a string must not be built from null, so that case
// searches an empty path instead.
bool haveNebula() { return platform::findExecutable("nebula", ::getenv("PATH") ? ::getenv("PATH") : "").has_value(); }

// Holds paths, not contents: the files lie in the folder given to makePki, which has to outlive
// every use of them.
struct Pki {
  fs::path dir;
  fs::path caCert, caKey, cert, key, pub;
};

// The order matters: signing reads both CA files and the host's public key, so makeCA and keygen
// come first. The checks are EXPECT because gtest's ASSERT macros return without a value and
// cannot stand in a function that returns one. After a failed step the caller therefore still gets
// a Pki, whose paths may name files that do not exist.
Pki makePki(NebulaCert& certs, const fs::path& dir, const std::string& name, const std::string& cidr) {
  Pki pki{dir, dir / "ca.crt", dir / "ca.key", dir / "host.crt", dir / "host.key", dir / "host.pub"};
  EXPECT_TRUE(certs.makeCA(pki.caCert, pki.caKey, "Varnel").isOk());
  EXPECT_TRUE(certs.keygen(pki.key, pki.pub).isOk());
  // The host's private key is not passed: signing needs just the public half.
  auto signedCert = certs.sign({.caCert = pki.caCert, .caKey = pki.caKey, .name = name, .cidr = cidr,
                                .groups = {"user-varnel"}, .publicKey = pki.pub, .outCert = pki.cert});
  EXPECT_TRUE(signedCert.isOk()) << (signedCert.isError() ? signedCert.error() : "");
  return pki;
}

TEST(NebulaCert, MakesOwnerOnlyKeysAndSignsAPublicKey) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed (scripts/install-deps.sh installs it)";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  NebulaCert certs(*spawner.value(), "nebula-cert");
  test_support::TempFolder folder("varnel-net");
  Pki pki = makePki(certs, folder.path(), "7", "100.64.0.7/10");
  // st_mode also carries the file type, so the mask keeps the nine permission bits before they are
  // compared with 0600.
  for (const fs::path& key : {pki.caKey, pki.key}) {
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
  }
  auto print = certs.fingerprint(pki.cert);
  ASSERT_TRUE(print.isOk()) << print.error().text;
  EXPECT_EQ(print.value().size(), 64u);
  // Our own reading of the PEM text gives nebula's fingerprint.
  std::ifstream certText(pki.cert);
  EXPECT_EQ(NebulaCert::fingerprintOf(std::string((std::istreambuf_iterator<char>(certText)),
                                                   std::istreambuf_iterator<char>())),
            print.value());
  // Text without a certificate gives an empty string, not an error, so callers have to test for
  // it.
  EXPECT_EQ(NebulaCert::fingerprintOf("no certificate"), "");
  // A second authority over the same files is refused rather than replacing the first.
  EXPECT_TRUE(certs.makeCA(pki.caCert, pki.caKey, "Varnel").isError());
  // A bad address is nebula-cert's complaint, carried back.
  auto bad = certs.sign({.caCert = pki.caCert, .caKey = pki.caKey, .name = "8", .cidr = "nope",
                         .publicKey = pki.pub, .outCert = folder.path() / "bad.crt"});
  ASSERT_TRUE(bad.isError());
  // The error has to name the subcommand, which shows that the failure came from running the tool
  // and that its complaint was not swallowed.
  EXPECT_NE(bad.error().find("nebula-cert sign"), std::string::npos) << bad.error();
}

// A UDP port free a moment ago (nebula's lighthouse needs a fixed one).
std::uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero from the initialisation, which asks the kernel to choose a free port at
  // bind; getsockname then writes the chosen one back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out for getsockname: it must hold the buffer's size before the call.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The kernel reports the port in network byte order, the configuration wants a plain number.
  return ntohs(address.sin_port);
}

// Each call picks a fresh port, so two configurations do not share one by design. The blocklist
// entry contains a quote so that the escaping also meets nebula's own YAML parser, and with the
// tun disabled nebula needs no right to create a network interface.
NebulaConfig lighthouseConfig(const Pki& pki) {
  return {.caPath = pki.caCert.string(), .certPath = pki.cert.string(), .keyPath = pki.key.string(),
          .blocklist = {"ab'cd"}, .amLighthouse = true, .listenHost = "127.0.0.1", .listenPort = freeUdpPort(),
          .amRelay = true, .tunDisabled = true};
}

// Runs nebula with -test, which loads the configuration and exits without joining a network, once
// for a lighthouse and once for an ordinary node.
TEST(NebulaConfig, NebulaAcceptsWhatWeWrite) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  NebulaCert certs(*spawner.value(), "nebula-cert");
  test_support::TempFolder folder("varnel-net");
  Pki pki = makePki(certs, folder.path(), "1", "100.64.0.1/10");
  struct Case {
    std::string name;
    NebulaConfig config;
  };
  // The node starts as a copy of the lighthouse's settings, so it keeps the certificate paths, the
  // listen address and the disabled tun; the lines below change its role.
  NebulaConfig node = lighthouseConfig(pki);
  node.amLighthouse = false;
  node.amRelay = false;
  node.lighthouses = {"100.64.0.1"};
  node.relays = {"100.64.0.1"};
  node.staticHosts = {{"100.64.0.1", {"198.51.100.1:4242"}}};
  node.inboundGroup = "user-varnel";
  for (const Case& c : {Case{"lighthouse", lighthouseConfig(pki)}, Case{"node", node}}) {
    SCOPED_TRACE(c.name);
    fs::path file = folder.path() / (c.name + ".yml");
    ASSERT_TRUE(base::replaceFile(file, nebulaConfigYAML(c.config), base::FileAccess::Private).isOk());
    // Errors go into the same pipe as normal output, so a rejected configuration shows nebula's
    // reason in the failure message below.
    auto child = spawner.value()->launch({.program = "nebula", .arguments = {"-test", "-config", file.string()},
                                          .output = platform::StreamMode::Pipe, .errorToOutput = true});
    ASSERT_TRUE(child.isOk());
    auto done = platform::ChildLaunch::finish(child.value(), {.reading = child.value().takeOutput(),
                                                              .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(done.isOk());
    EXPECT_EQ(done.value().status(), 0) << done.value().output << nebulaConfigYAML(c.config);
  }
}

TEST(NebulaEngine, ComesUpRestartsWhenNebulaDiesAndCloses) {
  if (!haveNebula()) GTEST_SKIP() << "nebula is not installed";
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  NebulaCert certs(*spawner.value(), "nebula-cert");
  test_support::TempFolder folder("varnel-net");
  Pki pki = makePki(certs, folder.path(), "1", "100.64.0.1/10");
  fs::path config = folder.path() / "config.yml";
  ASSERT_TRUE(base::replaceFile(config, nebulaConfigYAML(lighthouseConfig(pki)), base::FileAccess::Private).isOk());
  std::mutex logMutex;
  std::string log;
  auto engine = NebulaEngine::create(*spawner.value(),
                                     {.configPath = config, .id = "1", .hostname = "control",
                                      .credentials = {pki.cert, pki.key},
                                      .log = [&](std::string_view line) {
                                        std::lock_guard lock(logMutex);
                                        log += std::string(line) + "\n";
                                      }});
  auto up = engine->up(std::chrono::seconds(20));
  ASSERT_TRUE(up.isOk()) << up.error() << log;
  EXPECT_TRUE(engine->status().running);
  EXPECT_EQ(engine->starts(), 1);

  engine->reload();  // nebula re-reads its file and keeps running
  // Killing nebula from outside: the supervisor starts it again and it comes back up.
  auto pid = engine->childPid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Both conditions are needed: running may still read true from before the kill was noticed, and
  // the start count may rise before the new nebula is up.
  EXPECT_TRUE(test_support::eventually([&] { return engine->starts() == 2 && engine->status().running; },
                                       std::chrono::seconds(20)))
      << log;
  // logout goes further than stopping: the two files handed over as credentials must be gone from
  // disk afterwards.
  ASSERT_TRUE(engine->logout().isOk());
  EXPECT_FALSE(engine->status().running);
  EXPECT_FALSE(fs::exists(pki.key));
  EXPECT_FALSE(fs::exists(pki.cert));
}

// A join that was killed left its nebula running, named by the record beside the
// configuration: the next start ends it first, and leaves alone a process that holds the
// recorded pid but started at another time. The record names the nebula running now, and
// a clean close leaves none.
TEST(NebulaEngine, AStartEndsTheNebulaAKilledJoinLeftAndOnlyThat) {
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  test_support::TempFolder folder("varnel-net");
  const fs::path program = folder.path() / "nebula";
  // exec puts sleep in the shell's place under the same pid, so ending that pid leaves no child
  // behind. Private access gives no execute bit, hence the chmod to 0700 that follows.
  ASSERT_TRUE(base::replaceFile(program, "#!/bin/sh\necho 'Nebula interface is active'\nexec sleep 1000\n",
                                base::FileAccess::Private).isOk());
  ::chmod(program.c_str(), 0700);
  const fs::path config = folder.path() / "config.yml";
  const platform::ForeignProcesses procs;
  struct Case {
    const char* name;
    std::uint64_t ticksOff;  // added to the left process's start ticks in the record
    bool ended;
  };
  // The record holds the pid and the start ticks, and both must match. If the process started at
  // tick 5000, a record saying 5000 names it and it is ended; a record saying 5001 describes an
  // earlier holder of the pid, so the process is spared.
  for (const Case& c : {Case{"the nebula it left", 0, true}, Case{"a reused pid", 1, false}}) {
    SCOPED_TRACE(c.name);
    auto left = spawner.value()->launch({.program = "sleep", .arguments = {"1000"}});
    ASSERT_TRUE(left.isOk());
    const pid_t pid = left.value().pid();
    auto facts = procs.facts(pid);
    ASSERT_TRUE(facts.has_value());
    // Has to be on disk before up(), since the start reads it to find what an earlier run left.
    ASSERT_TRUE(base::replaceFile(NebulaEngine::recordPath(config),
                                  std::to_string(pid) + " " + std::to_string(facts->startTicks + c.ticksOff) + "\n",
                                  base::FileAccess::Private).isOk());
    auto engine = NebulaEngine::create(*spawner.value(), {.program = program.string(), .configPath = config});
    auto up = engine->up(std::chrono::seconds(20));
    ASSERT_TRUE(up.isOk()) << up.error();
    if (c.ended) {
      // Polled, because a process sent a signal may take a moment to disappear.
      EXPECT_TRUE(test_support::eventually([&] { return !procs.isAlive(pid); }));
    } else {
      EXPECT_TRUE(procs.isAlive(pid));
    }
    auto running = engine->childPid();
    ASSERT_TRUE(running.has_value());
    std::ifstream record(NebulaEngine::recordPath(config));
    // Reads the first field alone, the pid; the start ticks after it are not checked here.
    long long recorded = 0;
    record >> recorded;
    EXPECT_EQ(recorded, *running);
    engine->close();
    EXPECT_FALSE(fs::exists(NebulaEngine::recordPath(config)));
    // In the reused pid case the process is still running at this point, so the test ends it
    // itself, then reaps it.
    left.value().signalGroup(SIGKILL);
    (void)left.value().wait();
  }
}

// The process the guard test kills: it starts the engine with the guard the way `join`
// does, says so by the stand-in's pid file, and waits to be killed.
constexpr const char* kKilledJoinConfig = "VARNEL_TEST_KILLED_JOIN_CONFIG";
// These two environment variables carry the paths from the test to its second copy; the presence
// of the first one is also what tells a process that it is that copy.
constexpr const char* kKilledJoinNebula = "VARNEL_TEST_KILLED_JOIN_NEBULA";

// Never returns, so the engine is never destroyed and cannot close nebula in an orderly way: what
// happens after the kill is up to the guard. The exit codes 3 and 4 tell a spawner failure from an
// engine that did not come up, and _Exit leaves without running gtest's teardown.
[[noreturn]] void runAsTheJoinThatIsKilled(const char* config, const char* nebula) {
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) std::_Exit(3);
  auto engine = NebulaEngine::create(*spawner.value(),
                                     {.program = nebula, .guard = VARNEL_NET_PROGRAM, .configPath = config});
  if (engine->up(std::chrono::seconds(20)).isError()) std::_Exit(4);
  // pause returns after a handled signal, so it sits in a loop.
  for (;;) ::pause();
}

TEST(NebulaEngine, NebulaEndsWithTheJoinThatStartedItWhenThatJoinIsKilled) {
  // Must stay the first statement: the second copy enters this same test through the filter and
  // has to branch off before it makes a folder or launches yet another copy.
  if (const char* config = std::getenv(kKilledJoinConfig)) runAsTheJoinThatIsKilled(config, std::getenv(kKilledJoinNebula));
  test_support::TempFolder folder("varnel-net");
  const fs::path pidFile = folder.path() / "nebula.started";
  // nebula's file capability clears the parent-death signal at its exec; a stand-in run by
  // root gains no capability that way (root's are already all), so it clears its own.
  const fs::path program = folder.path() / "nebula";
  ASSERT_TRUE(base::replaceFile(program,
                                "#!/usr/bin/python3\n"
                                "import ctypes, os, sys, time\n"
                                "ctypes.CDLL(None).prctl(1, 0)\n"
                                "open('" + pidFile.string() + ".tmp', 'w').write(str(os.getpid()))\n"
                                "os.rename('" + pidFile.string() + ".tmp', '" + pidFile.string() + "')\n"
                                "print('Nebula interface is active', flush=True)\n"
                                "time.sleep(1000)\n",
                                base::FileAccess::Private).isOk());
  ::chmod(program.c_str(), 0700);
  const fs::path config = folder.path() / "config.yml";
  // The link gives this binary's full path whatever the working directory or the name it was
  // started by.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ::setenv(kKilledJoinConfig, config.c_str(), 1);
  ::setenv(kKilledJoinNebula, program.c_str(), 1);
  // The child inherits the variables set just above. They are unset right after the launch, or a
  // repeat of this test in the present process would take the child's branch and never return.
  platform::process_testing::RunningChild join(
      {self.string(), "--gtest_filter=NebulaEngine.NebulaEndsWithTheJoinThatStartedItWhenThatJoinIsKilled"});
  ::unsetenv(kKilledJoinConfig);
  ::unsetenv(kKilledJoinNebula);
  ASSERT_GT(join.pid(), 0) << join.failure();
  const platform::ForeignProcesses procs;
  pid_t nebula = 0;
  std::optional<platform::ProcessFacts> facts;
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream in(pidFile);
    if (!(in >> nebula)) return false;
    facts = procs.facts(nebula);
    return facts.has_value();
  }));
  ASSERT_TRUE(procs.isAlive(nebula));
  // Expecting SIGKILL as the cause proves that the copy was still waiting; one that had failed
  // earlier would show exit code 3 or 4 instead.
  EXPECT_EQ(join.kill(SIGKILL)->signal, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return !procs.isAlive(nebula); }));
  if (procs.isAlive(nebula)) procs.send(platform::EndStep::kill, nebula, facts->startTicks);
}

// join sees the guard as it would see nebula: nebula's exit, its signals passed on.
TEST(NebulaEngine, TheGuardEndsAsItsNebulaEndsAndPassesOnWhatJoinSends) {
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  struct Case {
    const char* name;
    const char* nebula;  // a shell script standing in for nebula
    int send;            // sent to the guard after the stand-in says "ready"; 0: nothing
    const char* answer;  // the stand-in's next line then, or nullptr
    bool closeInput;     // then join's end of the guard's input closes
    platform::ExitStatus ended;
  };
  // A shell runs a trap once its foreground command has finished, so the short sleeps keep the
  // answer to a signal within about 0.1 s. "ready" is printed after both traps are set, so a
  // signal sent on reading it cannot arrive too early.
  const char* trapping = "trap 'echo hup' HUP; trap 'exit 5' TERM; echo ready; while :; do sleep 0.1; done";
  // The signal case wants the guard itself to end by SIGKILL, not with an exit code that stands
  // for it. In the last case the test sends no SIGTERM, yet code 5 comes only from the TERM trap:
  // the guard has to send that signal once its input closes.
  for (const Case& c : {Case{"an exit code", "echo ready; exit 7", 0, nullptr, false, {.code = 7}},
                        Case{"a signal", "echo ready; kill -9 $$", 0, nullptr, false, {.signal = SIGKILL}},
                        Case{"join's SIGTERM", trapping, SIGTERM, nullptr, false, {.code = 5}},
                        Case{"join's SIGHUP, then join gone", trapping, SIGHUP, "hup", true, {.code = 5}}}) {
    SCOPED_TRACE(c.name);
    auto guard = spawner.value()->launch({.program = VARNEL_NET_PROGRAM,
                                          .arguments = {"nebula-guard", "/bin/sh", "-c", c.nebula},
                                          .input = platform::StreamMode::Pipe,
                                          .output = platform::StreamMode::Pipe});
    ASSERT_TRUE(guard.isOk());
    // Kept open while the guard should run, since the guard takes the closing of its input to mean
    // that join is gone.
    base::UniqueFd input = guard.value().takeInput();
    base::UniqueFd output = guard.value().takeOutput();
    EXPECT_EQ(test_support::readLineFrom(output.get()), "ready");
    if (c.send != 0) guard.value().signalGroup(c.send);
    if (c.answer != nullptr) {
      EXPECT_EQ(test_support::readLineFrom(output.get()), c.answer);
    }
    if (c.closeInput) input.reset();
    auto ended = guard.value().waitFor(std::chrono::seconds(20));
    if (!ended.isOk() || !ended.value()) (void)guard.value().terminateGroup(std::chrono::seconds(1));
    ASSERT_TRUE(ended.isOk() && ended.value().has_value());
    EXPECT_EQ(*ended.value(), c.ended);
  }
}

TEST(NebulaEngine, NebulasEnvironmentLeavesOutTheSecretsJoinWasHanded) {
  // Laid out like environ, ending in a null pointer. VARNEL_NODE_DIR must survive, so variables
  // cannot be dropped by the VARNEL_ prefix alone, and those kept stay in their order.
  const char* parent[] = {"PATH=/usr/bin:/bin",     "VARNEL_MESH_SECRET=abc", "HOME=/home/u",
                          "VARNEL_INVITE=varnel1.x", "VARNEL_TOKEN=t",         "VARNEL_NODE_DIR=/d",
                          nullptr};
  EXPECT_EQ(NebulaEngine::childEnvironment(parent),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u", "VARNEL_NODE_DIR=/d"}));
}

TEST(FakeMeshEngine, AnswersWhoisAndCarriesConnectionsOnLoopback) {
  FakeMeshEngine engine({.id = "5", .hostname = "pc", .addresses = {"100.64.0.5"}});
  // The text set here becomes the error of up(); the empty string below lifts it again.
  engine.failUpWith("안 켜져요");
  EXPECT_EQ(engine.up(std::chrono::seconds(1)).error(), "안 켜져요");
  engine.failUpWith("");
  ASSERT_TRUE(engine.up(std::chrono::seconds(1)).isOk());
  engine.setPeers({{.id = 6, .name = "laptop", .address = "100.64.0.6", .online = true}});
  ASSERT_TRUE(engine.whois("100.64.0.6").has_value());
  EXPECT_EQ(engine.whois("100.64.0.6")->name, "laptop");
  EXPECT_FALSE(engine.whois("100.64.0.7").has_value());
  // Port 0 leaves the choice to the system, so dial asks the listener for the port it got.
  auto listener = engine.listen(0);
  ASSERT_TRUE(listener.isOk());
  // One thread dials and then accepts, so the connection has to be able to wait in the listener
  // until accept picks it up.
  auto dialled = engine.dial("100.64.0.6", listener.value()->localPort());
  ASSERT_TRUE(dialled.isOk());
  auto accepted = listener.value()->accept();
  ASSERT_TRUE(accepted.isOk());
  ASSERT_TRUE(dialled.value()->write("hi").isOk());
  auto read = accepted.value()->read(16);
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read.value(), std::optional<std::string>("hi"));
  ASSERT_TRUE(engine.logout().isOk());
  EXPECT_TRUE(engine.loggedOut());
}


// One of nebula's handshake lines about `peer`, in its own layout.
std::string handshakeLine(std::string_view message, std::string_view peer) {
  return "time=\"2026-12-19T20:47:32Z\" level=info msg=\"" + std::string(message) +
         "\" durationNs=9334289028 handshake=\"map[stage:1 style:ix_psk0]\" initiatorIndex=2402658607 "
         "udpAddrs=\"[192.0.2.6:59272 10.71.2.2:59272]\" vpnIp=" + std::string(peer);
}

TEST(RelayRepair, RestartsOnlyForAListedOnlinePeerWhoseHandshakesKeepTimingOut) {
  using namespace std::chrono_literals;
  const std::string timedOut = "Handshake timed out", answered = "Handshake message received";
  struct Step {
    std::string message;
    std::string peer;
    std::chrono::seconds at;
    bool restart;
  };
  struct Case {
    std::string name;
    std::string address;  // this device's
    std::vector<Step> steps;
  };
  const std::vector<MeshPeer> peers = {{.id = 9, .address = "100.64.0.9", .online = true},
                                       {.id = 7, .address = "100.64.0.7", .online = false}};
  const std::vector<Case> cases = {
      {"the higher address restarts at the second timeout",
       "100.64.0.10",
       {{timedOut, "100.64.0.9", 0s, false}, {timedOut, "100.64.0.9", 9s, true}}},
      {"the lower address waits for a third",
       "100.64.0.8",
       {{timedOut, "100.64.0.9", 0s, false}, {timedOut, "100.64.0.9", 9s, false},
        {timedOut, "100.64.0.9", 18s, true}}},
      {"an answered handshake counts again from nothing",
       "100.64.0.10",
       {{timedOut, "100.64.0.9", 0s, false}, {answered, "100.64.0.9", 5s, false},
        {timedOut, "100.64.0.9", 9s, false}, {timedOut, "100.64.0.9", 18s, true}}},
      {"a peer listed offline or not at all never does",
       "100.64.0.10",
       {{timedOut, "100.64.0.7", 0s, false}, {timedOut, "100.64.0.7", 9s, false},
        {timedOut, "100.64.0.7", 18s, false}, {timedOut, "100.64.0.5", 27s, false},
        {timedOut, "100.64.0.5", 36s, false}}},
      {"restarts stay two minutes apart",
       "100.64.0.10",
       {{timedOut, "100.64.0.9", 0s, false}, {timedOut, "100.64.0.9", 9s, true},
        {timedOut, "100.64.0.9", 60s, false}, {timedOut, "100.64.0.9", 69s, false},
        {timedOut, "100.64.0.9", 130s, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no counts or restart times carry over.
    RelayRepair repair({.address = c.address});
    // Times are passed in, so minutes of spacing are tested without waiting; each step's offset
    // counts from this fixed point.
    const base::Clock::SteadyTime start{};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.message + " " + step.peer + " at " + std::to_string(step.at.count()));
      EXPECT_EQ(repair.line(handshakeLine(step.message, step.peer), peers, start + step.at), step.restart);
      if (step.restart) {
        EXPECT_EQ(repair.stuckPeer(), step.peer);
      }
    }
  }
  // Other lines, and keys that only end in the name, are not handshakes about a peer.
  RelayRepair repair({.address = "100.64.0.10"});
  // Three rounds are enough to trigger a restart at either address rank, so a line wrongly counted
  // as a timeout would show up here.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(repair.line("level=info msg=\"Handshake message sent\" vpnIp=100.64.0.9", peers, {}));
    EXPECT_FALSE(repair.line("level=info msg=\"Handshake timed out\" myvpnIp=100.64.0.9", peers, {}));
    EXPECT_FALSE(repair.line("기기 네트워크에 붙었어요: pc-b [100.64.0.9]", peers, {}));
  }
  EXPECT_EQ(RelayRepair::field("a=1 msg=\"two words\" vpnIp=100.64.0.9", "msg"), "two words");
  EXPECT_EQ(RelayRepair::field("a=1 msg=\"two words\" vpnIp=100.64.0.9", "vpnIp"), "100.64.0.9");
  // A missing closing quote gives no value at all, not the rest of the line.
  EXPECT_EQ(RelayRepair::field("msg=\"unterminated", "msg"), std::nullopt);
}

// A nebula stand-in that comes up, waits for the file "go" beside it, then says its
// handshakes to 100.64.0.9 timed out twice and stays.
TEST(NebulaEngine, StartsNebulaAnewWhenAnOnlinePeerStaysUnreachable) {
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  test_support::TempFolder folder("varnel-net");
  const fs::path program = folder.path() / "nebula";
  const fs::path go = folder.path() / "go";
  {
    // The block closes the stream before the script is run: that flushes the text, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream out(program);
    // Waiting for the go file keeps the timeouts back until the peers are set, as those of an
    // unlisted peer do not count. The file remains, so the second run reports its timeouts at once
    // and puts the spacing to the test. The last echo uses double quotes so that the shell fills
    // in its own pid.
    out << "#!/bin/sh\n"
           "echo 'level=info msg=\"Nebula interface is active\" build=1.6.1'\n"
           "while [ ! -e '" << go.string() << "' ]; do sleep 0.02; done\n"
           "echo '" << handshakeLine("Handshake timed out", "100.64.0.9") << "'\n"
           "echo '" << handshakeLine("Handshake timed out", "100.64.0.9") << "'\n"
           "echo \"level=info msg=said pid=$$\"\n"
           "exec sleep 600\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  std::mutex logMutex;
  std::string log;
  // Counts occurrences, holding the lock for the whole scan because the engine's log callback
  // appends to the same string.
  const auto logged = [&](const std::string& what) {
    std::lock_guard lock(logMutex);
    std::size_t count = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
  };
  auto engine = NebulaEngine::create(*spawner.value(),
                                     {.program = program.string(), .configPath = folder.path() / "config.yml",
                                      .id = "10", .hostname = "pc", .address = "100.64.0.10",
                                      .log = [&](std::string_view line) {
                                        std::lock_guard lock(logMutex);
                                        log += std::string(line) + "\n";
                                      }});
  ASSERT_TRUE(engine->up(std::chrono::seconds(20)).isOk()) << log;
  engine->setPeers({{.id = 9, .address = "100.64.0.9", .online = true}});
  { std::ofstream touch(go); }
  // Started anew at once (no failure back-off), and only once within the spacing although
  // the new one says the same (the first may be ended before it says its last line).
  ASSERT_TRUE(test_support::eventually([&] { return engine->starts() == 2 && engine->status().running; },
                                       std::chrono::seconds(20)))
      << log;
  const std::optional<int> second = engine->childPid();
  ASSERT_TRUE(second.has_value());
  // The second run prints this line after its two timeouts, so once it is logged those have been
  // read as well, and the start count below proves that they caused no further restart.
  EXPECT_TRUE(test_support::eventually(
      [&] { return logged("msg=said pid=" + std::to_string(*second)) == 1; }, std::chrono::seconds(20)))
      << log;
  EXPECT_EQ(engine->starts(), 2) << log;
  EXPECT_EQ(logged("100.64.0.9에 터널이 이어지지 않아 nebula를 다시 켜요"), 1u) << log;
  // A restart for an unreachable peer must not be logged as nebula having ended by itself.
  EXPECT_EQ(logged("nebula가 끝났어요"), 0u) << log;
  engine->close();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
