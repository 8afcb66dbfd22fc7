/*
 * Pins the JSON form of the attachment records and the rules their helper methods follow. Records
 * come from the two full builders or from designated initializers, are written, read back and
 * compared by value, so a field lost in either direction shows as a mismatch. Other tests feed
 * hand-written JSON with a missing key or a wrong kind of value and expect a failure. Table rows
 * carry a name that is traced, so a failing row can be told from its neighbours.
 */
#include "node/wire/files/wire_attachment.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using State = WireAttachPull::Item::State;

// The upper-case letters matter: the round trip searches the written text for exactly this
// spelling and then lower-cases it.
constexpr const char* kSession = "5A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

template <class T>
std::string encoded(const T& value) {
  auto text = encodeWire(value);
  // EXPECT is used because a fatal ASSERT needs a function that returns void. The test therefore
  // goes on after a failed write, and the next line must check again before it takes the value.
  EXPECT_TRUE(text.isOk());
  return text.isOk() ? text.value() : std::string();
}

WireAttachment fullAttachment() {
  // Each optional field is set, so one dropped from the field table would come back absent and
  // fail the comparison. The size is above 4,294,967,295, the largest unsigned 32-bit number, so a
  // cut to 32 bits would change it.
  return {.name = "docs",
          .path = "C:/work/docs",
          .mention = "@docs",
          .size = 5'000'000'000,
          .isImage = false,
          .isDirectory = true,
          .files = 12,
          .missing = true};
}

WireAttachPull::Item fullItem() {
  // The nested attachment takes the full attachment through an item as well, and the Korean text
  // in failures must survive as UTF-8 both ways.
  return {.source = "D:/photos",
          .name = "photos",
          .size = 1024,
          .received = 512,
          .state = State::Copying,
          .attachment = fullAttachment(),
          .error = "",
          .isDirectory = true,
          .files = 3,
          .doneFiles = 1,
          .failedFiles = 1,
          .failures = std::vector<std::string>{"a.jpg: 읽지 못함"},
          .skipped = std::vector<std::string>{"node_modules/"}};
}

TEST(WireAttachment, MinimalRecordWritesFourKeys) {
  const WireAttachment attachment{
      .name = "a.png", .path = "/x/a.png", .mention = "@a.png", .isImage = true};
  // The four unset optionals leave no key behind, while isImage is written because it is required.
  // Keys come out in alphabetical order, not in the order of the field table.
  EXPECT_EQ(encoded(attachment),
            R"({"isImage":true,"mention":"@a.png","name":"a.png","path":"/x/a.png"})");
  EXPECT_EQ(decodeWire<WireAttachment>(encoded(attachment)).value(), attachment);
}

TEST(WireAttachment, RoundTripsEveryField) {
  const WireAttachment attachment = fullAttachment();
  const std::string text = encoded(attachment);
  EXPECT_NE(text.find(R"("size":5000000000)"), std::string::npos);  // 64-bit size stays exact
  EXPECT_EQ(decodeWire<WireAttachment>(text).value(), attachment);
}

TEST(WireAttachment, DerivedFlagsCountOnlyTrue) {
  struct Case {
    const char* name;
    std::optional<bool> flag;
    bool expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false}, {"false", false, false}, {"true", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One flag value fills both members, so each row checks both methods.
    const WireAttachment attachment{.isDirectory = c.flag, .missing = c.flag};
    EXPECT_EQ(attachment.isMissing(), c.expected);
    EXPECT_EQ(attachment.isFolder(), c.expected);
  }
}

TEST(WireAttachment, ReadingFailures) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The last row also carries a key that the record does not declare, x, which reading has to
  // ignore.
  const Case cases[] = {
      {"no isImage", R"({"name":"a","path":"p","mention":"m"})", false},
      {"size as text", R"({"name":"a","path":"p","mention":"m","isImage":false,"size":"1"})",
       false},
      {"null optional reads as absent",
       R"({"name":"a","path":"p","mention":"m","isImage":false,"size":null,"x":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireAttachment>(c.text).isOk(), c.ok);
  }
}

TEST(WireAttachedFile, IsDirectoryOnlyWhenSet) {
  const WireAttachedFile file{.path = "C:/a/b.txt", .mention = "@b.txt"};
  EXPECT_EQ(encoded(file), R"({"mention":"@b.txt","path":"C:/a/b.txt"})");
  const WireAttachedFile folder{.path = "C:/a", .mention = "@a", .isDirectory = true};
  EXPECT_EQ(decodeWire<WireAttachedFile>(encoded(folder)).value(), folder);
  EXPECT_TRUE(decodeWire<WireAttachedFile>(R"({"path":"p"})").isError());
}

TEST(WireAttachmentUpload, AttachmentIsOptionalReceivedIsNot) {
  EXPECT_EQ(WireAttachmentUpload::maxChunk, 8388608);
  // With 4 of 10 bytes received the upload is still running, so a missing attachment is normal; a
  // missing received, below, is an error.
  auto withoutAttachment =
      decodeWire<WireAttachmentUpload>(R"({"id":"u1","name":"a.bin","size":10,"received":4})");
  ASSERT_TRUE(withoutAttachment.isOk());
  EXPECT_EQ(withoutAttachment.value().attachment, std::nullopt);
  EXPECT_TRUE(
      decodeWire<WireAttachmentUpload>(R"({"id":"u1","name":"a.bin","size":10})").isError());
  const WireAttachmentUpload done{
      .id = "u1", .name = "a.bin", .size = 10, .received = 10, .attachment = fullAttachment()};
  EXPECT_EQ(decodeWire<WireAttachmentUpload>(encoded(done)).value(), done);
}

TEST(WireAttachPlace, NonEmpty) {
  struct Case {
    const char* name;
    WireAttachPlace place;
    bool kept;
  };
  // Only a subfolder of length zero is dropped. A single space is kept because nonEmpty does not
  // trim.
  const Case cases[] = {
      {"nothing", {}, false},
      {"empty subfolder", {.subfolder = ""}, false},
      {"includeAll false", {.includeAll = false}, false},
      {"empty subfolder, includeAll false", {.subfolder = "", .includeAll = false}, false},
      {"includeAll true", {.includeAll = true}, true},
      {"one blank", {.subfolder = " "}, true},
      {"subfolder", {.subfolder = "in/box"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = c.place.nonEmpty();
    EXPECT_EQ(kept.has_value(), c.kept);
    if (kept) {
      // The whole place comes back, not just the member that made it count.
      EXPECT_EQ(*kept, c.place);
    }
  }
}

TEST(WireAttachPlace, FromMachineAddsNoTrailingSlash) {
  EXPECT_EQ(WireAttachPlace::fromMachine("Office-PC"), ".varnel/attachments/Office-PC");
}

TEST(WireAttachPull, IsFinished) {
  struct Case {
    const char* name;
    std::vector<State> states;
    bool finished;
  };
  // One open item keeps a pull unfinished: Done beside Waiting gives false. Failed and Canceled
  // count as ended just like Done.
  const Case cases[] = {
      {"no items", {}, true},
      {"waiting", {State::Done, State::Waiting}, false},
      {"copying", {State::Copying}, false},
      {"confirm", {State::Failed, State::Confirm}, false},
      {"all final", {State::Done, State::Failed, State::Canceled}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAttachPull pull{.request = "r", .machine = "m"};
    for (State state : c.states) pull.items.push_back({.source = "s", .name = "n", .state = state});
    EXPECT_EQ(pull.isFinished(), c.finished);
  }
}

TEST(WireAttachPull, StateTexts) {
  const std::pair<State, const char*> texts[] = {
      {State::Waiting, "waiting"}, {State::Copying, "copying"},   {State::Done, "done"},
      {State::Failed, "failed"},   {State::Canceled, "canceled"}, {State::Confirm, "confirm"}};
  // Each state is checked in both directions, so a swapped pair of names would be caught.
  for (const auto& [state, text] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::rawValue(state), text);
    EXPECT_EQ(base::enumFromRaw<State>(text), state);
  }
  // A text outside the list gives nothing; there is no fallback state.
  EXPECT_EQ(base::enumFromRaw<State>("cancelled"), std::nullopt);
}

TEST(WireAttachPull, ItemReading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // State texts match exactly, capitals included, and received must be a whole number: 1.5 is
  // refused, not rounded.
  const Case cases[] = {
      {"minimal", R"({"source":"s","name":"n","received":0,"state":"waiting"})", true},
      {"double l", R"({"source":"s","name":"n","received":0,"state":"cancelled"})", false},
      {"state in capitals", R"({"source":"s","name":"n","received":0,"state":"Done"})", false},
      {"no received", R"({"source":"s","name":"n","state":"done"})", false},
      {"received with a fraction", R"({"source":"s","name":"n","received":1.5,"state":"done"})",
       false},
      {"failures not a list",
       R"({"source":"s","name":"n","received":0,"state":"done","failures":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireAttachPull::Item>(c.text).isOk(), c.ok);
  }
  EXPECT_EQ(
      decodeWire<WireAttachPull::Item>(R"({"source":"s","name":"n","received":0,"state":"done"})")
          .value()
          .size,
      std::nullopt);
}

TEST(WireAttachPull, RoundTripsAndReadsSessionInEitherCase) {
  // The second item leaves its optionals unset, so one list mixes a full and a sparse record.
  const WireAttachPull pull{
      .request = "req-1",
      .session = *base::Uuid::parse(kSession),
      .machine = "Office-PC",
      .items = {fullItem(), {.source = "a", .name = "a", .state = State::Done}}};
  const std::string text = encoded(pull);
  EXPECT_NE(text.find(kSession), std::string::npos);
  EXPECT_EQ(decodeWire<WireAttachPull>(text).value(), pull);

  std::string lower = text;
  const std::size_t at = lower.find(kSession);
  // A UUID's text is 36 characters long: 32 hex digits and 4 hyphens. Only that stretch is
  // lowered, because lowering the whole text would also change keys such as isImage and paths such
  // as D:/photos.
  for (std::size_t i = at; i < at + 36; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_EQ(decodeWire<WireAttachPull>(lower).value(), pull);
}

TEST(WireAttachPull, BadItemFailsThePull) {
  const std::string text = std::string(R"({"request":"r","session":")") + kSession +
                           R"(","machine":"m","items":[{"source":"s","name":"n","received":0,)"
                           R"("state":"paused"}]})";
  auto decoded = decodeWire<WireAttachPull>(text);
  ASSERT_TRUE(decoded.isError());
  // The path holds the item's index, counted from 0, and then the key, so one bad item can be
  // found in a long list.
  EXPECT_EQ(decoded.error().path, "items[0].state");
}

}  // namespace
}  // namespace varnel::wire
