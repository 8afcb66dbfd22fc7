#pragma once
// Test support: a fixture tree for the power side (a sysfs with wired adapters, /etc with
// accounts and a login screen) and a stand-in ethtool that keeps each adapter's Wake-on
// letters in a file and logs its calls.
//
//   PowerFixture tree;
//   tree.adapter("enp3s0", "aa:bb:cc:dd:ee:01", "disabled");
//   tree.account("alice", "s3cret");
//   tree.put("etc/gdm3/daemon.conf", "[daemon]\n");

#include <crypt.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace varnel::core::testing_support {

class PowerFixture {
 public:
  PowerFixture() {
    ethtool_ = root() / "ethtool";
    std::ofstream(ethtool_) << "#!/bin/sh\n"
                               "root=\"$(dirname \"$0\")\"\n"
                               "echo \"$*\" >> \"$root/ethtool.log\"\n"
                               "if [ \"$1\" = -s ]; then\n"
                               "  [ -f \"$root/ethtool-fails\" ] && exit 75\n"
                               "  echo \"$4\" > \"$root/wol-$2\"; exit 0\n"
                               "fi\n"
                               "echo \"Settings for $1:\"\n"
                               "echo \"\tSupports Wake-on: pumbg\"\n"
                               "echo \"\tWake-on: $(cat \"$root/wol-$1\" 2>/dev/null || echo d)\"\n";
    std::filesystem::permissions(ethtool_, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  }

  const std::filesystem::path& root() const { return folder_.path(); }
  std::string ethtool() const { return ethtool_.string(); }

  void put(const std::string& relative, const std::string& text) const {
    auto file = root() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root() / relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A wired physical adapter with its device's power/wakeup.
  void adapter(const std::string& name, const std::string& mac, const std::string& wakeup,
               const std::string& state = "up") const {
    auto folder = root() / "sys/class/net" / name;
    put("sys/class/net/" + name + "/type", "1\n");
    put("sys/class/net/" + name + "/address", mac + "\n");
    put("sys/class/net/" + name + "/operstate", state + "\n");
    put("sys/devices/" + name + "/power/wakeup", wakeup + "\n");
    std::filesystem::create_directory_symlink(root() / "sys/devices" / name, folder / "device");
  }

  // An account in etc/passwd and etc/shadow (SHA-512 crypt of `password`).
  void account(const std::string& user, const std::string& password, int uid = 1000) {
    passwd_ += user + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/home/" + user +
               ":/bin/sh\n";
    auto data = std::make_unique<crypt_data>();
    std::string hash = ::crypt_r(password.c_str(), "$6$varnelsalt$", data.get());
    shadow_ += user + ":" + hash + ":19000:0:99999:7:::\n";
    put("etc/passwd", passwd_);
    put("etc/shadow", shadow_);
  }

 private:
  test_support::TempFolder folder_{"varnel-power"};
  std::filesystem::path ethtool_;
  std::string passwd_ = "root:x:0:0::/root:/bin/sh\n";
  std::string shadow_ = "root:*:19000:0:99999:7:::\n";
};

}  // namespace varnel::core::testing_support
