/*
 * Checks the remote-session records by encoding them to JSON, reading them back, and feeding the
 * decoder JSON that breaks one rule at a time. The tests take two routes: encodeWire and
 * decodeWire work on JSON text, while wireEncode and base::decodeValue work on a WireJSON tree, so
 * a test can swap one key before reading. Small builders supply a valid open and a valid child,
 * and each test changes only what it is about. The expected texts list keys in alphabetical order
 * without spaces, so they also pin the written form. The tests share only constants and pure
 * helpers and can run in any order.
 */
#include "node/wire/session/wire_remote_session.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {

namespace VARNEL_UNITY_ID {

// Written in upper case because tests compare encoded text with these constants literally, and
// identifiers are written in upper case.
constexpr const char* kNode = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr const char* kSession = "1B2C3D4E-5F60-4172-8394-B5C6D7E8F9A0";
constexpr const char* kChild = "2C3D4E5F-6071-4283-94A5-C6D7E8F9A0B1";

// Returns an empty string when encoding fails: the failure is already recorded by EXPECT_TRUE, and
// ASSERT_TRUE cannot be used in a function that returns a value.
template <class T>
std::string encoded(const T& value) {
  auto text = encodeWire(value);
  EXPECT_TRUE(text.isOk());
  return text.isOk() ? text.value() : std::string();
}

// The parse result is dereferenced unchecked, so `text` must be a valid UUID.
base::Uuid id(const char* text) { return *base::Uuid::parse(text); }

// Repeats the piece as whole bytes; a count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A valid open with every optional field left absent, so a test that needs a title, model, caller
// title or holdTask sets it itself. The Korean task sends multi-byte UTF-8 through the round
// trips.
WireRemoteOpen open() {
  return {.request = "req-1",
          .folder = "C:/work/app",
          .task = "테스트를 고쳐 줘",
          .bypassPermissions = false,
          .callerNode = id(kNode),
          .callerMachineName = "Desk",
          .callerSession = id(kSession)};
}

// Only the required fields are set. The state is Working rather than the default Opening, so a
// state lost on the way would show, and the 123 ms in startedAt would reveal rounding to whole
// seconds.
WireRemoteChild child() {
  return {.id = id(kChild),
          .machine = "m-2",
          .machineName = "Laptop",
          .folder = "/home/kim/app",
          .task = "build it",
          .state = WireRemoteChild::State::Working,
          .startedAt = base::Date::fromMilliseconds(1700000000123)};
}

TEST(RemoteTaskPreview, CutsAtTheLimitInUserPerceivedCharacters) {
  // Three bytes in UTF-8, so four of them are 12 bytes and 8 scalars but 4 characters. With limit
  // 3 the preview must keep 9 bytes and then add the ellipsis; counting bytes or scalars would cut
  // too early.
  const std::string combining = "e\u0301";       // one character, two scalars
  const std::string family = "👩\u200D👩\u200D👧";  // one character, five scalars
  struct Case {
    const char* name;
    std::string text;
    std::int64_t limit;
    std::string want;
  };
  // The order matters: trim, count, then cut. Two spaces, 300 letters and a line break are 303
  // characters, but trimming leaves 300, which is not over the limit, so no ellipsis appears.
  // Trimming also covers U+3000, the ideographic space. With limit 0, "abc" is too long and
  // becomes a lone ellipsis, while empty text is not longer than 0 and stays empty.
  const Case cases[] = {
      {"exactly the limit", repeated("a", 300), 300, repeated("a", 300)},
      {"one over the limit", repeated("a", 301), 300, repeated("a", 300) + "…"},
      {"only white space", " \n\t\r\n\u3000 ", 300, ""},
      {"trimmed line breaks, no cut", "\n\n  fix it \r\n", 300, "fix it"},
      {"trimmed before counting", "  " + repeated("a", 300) + "\n", 300, repeated("a", 300)},
      {"inner line breaks stay", "a\nb", 300, "a\nb"},
      {"combining marks count once", repeated(combining, 4), 3, repeated(combining, 3) + "…"},
      {"emoji sequences are never split", family + family, 1, family + "…"},
      {"Korean syllables", "가나다라", 2, "가나…"},
      {"zero limit", "abc", 0, "…"},
      {"negative limit acts as zero", "abc", -5, "…"},
      {"empty text", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireRemoteRequest::preview(c.text, c.limit), c.want);
  }
  // The cases above spell out 300, so this line ties them to the constant that producers use.
  EXPECT_EQ(WireRemoteRequest::taskPreviewLength, 300);
}

TEST(WireRemoteOpen, NeedsBypassPermissions) {
  // open() has bypassPermissions set to false, and the round trip succeeds only because false is
  // written out: the key is required on reading, so leaving it out as a default would fail the
  // decode.
  const WireJSON full = wireEncode(open(), WireCoding::kOptions);
  EXPECT_EQ(base::decodeValue<WireRemoteOpen>(full, WireCoding::kOptions).value(), open());

  for (const char* key : {"bypassPermissions", "request", "callerNode", "task"}) {
    SCOPED_TRACE(key);
    // A fresh copy each round, so exactly one key is missing when the decode is expected to fail.
    WireJSON without = full;
    without.set(key, WireJSON());  // null is as good as absent for a required key
    EXPECT_TRUE(base::decodeValue<WireRemoteOpen>(without, WireCoding::kOptions).isError());
  }
}

TEST(WireRemoteOpen, OptionalKeysAreLeftOutAndReadBack) {
  WireRemoteOpen withAll = open();
  withAll.title = "제목";
  withAll.model = "opus";
  withAll.callerTitle = "부모 세션";
  withAll.holdTask = true;
  EXPECT_EQ(decodeWire<WireRemoteOpen>(encoded(withAll)).value(), withAll);

  const std::string minimal = encoded(open());
  // The quotes belong to the search text, so only a complete JSON string matches, not a stretch of
  // a longer key or value.
  for (const char* key : {"title", "model", "callerTitle", "holdTask"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(minimal.find(std::string("\"") + key + "\""), std::string::npos);
  }
}

TEST(WireRemoteOpen, OpenedByCopiesTheCaller) {
  const base::Date at = base::Date::fromMilliseconds(1500);
  // open() has no callerTitle, so sessionTitle must be absent too, not an empty string; the JSON
  // below therefore has no sessionTitle key.
  const WireOpenedBy untitled = open().openedBy(at);
  EXPECT_EQ(
      untitled,
      (WireOpenedBy{.node = id(kNode), .machineName = "Desk", .session = id(kSession), .at = at}));
  EXPECT_EQ(encoded(untitled), std::string(R"({"at":1500,"machineName":"Desk","node":")") + kNode +
                                   R"(","session":")" + kSession + "\"}");

  WireRemoteOpen titled = open();
  titled.callerTitle = "빌드";
  EXPECT_EQ(titled.openedBy(at).sessionTitle, "빌드");
}

TEST(WireOpenedBy, ReadsLowerCaseIdentifiersAndFractionalDates) {
  // Identifiers may arrive in lower case and still equal the upper-case constants, since they are
  // compared as parsed values. The date keeps its half millisecond: reading 1500.5 as 1500 would
  // fail the comparison below.
  auto read = decodeWire<WireOpenedBy>(
      R"({"node":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","machineName":"Desk",)"
      R"("session":"1b2c3d4e-5f60-4172-8394-b5c6d7e8f9a0","at":1500.5})");
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read.value().node, id(kNode));
  EXPECT_EQ(read.value().at, base::Date::fromMilliseconds(1500.5));
  EXPECT_TRUE(
      decodeWire<WireOpenedBy>(R"({"node":"x","machineName":"D","session":"y","at":1})").isError());
}

TEST(WireRemoteRequest, FileEntriesWriteOnlyWhatTheyHave) {
  const WireRemoteRequest::File file{.path = "C:/a.txt", .size = 12};
  EXPECT_EQ(encoded(file), R"({"path":"C:/a.txt","size":12})");
  // 6,000,000,000 bytes is above the 32-bit maximum of 4,294,967,295, so the size has to stay
  // 64-bit in both directions. Here `files` is a count, whereas in the request itself it is a list
  // of entries.
  const WireRemoteRequest::File folder{
      .path = "C:/docs", .size = 6'000'000'000, .isDirectory = true, .files = 4};
  EXPECT_EQ(encoded(folder),
            R"({"files":4,"isDirectory":true,"path":"C:/docs","size":6000000000})");
  EXPECT_EQ(decodeWire<WireRemoteRequest::File>(encoded(folder)).value(), folder);
}

TEST(WireRemoteRequest, SessionAndFileRequestsRoundTrip) {
  const WireRemoteRequest session{.machine = "m-2",
                                  .machineName = "Laptop",
                                  .os = "Linux",
                                  .folder = "/srv/app",
                                  .task = "run the tests",
                                  .model = "sonnet"};
  // A session request writes no files, from or fetch key, which is how a reader tells it from a
  // file request.
  EXPECT_EQ(encoded(session),
            R"({"folder":"/srv/app","machine":"m-2","machineName":"Laptop","model":"sonnet",)"
            R"("os":"Linux","task":"run the tests"})");
  // The only file entry has just a path, as for a file whose size could not be read; it must come
  // back with the size still absent.
  const WireRemoteRequest files{.machine = "m-2",
                                .machineName = "Laptop",
                                .folder = "D:/inbox",
                                .task = "",
                                .files = std::vector<WireRemoteRequest::File>{{.path = "C:/a.txt"}},
                                .from = "Desk",
                                .fetch = true};
  EXPECT_EQ(decodeWire<WireRemoteRequest>(encoded(files)).value(), files);
  // A file request still carries the (empty) task: it is required.
  EXPECT_TRUE(
      decodeWire<WireRemoteRequest>(R"({"machine":"m","machineName":"n","folder":"f"})").isError());
}

TEST(WireRemoteChild, StateReadsUnknownStringsAsWorkingAndFailsOnOtherKinds) {
  struct Case {
    const char* state;
    bool ok;
    WireRemoteChild::State want;
  };
  // For the failing rows `want` is only a filler and is not compared. The empty string counts as
  // an unknown string and reads as Working, while null counts as a missing required key.
  const Case cases[] = {
      {R"("opening")", true, WireRemoteChild::State::Opening},
      {R"("needsHuman")", true, WireRemoteChild::State::NeedsHuman},
      {R"("closed")", true, WireRemoteChild::State::Closed},
      {R"("paused")", true, WireRemoteChild::State::Working},
      {R"("")", true, WireRemoteChild::State::Working},
      {"3", false, {}},
      {"null", false, {}},  // required
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    WireJSON json = wireEncode(child(), WireCoding::kOptions);
    // Each row holds a JSON fragment, quotes included, so strings, a number and null can all
    // replace the state of an otherwise valid child.
    json.set("state", WireJSON::parse(c.state).value());
    auto read = base::decodeValue<WireRemoteChild>(json, WireCoding::kOptions);
    ASSERT_EQ(read.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value().state, c.want);
    }
  }
}

TEST(WireRemoteChild, IsOpenUnlessClosedOrFailed) {
  using S = WireRemoteChild::State;
  // Done counts as open because only the turn has finished. Nothing checks that this table is
  // complete, so a new state needs a row here.
  const std::pair<S, bool> cases[] = {{S::Opening, true}, {S::Working, true},
                                      {S::Done, true},    {S::NeedsHuman, true},
                                      {S::Closed, false}, {S::Failed, false}};
  // Inside the loop, `open` is the expected result and hides the builder function of that name.
  for (const auto& [state, open] : cases) {
    SCOPED_TRACE(base::rawValue(state));
    WireRemoteChild c = child();
    c.state = state;
    EXPECT_EQ(c.isOpen(), open);
  }
}

TEST(WireRemoteChild, MinimalChildHasNoOptionalKeysAndReadsBackEqual) {
  const std::string text = encoded(child());
  // Pins the whole text: the unset optional fields leave no key behind, and startedAt is a plain
  // number of milliseconds.
  EXPECT_EQ(text, std::string(R"({"folder":"/home/kim/app","id":")") + kChild +
                      R"(","machine":"m-2","machineName":"Laptop","startedAt":1700000000123,)"
                      R"("state":"working","task":"build it"})");
  EXPECT_EQ(decodeWire<WireRemoteChild>(text).value(), child());
}

TEST(WireRemoteChild, FullChildRoundTrips) {
  WireRemoteChild full = child();
  full.node = id(kNode);
  full.session = id(kSession);
  full.claudeSession = id(kChild);
  full.state = WireRemoteChild::State::Failed;
  full.endedAt = base::Date::fromMilliseconds(1700000100000);
  full.tokens = 12345;
  full.lastReply = "다 됐어요";
  full.reason = "연결이 끊겼어요";
  // 4,000,000,000 is above the signed 32-bit maximum of 2,147,483,647 and 8,000,000,000 above the
  // unsigned one too, so a narrowed byte counter would break equality.
  full.files = WireRemoteFiles{.direction = WireRemoteFiles::Direction::Fetch,
                               .state = WireRemoteFiles::State::Failed,
                               .count = 2,
                               .bytes = 4'000'000'000,
                               .total = 8'000'000'000,
                               .error = "디스크가 가득 찼어요"};
  EXPECT_EQ(decodeWire<WireRemoteChild>(encoded(full)).value(), full);
}

TEST(WireRemoteChild, OneBadTransferFailsTheChild) {
  WireJSON json = wireEncode(child(), WireCoding::kOptions);
  // The transfer has no `bytes`, which is required. Although `files` is optional, a present but
  // broken transfer is not treated as absent; it fails the child.
  json.set("files", WireJSON::parse(R"({"direction":"send","state":"done","count":1})").value());
  auto read = base::decodeValue<WireRemoteChild>(json, WireCoding::kOptions);
  ASSERT_TRUE(read.isError());
  // The error path joins the outer and inner keys, so it leads to the nested field at fault.
  EXPECT_EQ(read.error().path, "files.bytes");
}

TEST(WireRemoteFiles, EnumerationsFallBackForStrings) {
  struct Case {
    const char* direction;
    const char* state;
    bool ok;
    WireRemoteFiles::Direction wantDirection;
    WireRemoteFiles::State wantState;
  };
  using D = WireRemoteFiles::Direction;
  using S = WireRemoteFiles::State;
  // Names match by exact letter case: "FETCH" is an unknown string and falls back to Send. The
  // fallback covers strings only, so 1 and false fail the record.
  const Case cases[] = {
      {R"("fetch")", R"("done")", true, D::Fetch, S::Done},
      {R"("send")", R"("failed")", true, D::Send, S::Failed},
      {R"("upload")", R"("queued")", true, D::Send, S::Copying},
      {R"("FETCH")", R"("copying")", true, D::Send, S::Copying},
      {"1", R"("done")", false, {}, {}},
      {R"("send")", "false", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " / " + c.state);
    // The fragments are inserted as they stand, which lets a row supply an unquoted number or
    // boolean.
    auto read = decodeWire<WireRemoteFiles>(std::string(R"({"direction":)") + c.direction +
                                            R"(,"state":)" + c.state + R"(,"count":1,"bytes":0})");
    ASSERT_EQ(read.isOk(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(read.value().direction, c.wantDirection);
    EXPECT_EQ(read.value().state, c.wantState);
  }
}

}  // namespace
}  // namespace varnel::wire
