#pragma once
// SupervisorTest: the fixture the network supervisor's tests share. The supervisor over a data
// folder in a temp folder, with a scripted varnel-net, the manual clock with the pool and
// reactor on it, and what the supervisor logs and publishes kept in order.
//
// The scripted varnel-net: every run of a command records its arguments (args.<command>.<run>),
// the two lines a join reads from its input (input.<command>.<run>) and its environment
// (env.<command>.<run>), counts itself in runs.<command>, then runs the first of
// step.<command>.<run>, step.<command> and step that exists; with none it exits 1.
//
//   class MyTest : public testing::SupervisorTest {
//     void make() { create(services()); }
//   };
//   stepOf("join", "echo '{\"event\":\"ready\",…}'; cat >/dev/null");  make(); start();
//
// Test support only. Thread safety: `logs` and `published` are written on the supervisor's
// executor under `mutex`; everything else belongs to the test's thread.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/blocking.h"
#include "base/testing/temp_folder.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit::testing {

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() = default;
  explicit SupervisorTest(std::string_view folderPrefix) : folder(folderPrefix) {}

  void SetUp() override {
    helper = (folder.path() / "varnel-net").string();
    std::ofstream(helper) << "#!/bin/sh\n"
                          << "d='" << folder.path().string() << "'\n"
                          << "c=$1; n=$(( $(cat \"$d/runs.$c\" 2>/dev/null || echo 0) + 1 ))\n"
                          << "printf '%s\\n' \"$@\" > \"$d/args.$c.$n\"\n"
                          << "if [ \"$c\" = join ]; then read secret; read invite; fi\n"
                          << "printf '%s\\n%s\\n' \"$secret\" \"$invite\" > \"$d/input.$c.$n\"\n"
                          << "env > \"$d/env.$c.$n\"\n"
                          << "step=\"$d/step.$c.$n\"; [ -f \"$step\" ] || step=\"$d/step.$c\"\n"
                          << "[ -f \"$step\" ] || step=\"$d/step\"\n"
                          << "echo $n > \"$d/runs.$c\"\n"
                          << "[ -f \"$step\" ] || exit 1\n"
                          << ". \"$step\"\n";
    ::chmod(helper.c_str(), 0755);
  }
  void TearDown() override {
    if (net) {
      base::blocking(net->executor(), net->stop());
      net.reset();
    }
  }

  // The script of one run of `command`, or of each of its runs without one of its own.
  void stepOf(const std::string& command, const std::string& body, std::optional<int> run = std::nullopt) {
    std::ofstream(folder.path() / ("step." + command + (run ? "." + std::to_string(*run) : std::string()))) << body
                                                                                                          << "\n";
  }
  int runsOf(const std::string& command) const {
    std::ifstream in(folder.path() / ("runs." + command));
    int n = 0;
    in >> n;
    return n;
  }
  // The lines of a file the scripted helper wrote ("args.join.1").
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(folder.path() / name);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  std::filesystem::path data() const { return folder.path() / "data"; }
  // A member PC: the `net` folder holds the control address its join saved.
  void member(const std::string& controlURL = "http://10.0.0.2:8443") {
    std::filesystem::create_directories(data() / "net");
    std::ofstream(data() / "net" / "control.json") << R"({"controlURL":")" << controlURL << R"("})";
  }

  // The services every test gives the supervisor; a fixture adds what it needs before create().
  NetSupervisor::Services services(std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}}) {
    return NetSupervisor::Services{
        .clock = clock,
        .pool = pool,
        .log = {.sink = [this](platform::LogLevel, const std::string& line) {
          std::lock_guard guard(mutex);
          logs.push_back(line);
        }},
        .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
        .mark = mark,
        .dataDirectory = data(),
        .hostname = "varnel-1f0c2b3a",
        .environment = std::move(environment),
        // An empty path: no helper found.
        .locateHelper = [this]() -> std::optional<std::string> {
          if (helper.empty()) return std::nullopt;
          return helper;
        },
        .allowsIncomingPorts = nullptr,
        .deliver = [this](const wire::WireNet& record) {
          std::lock_guard guard(mutex);
          published.push_back(record);
        },
        .account = {},
        .wakeBook = nullptr,
        .localLAN = nullptr};
  }
  void create(NetSupervisor::Services given) {
    std::filesystem::create_directories(data());
    net = NetSupervisor::create(std::move(given));
  }
  void start() { base::blocking(net->executor(), net->start(7780)); }
  NetSupervisor::Outcome perform(wire::NetCommand::Value command) {
    return base::blocking(net->executor(), net->perform(wire::NetCommand{std::move(command)}));
  }
  static std::optional<std::string> failureOf(const NetSupervisor::Outcome& outcome) {
    if (const auto* failure = std::get_if<NetSupervisor::Failure>(&outcome)) return failure->message;
    return std::nullopt;
  }
  // Moves the shared clock on; the executors and the reactor wake for what fell due.
  void advance(base::Clock::Duration by) {
    clock.advance(by);
    reactor->wake();
  }
  // Waits until the supervisor's executor has run what was posted before.
  void settle() { base::blocking(net->executor(), [] {}); }

  test_support::TempFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  MeshMark mark{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  std::string helper;
  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<wire::WireNet> published;
  std::shared_ptr<NetSupervisor> net;
};

}  // namespace varnel::kit::testing
