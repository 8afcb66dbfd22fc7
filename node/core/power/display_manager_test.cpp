#include "node/core/power/display_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_folder.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(DisplayManager, EditsOnlyTheAutoLoginLines) {
  struct Case {
    DisplayManager::Kind kind;
    const char* before;
    const char* on;
    const char* off;
  } cases[] = {
      {DisplayManager::Kind::Gdm3,
       "# GDM configuration\n[daemon]\n#AutomaticLoginEnable = true\nWaylandEnable=false\n\n[security]\n",
       "# GDM configuration\n[daemon]\n#AutomaticLoginEnable = true\nWaylandEnable=false\n\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n[security]\n",
       "# GDM configuration\n[daemon]\n#AutomaticLoginEnable = true\nWaylandEnable=false\n\nAutomaticLoginEnable=false\n[security]\n"},
      {DisplayManager::Kind::LightDM, "[Seat:*]\nautologin-user=bob\ngreeter-hide-users=true\n",
       "[Seat:*]\nautologin-user=alice\ngreeter-hide-users=true\n",
       "[Seat:*]\ngreeter-hide-users=true\n"},
      // The older section name lightdm still reads: the setting moves to the current one.
      {DisplayManager::Kind::LightDM, "[SeatDefaults]\nautologin-user=bob\ngreeter-hide-users=true\n",
       "[SeatDefaults]\ngreeter-hide-users=true\n\n[Seat:*]\nautologin-user=alice\n",
       "[SeatDefaults]\ngreeter-hide-users=true\n\n[Seat:*]\n"},
      {DisplayManager::Kind::LightDM,
       "[SeatDefaults]\nautologin-user=bob\n[Seat:*]\nautologin-user=bob\n",
       "[SeatDefaults]\n[Seat:*]\nautologin-user=alice\n", "[SeatDefaults]\n[Seat:*]\n"},
      {DisplayManager::Kind::Sddm, "[Theme]\nCurrent=breeze\n",
       "[Theme]\nCurrent=breeze\n\n[Autologin]\nUser=alice\n",
       "[Theme]\nCurrent=breeze\n\n[Autologin]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::string on = DisplayManager::withAutoLogin(c.kind, c.before, "alice");
    EXPECT_EQ(on, c.on);
    std::string off = DisplayManager::withAutoLogin(c.kind, on, std::nullopt);
    EXPECT_EQ(off, c.off);
    // Turned off from the first text too: no section the login screen reads keeps a user.
    std::string offFromBefore = DisplayManager::withAutoLogin(c.kind, c.before, std::nullopt);
    for (const char* section : {"Seat:*", "SeatDefaults", "daemon", "Autologin"}) {
      for (const char* key : {"autologin-user", "AutomaticLogin", "User"}) {
        auto left = DisplayManager::value(offFromBefore, section, key);
        EXPECT_TRUE(!left || left->empty()) << section << " " << key << " in " << offFromBefore;
      }
    }
    // Writing the same again changes nothing.
    EXPECT_EQ(DisplayManager::withAutoLogin(c.kind, on, "alice"), on);
  }
}

TEST(DisplayManager, FindsTheOneInUseAndWhoItSignsIn) {
  test_support::TempFolder root;
  EXPECT_FALSE(DisplayManager::find(root.path()));
  put(root.path() / "etc/gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable=True\nAutomaticLogin=alice\n");
  put(root.path() / "etc/lightdm/lightdm.conf", "[Seat:*]\nautologin-user=bob\n");
  auto found = DisplayManager::find(root.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "gdm3");  // the first whose folder exists
  EXPECT_EQ(found->autoLoginUser(root.path()), "alice");

  put(root.path() / "etc/X11/default-display-manager", "/usr/sbin/lightdm\n");
  found = DisplayManager::find(root.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "lightdm");
  EXPECT_EQ(found->autoLoginUser(root.path()), "bob");

  put(root.path() / "etc/gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable=false\nAutomaticLogin=alice\n");
  EXPECT_EQ(DisplayManager{DisplayManager::Kind::Gdm3}.autoLoginUser(root.path()), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
