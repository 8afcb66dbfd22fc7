/*
 * Builds one hello from known facts and checks it field by field against literal values. Order
 * counts in the choice lists, and the first entry of each is compared as a whole record, so a
 * changed title or command also fails.
 */
#include "node/kit/client/wire_builders.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// Reduces choices to their values, so a list's content and order can be compared in one line.
std::vector<std::string> values(const std::vector<wire::WireChoice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.value);
  return out;
}

TEST(WireBuilders, HelloOffersTheChoicesOfNewSessions) {
  const base::Uuid id = base::Uuid::random();
  wire::WireHello hello = makeHello({.nodeID = id, .name = "작업실 PC", .home = "/home/me",
                                     .roots = {"/work"}, .features = std::vector<std::string>{"presence"}});
  EXPECT_EQ(hello.nodeID, id);
  // Literals on purpose of comparison: a new version or protocol number in `NodeInfo` needs a
  // change here too.
  EXPECT_EQ((std::tuple{hello.os, hello.version, hello.protocolVersion}),
            (std::tuple{std::string("Linux"), std::string("1.30.0"), std::int64_t{1}}));
  EXPECT_EQ(values(hello.models), (std::vector<std::string>{"default", "fable", "opus", "sonnet", "haiku"}));
  EXPECT_EQ(hello.models[0], (wire::WireChoice{.value = "default", .title = "기본값",
                                               .detail = "계정의 기본 모델", .command = "/model default"}));
  // Five selectable modes: never "dontAsk"; titles only.
  EXPECT_EQ(values(hello.permissionModes),
            (std::vector<std::string>{"manual", "acceptEdits", "plan", "auto", "bypassPermissions"}));
  // Leaves out detail and command, so the comparison also fails if the builder starts filling them
  // for modes.
  EXPECT_EQ(hello.permissionModes[0], (wire::WireChoice{.value = "manual", .title = "수동 승인"}));
  EXPECT_EQ(values(hello.efforts), (std::vector<std::string>{"auto", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(hello.efforts[0], (wire::WireChoice{.value = "auto", .title = "자동 (모델 기본값)",
                                                .command = "/effort auto"}));
  // No catalogue was passed in, and the result is an empty list.
  EXPECT_EQ(hello.modelCatalog, std::vector<wire::WireModel>{});
  // The client's own flags are the caller's.
  EXPECT_EQ((std::tuple{hello.viaPeer, hello.onThisPC, hello.guest.has_value()}),
            (std::tuple{std::optional<bool>(), std::optional<bool>(), false}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
