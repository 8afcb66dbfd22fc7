/*
 * Checks the bundle search against a table of paths, then the watch with the system reader and
 * with a state passed in by hand.
 */
#include "node/kit/access/access_watch.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(MacAccess, EnclosingApp) {
  struct Case {
    const char* path;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"/Applications/Varnel.app/Contents/MacOS/varnel-node", "/Applications/Varnel.app"},
      {"/A/B.app/Contents", "/A/B.app"},
      {"/A/B.app", std::nullopt},                        // nothing after it
      {"/A/B.app/Resources/x", std::nullopt},            // not "Contents"
      {"/A/.app/Contents/x", std::nullopt},              // the name alone is too short
      {"/A/B.app/Contents/C.app/Contents", "/A/B.app"},  // the first bundle
      {"C:\\Apps\\B.app\\Contents\\x", std::nullopt},   // backslashes: one part
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the path in a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MacAccess::enclosingApp(c.path), c.app);
  }
}

TEST(AccessWatch, OnThisSystemOneReadEndsTheWatch) {
  AccessWatch watch(MacAccess::system());
  // The system reader gives nothing, so apply returns false and the stored state stays empty.
  EXPECT_FALSE(watch.apply(watch.reader().read()));
  EXPECT_FALSE(watch.access());
  // The reader never gives a state here, so a hand-made one is needed to reach the storing branch.
  EXPECT_TRUE(watch.apply(wire::WireAccess{.fullDisk = true}));
  EXPECT_EQ(watch.access(), wire::WireAccess{.fullDisk = true});
}

}  // namespace
}  // namespace varnel::kit
