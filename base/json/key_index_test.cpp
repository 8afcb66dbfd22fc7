#include "base/json/key_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// 50,000 keys made offline to collide under a fixed hash (the standard library's for
// string_view): their slots in the index's final table of 2^18 fall in one band of 4096, so
// linear probing over a fixed hash walks a cluster tens of thousands long at every insert.
// Made once for both tests.
const std::vector<WireJSONMember>& keysCollidingUnderAFixedHash() {
  static const std::vector<WireJSONMember> members = [] {
    std::vector<WireJSONMember> made;
    made.reserve(50000);
    for (std::uint64_t n = 0; made.size() < 50000; ++n) {
      std::string key = "k" + std::to_string(n);
      if ((std::hash<std::string_view>{}(key) & 0x3FFFF) < 4096) made.emplace_back().key = std::move(key);
    }
    return made;
  }();
  return members;
}

// The index as the parser uses it: each key is looked up, then inserted.
TEST(JSONKeyIndex, KeysMadeToCollideCostAboutOneProbeEach) {
  const std::vector<WireJSONMember>& all = keysCollidingUnderAFixedHash();
  std::vector<WireJSONMember> members;
  members.reserve(all.size());
  detail::JSONKeyIndex index;
  for (const WireJSONMember& member : all) {
    if (index.active()) {
      EXPECT_FALSE(index.contains(members, 0, member.key));
    }
    members.push_back(member);
    if (members.size() == 17) {
      index.build(members, 0);
    } else if (index.active()) {
      index.insert(members, 0, members.size() - 1);
    }
  }
  for (const WireJSONMember& member : all) ASSERT_TRUE(index.contains(members, 0, member.key));
  // A fixed hash took about 10^9 probes here; the keyed one a few per operation.
  EXPECT_LT(index.probes(), 20u * all.size());
}

// The same keys as one document: parsed whole, each kept once, the first duplicate winning.
TEST(JSONKeyIndex, TheCollidingObjectParses) {
  const std::vector<WireJSONMember>& all = keysCollidingUnderAFixedHash();
  std::string text = "{";
  for (std::size_t i = 0; i < all.size(); ++i) text += "\"" + all[i].key + "\":" + std::to_string(i) + ",";
  text += "\"" + all[0].key + "\":-1}";
  auto parsed = WireJSON::parse(text);
  ASSERT_TRUE(parsed.isOk());
  const WireJSON::Object* members = parsed.value().objectValue();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), all.size());
  EXPECT_EQ(members->front().value.integerValue(), 0);
}

}  // namespace
}  // namespace varnel::base
