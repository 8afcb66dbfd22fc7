/*
 * Pins the JSON form of the copy request and report, some of the keys they require, and when a
 * report counts as finished. The request tests start from one valid value made by start() and then
 * set or remove something, so a different outcome traces back to that change. The report tests
 * build their values in place.
 */
#include "node/wire/files/wire_copy.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using State = WireAttachPull::Item::State;

WireCopyStart start() {
  // The optionals to and includeAll stay unset, and folders repeats the one entry of paths that is
  // a folder.
  return {.copy = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c",
          .source = "nodekey:abc",
          .paths = {"D:/photos", "D:/notes.txt"},
          .folders = {"D:/photos"},
          .sourceName = "Office-PC",
          .callerMachineName = "Laptop"};
}

TEST(WireCopyStart, OptionalKeysOnlyWhenSet) {
  const WireCopyStart plain = start();
  const std::string text = MUST(encodeWire(plain));
  EXPECT_EQ(text, R"({"callerMachineName":"Laptop","copy":"3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c",)"
                  R"("folders":["D:/photos"],"paths":["D:/photos","D:/notes.txt"],)"
                  R"("source":"nodekey:abc","sourceName":"Office-PC"})");
  EXPECT_EQ(decodeWire<WireCopyStart>(text).value(), plain);

  WireCopyStart placed = start();
  placed.to = "C:/Users/me/받은 파일";
  placed.includeAll = true;
  EXPECT_EQ(decodeWire<WireCopyStart>(MUST(encodeWire(placed))).value(), placed);
}

TEST(WireCopyStart, RequiredKeys) {
  for (const char* key : {"folders", "callerMachineName", "paths", "sourceName", "copy"}) {
    SCOPED_TRACE(key);
    // The object is built anew for each key because the erase below changes it. Removing the
    // member here leaves the rest a valid request, so the failure comes from the missing key.
    WireJSON object = wireEncode(start(), WireCoding::kOptions);
    auto& members = *object.mutableObject();
    std::erase_if(members, [&](const base::WireJSONMember& m) { return m.key == key; });
    EXPECT_TRUE(base::decodeValue<WireCopyStart>(object, WireCoding::kOptions).isError());
  }
}

TEST(WireCopyStart, Constants) {
  EXPECT_EQ(WireCopyStart::maxPaths, 200u);
  EXPECT_EQ(WireCopyStart::defaultFolder, "Varnel Files");
}

TEST(WireCopyProgress, IsFinished) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::vector<State> states;
    bool finished;
  };
  // An error outranks an open item, as the first row shows. With no error, Done beside Waiting
  // stays unfinished.
  const Case cases[] = {
      {"error with an item still copying", "거절됨", {State::Copying}, true},
      {"empty error counts", "", {}, true},
      {"no error, no items", std::nullopt, {}, false},
      {"done and failed", std::nullopt, {State::Done, State::Failed}, true},
      {"canceled", std::nullopt, {State::Canceled}, true},
      {"confirm", std::nullopt, {State::Confirm}, false},
      {"waiting beside done", std::nullopt, {State::Done, State::Waiting}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireCopyProgress progress{.copy = "c", .error = c.error};
    for (State s : c.states) progress.items.push_back({.source = "s", .name = "n", .state = s});
    EXPECT_EQ(progress.isFinished(), c.finished);
  }
}

TEST(WireCopyProgress, RefusalRoundTrips) {
  const WireCopyProgress refusal{.copy = "c", .error = "이 PC는 복사를 받지 않아요"};
  // The empty items list is written, not left out, because reading needs the key: the text without
  // it fails below.
  EXPECT_EQ(MUST(encodeWire(refusal)),
            R"({"copy":"c","error":"이 PC는 복사를 받지 않아요","items":[]})");
  EXPECT_EQ(decodeWire<WireCopyProgress>(MUST(encodeWire(refusal))).value(), refusal);
  EXPECT_TRUE(decodeWire<WireCopyProgress>(R"({"copy":"c"})").isError());
  // This item lacks its state, and one bad item fails the whole report.
  EXPECT_TRUE(decodeWire<WireCopyProgress>(
                  R"({"copy":"c","items":[{"source":"s","name":"n","received":0}]})")
                  .isError());
}

}  // namespace
}  // namespace varnel::wire
