#include "node/wire/state/wire_notice.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

const base::Uuid kNode = *base::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
const base::Uuid kSession = *base::Uuid::parse("0F0F0F0F-1111-2222-3333-ABCDEFABCDEF");
constexpr const char* kSessionText = "0F0F0F0F-1111-2222-3333-ABCDEFABCDEF";

WireNotice notice() {
  return WireNotice{.id = WireNotice::idFor(kNode, kSession, 7),
                    .session = kSession,
                    .kind = WireNotice::Kind::Finished,
                    .title = "my-app",
                    .body = "작업을 마쳤어요",
                    .at = base::Date::fromMilliseconds(1500)};
}

TEST(WireNotice, IdIsLowerCaseWithSequence) {
  const std::string id = WireNotice::idFor(kNode, kSession, 7);
  EXPECT_EQ(id.size(), 75u);
  EXPECT_EQ(id, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee/0f0f0f0f-1111-2222-3333-abcdefabcdef/7");
  EXPECT_EQ(WireNotice::idFor(kNode, kSession, -12).substr(74), "-12");
}

TEST(WireNotice, ExternalWrittenOnlyWhenPresent) {
  WireNotice own = notice();
  EXPECT_EQ(MUST(encodeWire(own)),
            std::string(R"({"at":1500,"body":"작업을 마쳤어요","id":")") + own.id +
                R"(","kind":"finished","session":")" + kSessionText + R"(","title":"my-app"})");
  WireNotice outside = notice();
  outside.external = true;
  outside.bodyText = WireText::notice(WireText::Code::NoticeFinishedExternal, std::nullopt);
  const std::string text = MUST(encodeWire(outside));
  EXPECT_NE(text.find(R"("external":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("bodyText":{"code":"notice.finishedExternal"})"), std::string::npos);
  EXPECT_EQ(decodeWire<WireNotice>(text).value(), outside);
}

TEST(WireNotice, Reading) {
  struct Case {
    const char* name;
    const char* kind;  // JSON text of "kind"
    const char* extra;
    bool ok;
    WireNotice::Kind expected;
  };
  using K = WireNotice::Kind;
  const Case cases[] = {
      {"finished", R"("finished")", "", true, K::Finished},
      {"permission", R"("permission")", "", true, K::Permission},
      {"exited", R"("exited")", "", true, K::Exited},
      {"shared", R"("shared")", "", true, K::Shared},
      {"upper case kind falls back", R"("Exited")", "", true, K::Finished},
      {"newer kind falls back", R"("question")", "", true, K::Finished},
      {"number kind fails", "3", "", false, K::Finished},
      {"null kind fails", "null", "", false, K::Finished},
      {"null bodyText and external are absent", R"("exited")",
       R"(,"bodyText":null,"external":null)", true, K::Exited},
      {"bad bodyText fails", R"("exited")", R"(,"bodyText":{"args":{}})", false, K::Finished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = std::string(R"({"id":"x","session":")") +
                             "0f0f0f0f-1111-2222-3333-abcdefabcdef" + R"(","kind":)" + c.kind +
                             R"(,"title":"t","body":"b","at":1)" + c.extra + "}";
    const auto decoded = decodeWire<WireNotice>(json);
    ASSERT_EQ(decoded.isOk(), c.ok) << json;
    if (c.ok) {
      EXPECT_EQ(decoded.value().kind, c.expected);
      EXPECT_EQ(decoded.value().session, kSession);
      EXPECT_EQ(decoded.value().bodyText, std::nullopt);
    }
  }
}

TEST(WireNotice, RequiredMembers) {
  for (const char* key : {"id", "session", "kind", "title", "body", "at"}) {
    SCOPED_TRACE(key);
    base::WireJSON object = wireEncode(notice(), WireCoding::kOptions);
    auto& members = *object.mutableObject();
    std::erase_if(members, [&](const base::WireJSONMember& m) { return m.key == key; });
    EXPECT_TRUE(base::decodeValue<WireNotice>(object, WireCoding::kOptions).isError());
  }
}

TEST(WireNotice, EqualityIncludesBodyText) {
  WireNotice withText = notice();
  withText.bodyText = WireText::notice(WireText::Code::NoticeFinished, std::nullopt);
  EXPECT_NE(notice(), withText);
  WireNotice later = notice();
  later.at = base::Date::fromMilliseconds(1501);
  EXPECT_NE(notice(), later);
}

TEST(WireNotice, KindOfWatchEvent) {
  using E = SessionWatch::Event::Kind;
  EXPECT_EQ(WireNotice::kindOf(E::Finished), WireNotice::Kind::Finished);
  EXPECT_EQ(WireNotice::kindOf(E::NeedsPermission), WireNotice::Kind::Permission);
  EXPECT_EQ(WireNotice::kindOf(E::Exited), WireNotice::Kind::Exited);
}

}  // namespace
}  // namespace varnel::wire
