/*
 * Exercises the message table with a small variant whose cases cover plain members, a flattened
 * record, hand-written decoders, a shared type string and a type string taken from the value. The
 * local decode and encode stand in for an envelope: they read or write "type" themselves, leave
 * the members to the table and fall back to Unknown when no row applies. One test goes from
 * payload to text and back, one checks reading rules and failures, and one asks the table for type
 * strings directly.
 */
#include "node/wire/message/message_table.h"

#include <gtest/gtest.h>

#include <array>

#include "base/date.h"
#include "base/uuid.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using base::lenient;
using base::maybe;
using base::need;

// A small envelope built the way ClientMessage and ServerMessage are, with one case
// for each kind of row.
struct Delta {
  std::int64_t from = 0;
  std::optional<std::int64_t> older{};
  bool operator==(const Delta&) const = default;
};
// One descriptor list serves both functions below, so reading and writing cannot drift apart on a
// member. The flattened row of Chat reaches them through unqualified calls found by argument type,
// so they belong in Delta's namespace.
const auto kDeltaFields =
    base::recordFields<Delta>(need("from", &Delta::from), maybe("older", &Delta::older));
void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, Delta& out) {
  kDeltaFields.decode(v, o, out);
}
base::WireJSON wireEncode(const Delta& d, const base::CodingOptions& o) {
  return kDeltaFields.encode(d, o);
}

enum class Action { Install, Login };
// The unnamed parameter serves to pick the overload by enum type. The returned span views the
// array, which is why the array is static.
std::span<const base::EnumName<Action>> enumNames(Action) {
  static constexpr base::EnumName<Action> kNames[] = {{Action::Install, "install"},
                                                      {Action::Login, "login"}};
  return kNames;
}

struct Say {
  std::string text{};
  std::int64_t limit = 0;
  bool operator==(const Say&) const = default;
};
// The delta has no key of its own in the JSON: its "from" and "older" stand beside "session".
struct Chat {
  base::Uuid session{};
  Delta delta{};
  bool operator==(const Chat&) const = default;
};
struct Stamp {
  base::Date at{};
  bool operator==(const Stamp&) const = default;
};
struct CheckUsage {
  std::string request{};
  bool operator==(const CheckUsage&) const = default;
};
struct RefreshUsage {
  bool operator==(const RefreshUsage&) const = default;
};
struct SetupRun {
  Action action = Action::Install;
  bool operator==(const SetupRun&) const = default;
};
struct Net {
  bool join = false;
  bool operator==(const Net&) const = default;
};
// Has no row in the table on purpose. It keeps the type string so that an unrecognised message can
// be written again under the same type; its other members are dropped.
struct Unknown {
  std::string type{};
  bool operator==(const Unknown&) const = default;
};
using Payload = std::variant<Say, Chat, Stamp, CheckUsage, RefreshUsage, SetupRun, Net, Unknown>;

// The order matters: the Net row writes and recognises entry 0 as join true and entry 1 as join
// false. The table keeps views of these strings, so they need static storage.
constexpr std::array<std::string_view, 2> kNetTypes = {"net.join", "net.leave"};

const auto& table() {
  // Built on the first call and shared afterwards. Two rows reading the same type string would
  // abort during this construction, which is why the second "usage" row is marked encodeOnly.
  static const auto rows = messageTable<Payload>(
      messageCase<Say>("say", need("text", &Say::text), lenient("limit", &Say::limit)),
      messageCase<Chat>("chat", need("session", &Chat::session), flattened(&Chat::delta)),
      messageCase<Stamp>("stamp", need("at", &Stamp::at)),
      messageCase<CheckUsage>("usage", need("request", &CheckUsage::request))
          .decodedBy([](std::string_view, const base::ObjectReader& reader) -> Payload {
            // One type string covers two cases, and the presence of "request" decides between
            // them. A null counts as absent, so {"type":"usage","request":null} gives
            // RefreshUsage.
            if (reader.member("request")) return CheckUsage{reader.need<std::string>("request")};
            return RefreshUsage{};
          }),
      messageCase<RefreshUsage>("usage").encodeOnly(),
      messageCase<SetupRun>("setup", need("action", &SetupRun::action))
          .decodedBy([](std::string_view type, const base::ObjectReader& reader) -> Payload {
            // A missing action throws and fails the message, while an unrecognised one turns it
            // into Unknown carrying the message type, not the action: "fly" under "setup" gives
            // Unknown{"setup"}.
            const std::string action = reader.need<std::string>("action");
            if (auto known = base::enumFromRaw<Action>(action)) return SetupRun{*known};
            return Unknown{std::string(type)};
          }),
      messageCase<Net>("")
          .alsoReads(kNetTypes)
          .typedBy([](const Net& net) { return net.join ? kNetTypes[0] : kNetTypes[1]; })
          .decodedBy([](std::string_view type, const base::ObjectReader&) -> Payload {
            // The row is reached through the two entries of kNetTypes alone, so a type other than
            // the first must be "net.leave".
            return Net{type == kNetTypes[0]};
          }));
  return rows;
}

// Has three outcomes: a case from the table, Unknown for a type no row reads, or an error for bad
// JSON or a member that breaks its rule.
base::Result<Payload, base::DecodeError> decode(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  // Text that does not parse has no member to blame, so the error path is empty.
  if (parsed.isError()) return base::DecodeError{{}, parsed.error().description()};
  try {
    const base::ObjectReader reader(parsed.value(), WireCoding::kOptions);
    std::string type = reader.need<std::string>("type");
    if (auto payload = table().decode(type, parsed.value(), WireCoding::kOptions)) return *payload;
    return Payload(Unknown{std::move(type)});
  } catch (const base::DecodeFailure& failure) {
    // The readers report by throwing; this turns the exception back into the error half of the
    // Result.
    return failure.error();
  }
}

std::string encode(const Payload& payload) {
  // Unknown has no row, so the table returns nothing and the message starts as an empty object.
  base::WireJSON object =
      table().encode(payload, WireCoding::kOptions).value_or(base::WireJSON::object());
  const auto type = table().typeOf(payload);
  // std::get runs just when the table gave no type. Unknown is the one alternative without a row,
  // so it must be the one held; another rowless case would make std::get throw.
  object.set("type", base::WireJSON::string(
                         std::string(type ? *type : std::get<Unknown>(payload).type)));
  return MUST(base::writeJson(object, WireCoding::kWriteOptions));
}

const base::Uuid kSession = *base::Uuid::parse("00000000-0000-0000-0000-00000000ABCD");

TEST(MessageTable, RowsReadAndWrite) {
  struct Case {
    const char* name;
    Payload payload;
    const char* written;
  };
  // The expected texts have their keys in ascending order, so "type" lands after "text" instead of
  // leading. The stamp row also checks units: 1.5 seconds is written as 1500.
  const Case cases[] = {
      {"plain members", Say{"a/b", 3}, R"({"limit":3,"text":"a/b","type":"say"})"},
      {"flattened record beside type", Chat{kSession, {.from = 2, .older = 5}},
       R"({"from":2,"older":5,"session":"00000000-0000-0000-0000-00000000ABCD","type":"chat"})"},
      {"date in milliseconds", Stamp{base::Date::fromSecondsSince1970(1.5)},
       R"({"at":1500,"type":"stamp"})"},
      {"shared type, first case", CheckUsage{"r1"}, R"({"request":"r1","type":"usage"})"},
      {"shared type, second case", RefreshUsage{}, R"({"type":"usage"})"},
      {"hand-read enumeration", SetupRun{Action::Login}, R"({"action":"login","type":"setup"})"},
      {"type from the case", Net{true}, R"({"type":"net.join"})"},
      {"another type from the case", Net{false}, R"({"type":"net.leave"})"},
      {"unknown", Unknown{"x.y"}, R"({"type":"x.y"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.payload), c.written);
    const auto back = decode(c.written);
    // Asserts instead of expecting, because the next line takes the value and needs a successful
    // result.
    ASSERT_TRUE(back.isOk()) << back.error().description();
    EXPECT_EQ(back.value(), c.payload);
  }
}

TEST(MessageTable, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Payload> expected;  // nothing: fails
  };
  // The chat row without "from" shows that a rule inside a flattened record fails the whole
  // message. In the last row the Net row's empty type was never indexed, so an empty type string
  // falls through to Unknown.
  const Case cases[] = {
      {"lenient member of the wrong type", R"({"type":"say","text":"t","limit":"x"})", Say{"t", 0}},
      {"required member missing", R"({"type":"say","limit":1})", std::nullopt},
      {"flattened record's required member missing",
       R"({"type":"chat","session":"00000000-0000-0000-0000-00000000abcd"})", std::nullopt},
      {"lower-case UUID reads", R"({"type":"chat","session":"00000000-0000-0000-0000-00000000abcd","from":0})",
       Chat{kSession, {}}},
      {"fractional milliseconds", R"({"type":"stamp","at":1500.5})",
       Stamp{base::Date::fromMilliseconds(1500.5)}},
      {"unknown raw value makes the message unknown", R"({"type":"setup","action":"fly"})",
       Unknown{"setup"}},
      {"hand-read member still fails by its rule", R"({"type":"setup"})", std::nullopt},
      {"member picks the case", R"({"type":"usage","request":null})", RefreshUsage{}},
      {"row's empty own type is not read", R"({"type":""})", Unknown{""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.json);
    // Compares success with expectation first, so the value below is read just when decoding
    // succeeded.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(MessageTable, TypeStringsOfEveryRow) {
  EXPECT_EQ(table().typeOf(Say{}), "say");
  // encodeOnly removes a row from reading alone; its type string is still given for writing.
  EXPECT_EQ(table().typeOf(RefreshUsage{}), "usage");
  // The table answers nothing here even though the value carries a type string, which is left to
  // the caller to use.
  EXPECT_EQ(table().typeOf(Unknown{"z"}), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
