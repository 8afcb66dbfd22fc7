#pragma once
// Test support: a private D-Bus with python3-dbusmock's stand-in logind on it, for tests
// that must see real bus traffic (sd-bus, file-descriptor passing, systemd-inhibit) without
// touching this machine's power. Skips the test when dbus-daemon or dbusmock is missing.
//
//   PrivateLogind bus;                       // in a test or fixture
//   if (!bus.start()) GTEST_SKIP() << bus.why();
//   auto logind = Logind::atAddress(bus.address());
//   bus.calls()                              // the mock's log of method calls
//
// Ends both processes (by pid, their groups) when destroyed.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "platform/power/logind.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform::testing_support {

class PrivateLogind {
 public:
  ~PrivateLogind() {
    for (Child* child : {mock_.get(), daemon_.get()})
      if (child) (void)child->terminateGroup(std::chrono::milliseconds(2000));
  }

  // `parameters`: the mock's JSON parameters ("{\"CanSuspend\": \"na\"}").
  bool start(const std::string& parameters = "{}") {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return fail("dbus-daemon is missing");
    if (::access("/usr/lib/python3/dist-packages/dbusmock", R_OK) != 0)
      return fail("python3-dbusmock is missing");
    auto spawner = ProcessSpawner::create();
    if (spawner.isError()) return fail("no spawner");
    spawner_ = spawner.releaseValue();
    address_ = "unix:path=" + (folder_.path() / "bus").string();
    auto daemon = spawner_->launch(
        {.program = "/usr/bin/dbus-daemon",
         .arguments = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                       "--address=" + address_}});
    if (daemon.isError()) return fail("dbus-daemon did not start");
    daemon_ = std::make_unique<Child>(daemon.releaseValue());
    if (!test_support::eventually([&] { return std::filesystem::exists(folder_.path() / "bus"); }))
      return fail("dbus-daemon did not listen");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    auto mock = spawner_->launch({.program = "/usr/bin/python3",
                                  .arguments = {"-m", "dbusmock", "--template", "logind", "-l",
                                                (folder_.path() / "calls.log").string(), "-p",
                                                parameters},
                                  .environment = environment});
    if (mock.isError()) return fail("dbusmock did not start");
    mock_ = std::make_unique<Child>(mock.releaseValue());
    auto logind = Logind::atAddress(address_);
    if (!test_support::eventually([&] { return logind->can(LogindAction::Reboot).isOk(); }))
      return fail("the stand-in logind did not answer");
    return true;
  }

  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }

  // The mock's log of method calls so far ("… PowerOff False" lines).
  std::string calls() const {
    std::ifstream in(folder_.path() / "calls.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Standard output of a shell command run with this bus as the system bus.
  std::string runOnBus(const std::string& command) const {
    std::string line = "DBUS_SYSTEM_BUS_ADDRESS='" + address_ + "' " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    std::string output;
    if (!pipe) return output;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
      output.append(buffer, got);
    return output;
  }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  test_support::TempFolder folder_{"varnel-logind"};
  std::string address_;
  std::string why_;
  std::unique_ptr<ProcessSpawner> spawner_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> mock_;
};

}  // namespace varnel::platform::testing_support
