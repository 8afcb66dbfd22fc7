/*
 * Checks that a PowerInfo survives a trip through JSON text unchanged and that an object without
 * its list is refused.
 */
#include "node/wire/net/power_info.h"

#include <gtest/gtest.h>

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(PowerInfo, RoundTripsAndNeedsItsList) {
  PowerInfo info{.lan = {{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.5", .prefix = 24,
                          .wired = true}}};
  auto text = base::encodeJson(info, {}, {});
  ASSERT_TRUE(text.isOk());
  // The expected keys stand in alphabetical order, not in the order of the interface's field
  // table, which starts with "mac".
  EXPECT_EQ(text.value(),
            R"({"lan":[{"ip":"192.168.1.5","mac":"aa:bb:cc:dd:ee:01","prefix":24,"wired":true}]})");
  auto back = base::decodeJson<PowerInfo>(text.value(), {});
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value(), info);
  EXPECT_TRUE(base::decodeJson<PowerInfo>("{}", {}).isError());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::wire
