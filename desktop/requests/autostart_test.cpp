#include "desktop/requests/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_folder.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class Autostart : public ::testing::Test {
 protected:
  test_support::TempFolder folder{"varnel-desktop"};
  std::filesystem::path program = folder.path() / "bin" / "varnel desktop";
  std::filesystem::path entry = folder.path() / "config" / "autostart" / "varnel-desktop.desktop";
  std::filesystem::path data = folder.path() / "data";
  void SetUp() override { writeText(program, "#!/bin/sh\n"); }
  AutostartState state() { return autostartStateOf(readAutostartEntry(entry, program)); }
};

TEST_F(Autostart, StateFromTheEntry) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no entry
    std::string json;
  };
  const std::string own = autostartEntryText(program);
  const Case cases[] = {
      {"no entry", std::nullopt, R"({"enabled":false,"changeable":true,"kind":"run"})"},
      {"the app's own", own, R"({"enabled":true,"changeable":true,"kind":"run"})"},
      {"Hidden=true", own + "Hidden=true\n",
       R"({"enabled":false,"changeable":true,"blockedBy":"user","kind":"run"})"},
      {"GNOME's switch off",
       "[Desktop Entry]\nExec=\"" + program.string() +
           "\" --background\n"
           "X-GNOME-Autostart-enabled=false\n",
       R"({"enabled":false,"changeable":true,"blockedBy":"user","kind":"run"})"},
      {"another program", "[Desktop Entry]\nExec=/opt/other/varnel-desktop --background\n",
       R"({"enabled":false,"changeable":true,"kind":"run"})"},
      {"another program, disabled",
       "[Desktop Entry]\nExec=/opt/other/varnel-desktop\nHidden=true\n",
       R"({"enabled":false,"changeable":true,"kind":"run"})"},
      {"keys of another group do not count", own + "[Desktop Action x]\nHidden=true\n",
       R"({"enabled":true,"changeable":true,"kind":"run"})"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(entry);
    if (c.text) writeText(entry, *c.text);
    EXPECT_EQ(autostartStateJson(state()), c.json) << c.what;
  }
  EXPECT_EQ(autostartPushScript(AutostartState{}),
            "window.varnelNative = Object.assign(window.varnelNative || {}, { autostartState: "
            R"({"enabled":false,"changeable":true,"kind":"run"})"
            " }); window.dispatchEvent(new Event('varnel-autostart'))");
}

TEST_F(Autostart, TheEntryStartsThisProgramInTheBackground) {
  const std::string text = autostartEntryText(program);
  EXPECT_NE(text.find("Exec=\"" + program.string() + "\" --background\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_EQ(autostartEntryPath({{"HOME", "/h"}}), "/h/.config/autostart/varnel-desktop.desktop");
  EXPECT_EQ(autostartEntryPath({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}),
            "/c/autostart/varnel-desktop.desktop");
  EXPECT_EQ(autostartEntryPath({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}),
            "/h/.config/autostart/varnel-desktop.desktop");
}

TEST_F(Autostart, RequestsAndTheFirstRunMarker) {
  EXPECT_EQ(autostartWishOf("on=1"), AutostartWish::On);
  EXPECT_EQ(autostartWishOf("on=0"), AutostartWish::Off);
  EXPECT_EQ(autostartWishOf("on=true&on=1"), AutostartWish::Off);
  EXPECT_EQ(autostartWishOf("x=1"), AutostartWish::None);
  EXPECT_EQ(autostartWishOf(""), AutostartWish::None);

  // A request without a wish writes nothing.
  EXPECT_EQ(applyAutostartWish(AutostartWish::None, entry, program, data), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data / "app-settings.json"));

  // Disabled by the user, then turned on from the page: the entry is the app's again.
  writeText(entry, autostartEntryText(program) + "Hidden=true\n");
  EXPECT_EQ(applyAutostartWish(AutostartWish::On, entry, program, data),
            "로그인할 때 Varnel Code 실행: 켬");
  EXPECT_TRUE(state().enabled);
  EXPECT_EQ(readText(data / "app-settings.json"), R"({"autostartDefaulted":true})");
  EXPECT_EQ(applyAutostartWish(AutostartWish::Off, entry, program, data),
            "로그인할 때 Varnel Code 실행: 끔");
  EXPECT_FALSE(std::filesystem::exists(entry));

  writeText(data / "app-settings.json", R"({"x":1,"autostartDefaulted":false})");
  markAutostartDefaulted(data);
  EXPECT_EQ(readText(data / "app-settings.json"), R"({"autostartDefaulted":true,"x":1})");
  writeText(data / "app-settings.json", "[1]");
  markAutostartDefaulted(data);
  EXPECT_EQ(readText(data / "app-settings.json"), "[1]");
}

TEST_F(Autostart, FirstRunDefaultAndRepair) {
  EXPECT_EQ(applyAutostartDefault(entry, program, data),
            "로그인할 때 Varnel Code를 켜도록 해 뒀어요 (처음 한 번, 설정에서 끌 수 있어요)");
  EXPECT_TRUE(state().enabled);
  // Started again: nothing is written, even when the user turned it off meanwhile.
  std::filesystem::remove(entry);
  EXPECT_EQ(applyAutostartDefault(entry, program, data), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // An entry of another copy is repaired; one the user disabled is left alone.
  writeText(entry, "[Desktop Entry]\nExec=/old/varnel-desktop --background\n");
  EXPECT_EQ(applyAutostartDefault(entry, program, data),
            "로그인 실행의 Varnel Code를 이 설치 폴더로 고쳤어요");
  EXPECT_TRUE(state().enabled);
  writeText(entry, "[Desktop Entry]\nExec=/old/varnel-desktop\nHidden=true\n");
  EXPECT_EQ(applyAutostartDefault(entry, program, data), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
