/*
 * Checks the JSON form of port forwards and listening ports: which members are written, which may
 * be missing, and how bad values are treated. Most tests go through encodeWire and decodeWire with
 * JSON text; the date test also calls wireEncode directly with default options to cover the second
 * date format. The table-driven tests name each case with SCOPED_TRACE, so a failure shows which
 * input caused it.
 */
#include "node/wire/net/wire_port.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = WireListeningPort::Kind;

constexpr const char* kId = "7C6B5A49-3827-4615-8403-F2E1D0C9B8A7";

// Sets only the members a forward must have, so label, connections, keep and closesAt hold their
// defaults until a test changes them.
WirePort forward() {
  return {.id = *base::Uuid::parse(kId),
          .machine = "nodekey:abc",
          .machineName = "Office-PC",
          .port = 3000,
          .localPort = 41000};
}

TEST(WirePort, IdleForwardWritesConnectionsButNotKeep) {
  const WirePort port = forward();
  const std::string text = MUST(encodeWire(port));
  // The expected text is in ascending key order, not in the order of the field table, and
  // connections appears although it is 0.
  EXPECT_EQ(text, std::string(R"({"connections":0,"id":")") + kId +
                      R"(","localPort":41000,"machine":"nodekey:abc","machineName":"Office-PC",)"
                      R"("port":3000})");
  const WirePort read = decodeWire<WirePort>(text).value();
  EXPECT_EQ(read, port);
  EXPECT_FALSE(read.keep);
}

TEST(WirePort, KeptForwardWritesKeepTrue) {
  WirePort port = forward();
  port.keep = true;
  port.label = "dev server";
  port.connections = 2;
  const std::string text = MUST(encodeWire(port));
  EXPECT_NE(text.find(R"("keep":true)"), std::string::npos);
  // closesAt was never set, so its key has to be missing rather than written as null.
  EXPECT_EQ(text.find("closesAt"), std::string::npos);
  EXPECT_EQ(decodeWire<WirePort>(text).value(), port);
}

TEST(WirePort, Reading) {
  struct Case {
    const char* name;
    std::string members;
    bool ok;
  };
  // head is left without its closing brace; the members text of each case adds the rest and closes
  // the object.
  const std::string head = std::string(R"({"id":")") + kId + R"(","machine":"m","machineName":"n")";
  const Case cases[] = {
      {"keep false", R"(,"port":1,"localPort":2,"keep":false})", true},
      {"no connections", R"(,"port":1,"localPort":2})", true},
      {"no localPort", R"(,"port":1})", false},
      {"keep as text", R"(,"port":1,"localPort":2,"keep":"yes"})", false},
      {"port with a fraction", R"(,"port":1.5,"localPort":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WirePort>(head + c.members);
    // ASSERT ends the test on a mismatch, so value() below is reached only for input that decoded.
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      // The cases that decode have keep false or absent and no connections, so one set of
      // expectations fits them; a false keep disappears again on writing.
      EXPECT_FALSE(decoded.value().keep);
      EXPECT_EQ(decoded.value().connections, 0);
      EXPECT_EQ(MUST(encodeWire(decoded.value())).find("keep"), std::string::npos);
    }
  }
  // The members are complete and only the id is not a UUID, so the failure comes from the id
  // alone.
  EXPECT_TRUE(decodeWire<WirePort>(
                  R"({"id":"port-1","machine":"m","machineName":"n","port":1,"localPort":2})")
                  .isError());
}

TEST(WirePort, DatesFollowTheCodingOptions) {
  WirePort port = forward();
  // 1700000000000 ms is 1700000000 s since 1970; less the 978307200 s between 1970 and 2001, the
  // admin form is 721692800.
  port.closesAt = base::Date::fromMilliseconds(1700000000000);
  EXPECT_NE(MUST(encodeWire(port)).find(R"("closesAt":1700000000000)"), std::string::npos);

  // The admin routes use the default options: seconds since 2001.
  const base::CodingOptions admin{};
  const WireJSON encoded = wireEncode(port, admin);
  EXPECT_EQ(encoded["closesAt"]->numberValue(), 1700000000.0 - base::Date::kSeconds1970To2001);
  EXPECT_EQ(base::decodeValue<WirePort>(encoded, admin).value(), port);
}

TEST(WireListeningPort, KindIsLenient) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::optional<Kind> kind;
  };
  // An unrecognised kind costs only the kind, while a missing port fails the whole record even
  // beside a valid kind.
  const Case cases[] = {
      {"dev", R"({"port":5173,"kind":"dev"})", true, Kind::Dev},
      {"system", R"({"port":445,"kind":"system"})", true, Kind::System},
      {"other text", R"({"port":1,"kind":"game"})", true, std::nullopt},
      {"number", R"({"port":1,"kind":3})", true, std::nullopt},
      {"no port", R"({"kind":"app"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireListeningPort>(c.text);
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().kind, c.kind);
    }
  }
  EXPECT_EQ(allCases<Kind>(), (std::vector<Kind>{Kind::Dev, Kind::System, Kind::App}));
}

TEST(WireListeningPort, PortOnlyReadsEmptyTextsAndWritesThem) {
  const WireListeningPort port = decodeWire<WireListeningPort>(R"({"port":8080})").value();
  // Absent process and address read as empty texts and are then written as such, whereas an absent
  // kind stays out of the output.
  EXPECT_EQ(port, (WireListeningPort{.port = 8080}));
  EXPECT_EQ(MUST(encodeWire(port)), R"({"address":"","port":8080,"process":""})");
  const WireListeningPort full{
      .port = 5173, .process = "node.exe", .address = "127.0.0.1", .kind = Kind::Dev};
  EXPECT_EQ(decodeWire<WireListeningPort>(MUST(encodeWire(full))).value(), full);
}

}  // namespace
}  // namespace varnel::wire
