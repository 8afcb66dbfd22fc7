#include "desktop/requests/notices.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

// The query as a page writes it: each value form-encoded.
std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string notice(std::string_view extra = "") {
  return R"({"machine":"m","session":"s","title":"T","body":"B")" + std::string(extra) + "}";
}

TEST(NoticeRequest, ShowAndDismissQueries) {
  struct Case {
    const char* what;
    std::string path;
    std::string query;
    std::size_t shown;
    std::vector<std::string> withdrawn;
  };
  const std::string six = "[" + notice() + "," + notice() + "," + notice() + "," + notice() + "," +
                          notice() + "," + notice() + "]";
  std::string sixty = "[";
  for (int i = 0; i < 60; ++i) sixty += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  sixty += "]";
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("t" + std::to_string(i));
  const Case cases[] = {
      {"one notice", "/show", "n=" + encoded("[" + notice() + "]"), 1, {}},
      {"six notices show four", "/show", "n=" + encoded(six), 4, {}},
      {"one without a body spoils the list",
       "/show",
       "n=" + encoded("[" + notice() + R"(,{"machine":"m","session":"s","title":"T"}])"),
       0,
       {}},
      {"a wrong type spoils it",
       "/show",
       "n=" + encoded("[" + notice(R"(,"sound":"yes")") + "]"),
       0,
       {}},
      {"n not an array", "/show", "n=" + encoded(notice()), 0, {}},
      {"bad JSON", "/show", "n=%5B", 0, {}},
      {"null id and tag are absent",
       "/show",
       "n=" + encoded("[" + notice(R"(,"id":null,"tag":null)") + "]"),
       1,
       {}},
      {"show withdraws too, empties dropped",
       "/show",
       "n=" + encoded("[" + notice() + "]") + "&d=" + encoded(R"(["a","","b"])"),
       1,
       {"a", "b"}},
      {"the first n counts",
       "/show",
       "n=" + encoded("[" + notice() + "]") + "&n=" + encoded(six),
       1,
       {}},
      {"dismiss ignores n",
       "/dismiss",
       "n=" + encoded("[" + notice() + "]") + "&d=" + encoded(R"(["x"])"),
       0,
       {"x"}},
      {"sixty tags withdraw fifty", "/dismiss", "d=" + encoded(sixty), 0, fifty},
      {"d with a number withdraws nothing", "/dismiss", "d=" + encoded(R"(["a",1])"), 0, {}},
  };
  for (const Case& c : cases) {
    auto request = noticeRequest(c.path, c.query);
    ASSERT_TRUE(request.has_value()) << c.what;
    EXPECT_EQ(request->show.size(), c.shown) << c.what;
    EXPECT_EQ(request->withdraw, c.withdrawn) << c.what;
  }
  for (const char* path : {"/", "/show/", "/Show", "/dismissed", ""})
    EXPECT_EQ(noticeRequest(path, "d=%5B%22a%22%5D"), std::nullopt) << path;
}

TEST(NoticeRequest, MembersAsTheNoticeGivesThem) {
  auto request = noticeRequest(
      "/show", "n=" + encoded(R"([{"machine":"pc","session":"42","external":true,"title":"제목",)"
                              R"("body":"내용 a+b","sound":true,"id":"n1","tag":"","x":[1]}])"));
  ASSERT_TRUE(request && request->show.size() == 1);
  EXPECT_EQ(request->show[0], (Notice{"pc", "42", true, "제목", "내용 a+b", true, "n1", ""}));
  // A "+" in a value is a blank: the page form-encodes its "+" as %2B.
  auto plus = noticeRequest("/dismiss", "d=[\"a+b\"]");
  EXPECT_EQ(plus->withdraw, std::vector<std::string>{"a b"});
}

TEST(NoticeTexts, ClipTagEscapeAndClick) {
  const std::string exact(240, 'x');
  EXPECT_EQ(clipNoticeText("  " + std::string(300, 'y') + "\n "), std::string(240, 'y') + "…");
  EXPECT_EQ(clipNoticeText(exact), exact);
  std::string korean;
  for (int i = 0; i < 241; ++i) korean += "가";
  EXPECT_EQ(clipNoticeText(korean), korean.substr(0, 240 * 3) + "…");
  EXPECT_EQ(clipNoticeText("\u3000 hi \u00a0"), "hi");

  EXPECT_EQ(noticeTag(""), "cbf29ce484222325");
  EXPECT_EQ(noticeTag("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(noticeTag("foobar"), "85944171f73967e8");

  EXPECT_EQ(markupEscaped(R"(<b>A & 'B' "C"</b>)"),
            "&lt;b&gt;A &amp; &apos;B&apos; &quot;C&quot;&lt;/b&gt;");

  EXPECT_EQ(
      noticeClickScript(Notice{.machine = "m", .session = "s"}),
      R"(window.varnelOpenNotice && window.varnelOpenNotice({"external":false,"machine":"m","session":"s"}))");
  EXPECT_EQ(
      noticeClickScript(Notice{.machine = "m\"", .session = "s", .external = true, .id = "i"}),
      R"(window.varnelOpenNotice && window.varnelOpenNotice({"external":true,"id":"i","machine":"m\"","session":"s"}))");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
