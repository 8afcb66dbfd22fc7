// Client messages about folder listings, attachment pulls, the client window and
// one node's requests of another.

#include <gtest/gtest.h>

#include "node/wire/message/client_message.h"
#include "node/wire/message/client_message_test_support.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using namespace client_message_test;
using M = ClientMessage;

// The session id as text, for splicing into raw JSON. Records built by attach() hold kSession
// instead, so the two have to stand for the same id or the cases below compare unequal.
const std::string S(kSessionText);

// Builds the one record that the place cases vary: request, session, machine and the single path
// stay fixed, so a failing case points at folders or place. The values here have to match those
// spelled out in head and core.
M::AttachFromMachine attach(std::vector<std::string> folders, std::optional<WireAttachPlace> place) {
  // The values are matched to the record's fields by position: request, session, machine, paths,
  // folders, place. Reordering fields of the same type in the record would still compile and swap
  // their values.
  return {"p1", kSession, "m", {"C:/a"}, std::move(folders), std::move(place)};
}

// Reading and writing are checked with separate tables because they aren't mirror images: several
// frames read as the same record, and one record doesn't survive a round trip.
TEST(ClientMessageFiles, AttachPlace) {
  // Left without its closing brace, so that each case can append further members and then close
  // the object.
  const std::string head = R"({"type":"attach.fromMachine","request":"p1","session":")" + S +
                           R"(","machine":"m","paths":["C:/a"])";
  // An expected std::nullopt means that the frame must fail to read. A place is judged as a whole:
  // includeAll false alone gives no place, but beside the subfolder "in" the false is kept in the
  // record.
  const ReadCase reads[] = {
      {"no folders and no place", head + "}", attach({}, std::nullopt)},
      {"an empty subfolder is no place", head + R"(,"subfolder":""})", attach({}, std::nullopt)},
      {"includeAll false alone is no place", head + R"(,"includeAll":false})",
       attach({}, std::nullopt)},
      {"a subfolder with includeAll false",
       head + R"(,"subfolder":"in","includeAll":false})",
       attach({}, WireAttachPlace{.subfolder = "in", .includeAll = false})},
      {"includeAll true", head + R"(,"includeAll":true})",
       attach({}, WireAttachPlace{.includeAll = true})},
      {"folders", head + R"(,"folders":["C:/a"]})", attach({"C:/a"}, std::nullopt)},
      {"folders of the wrong kind", head + R"(,"folders":"C:/a"})", std::nullopt},
      {"a subfolder that is no text", head + R"(,"subfolder":1})", std::nullopt},
      {"includeAll that is no flag", head + R"(,"includeAll":"yes"})", std::nullopt},
      {"no paths", R"({"type":"attach.fromMachine","request":"p1","session":")" + S +
                       R"(","machine":"m"})",
       std::nullopt},
  };
  expectReads(reads);

  // Expected output has its keys in alphabetical order, whatever the order of the row's members.
  // Folders and includeAll therefore come before this run of keys, and subfolder comes after it.
  const std::string core = R"("machine":"m","paths":["C:/a"],"request":"p1","session":")" + S + R"(")";
  // Serves the cases with nothing between session and type. A case with a subfolder has to start
  // from core, since that key sorts between the two.
  const std::string tail = core + R"(,"type":"attach.fromMachine")";
  const WriteCase writes[] = {
      {"neither folders nor place", attach({}, std::nullopt), "{" + tail + "}"},
      {"a place that includes all", attach({"C:/a"}, WireAttachPlace{.includeAll = true}),
       R"({"folders":["C:/a"],"includeAll":true,)" + tail + "}"},
      {"a place with a subfolder", attach({}, WireAttachPlace{.subfolder = "in", .includeAll = true}),
       R"({"includeAll":true,)" + core + R"(,"subfolder":"in","type":"attach.fromMachine"})"},
  };
  expectWrites(writes);

  // A subfolder with includeAll false is written without includeAll, so it reads
  // back with includeAll absent: a different place.
  const ClientMessage withFalse = attach({}, WireAttachPlace{.subfolder = "in", .includeAll = false});
  const std::string written = MUST(withFalse.encoded());
  // The false is dropped because AttachPlaceMembers writes includeAll only when it is true.
  EXPECT_EQ(written, "{" + core + R"(,"subfolder":"in","type":"attach.fromMachine"})");
  const ClientMessage back = MUST(ClientMessage::decode(written));
  EXPECT_EQ(back, ClientMessage(attach({}, WireAttachPlace{.subfolder = "in"})));
  // An optional holding false isn't equal to an empty one, so code that compares a sent message
  // with its re-read copy would see a difference here.
  EXPECT_NE(back, withFalse);
}

TEST(ClientMessageFiles, ScreenAndRequests) {
  // An empty feature list is still written as a member, while the clipboard's absent text and
  // version leave no key behind.
  const WriteCase writes[] = {
      {"no features are written as []", M::ScreenFeatures{}, R"({"features":[],"type":"screen.features"})"},
      {"clipboard without text and version", M::ScreenClipboard{"c1", std::nullopt, std::nullopt},
       R"({"request":"c1","type":"screen.clipboard"})"},
      {"permission", M::ScreenPermission{WireScreenPermission::ScreenRecording},
       R"({"permission":"screenRecording","type":"screen.permission"})"},
      {"input source", M::SwitchInputSource{WireInputSourceAction::Next},
       R"({"action":"next","type":"screen.inputSource"})"},
      {"run.stop", M::StopRun{"r1"}, R"({"run":"r1","type":"run.stop"})"},
  };
  expectWrites(writes);

  // Two kinds of bad value are kept apart. For permission and action, a text outside the set, such
  // as "camera", gives Unknown with the frame's type, while a number or a missing member fails the
  // read.
  const ReadCase reads[] = {
      {"features left out", R"({"type":"screen.features"})", M::ScreenFeatures{}},
      {"an unknown input-source action makes the message unknown",
       R"({"type":"screen.inputSource","action":"previous"})", M::Unknown{"screen.inputSource"}},
      {"next", R"({"type":"screen.inputSource","action":"next"})",
       M::SwitchInputSource{WireInputSourceAction::Next}},
      {"an unknown permission makes the message unknown",
       R"({"type":"screen.permission","permission":"camera"})", M::Unknown{"screen.permission"}},
      {"permissions compare exactly", R"({"type":"screen.permission","permission":"Accessibility"})",
       M::Unknown{"screen.permission"}},
      {"a permission that is no text", R"({"type":"screen.permission","permission":2})",
       std::nullopt},
      {"no action", R"({"type":"screen.inputSource"})", std::nullopt},
      {"run.start without start", R"({"type":"run.start"})", std::nullopt},
      {"run.start with a start that does not read", R"({"type":"run.start","start":{"run":"r"}})",
       std::nullopt},
      {"copy.stop without copy", R"({"type":"copy.stop"})", std::nullopt},
      {"session.openRemote without open", R"({"type":"session.openRemote"})", std::nullopt},
      {"clipboard with a text version", R"({"type":"screen.clipboard","request":"c","after":"1"})",
       std::nullopt},
      {"files.list without path", R"({"type":"files.list","request":"f"})", std::nullopt},
  };
  expectReads(reads);

  // An unknown action is written back as the type alone.
  EXPECT_EQ(MUST(MUST(ClientMessage::decode(R"({"type":"screen.inputSource","action":"x"})"))
                     .encoded()),
            R"({"type":"screen.inputSource"})");
}

}  // namespace
}  // namespace varnel::wire
