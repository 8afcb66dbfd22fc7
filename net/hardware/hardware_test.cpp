#include "net/hardware/hardware.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::net {
namespace VARNEL_UNITY_ID {

TEST(Hardware, IdIsStableAndNormalisesTheMachineId) {
  std::string id = hardwareIDFor("0123abcd", "1000");
  EXPECT_TRUE(isHardwareID(id)) << id;
  EXPECT_EQ(hardwareIDFor(" 0123ABCD \n", "1000"), id);
  EXPECT_NE(hardwareIDFor("0123abcd", "1001"), id);
  EXPECT_NE(hardwareIDFor("0123abce", "1000"), id);
  // The zero bytes keep the two parts apart: moving a character across changes the id.
  EXPECT_NE(hardwareIDFor("0123abcd1", "000"), id);
  // An unreadable user id still gives a tag; an empty machine id gives none.
  EXPECT_TRUE(isHardwareID(hardwareIDFor("0123abcd", "")));
  EXPECT_EQ(hardwareIDFor("  \n", "1000"), "");
}

TEST(Hardware, ThisMachineHasATag) {
  // Debian writes /etc/machine-id at install; a container without one has no tag.
  std::string id = hardwareID();
  EXPECT_TRUE(id.empty() || isHardwareID(id)) << id;
}

TEST(Hardware, FromAppTable) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string app;
    std::string id;
  };
  const Case cases[] = {
      {"varnel-hw-" + digits, digits},
      {"varnel-hw-" + digits.substr(0, 31), ""},
      {"varnel-hw-" + digits + "0", ""},
      {"varnel-hw-0123456789ABCDEF0123456789abcdef", ""},
      {digits, ""},
      {"varnel-hw-", ""},
      {"", ""},
      {"VARNEL-HW-" + digits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(hardwareFromApp(c.app), c.id);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
