/*
 * Checks the interface language choice: which locale strings give English, which environment
 * variable supplies the locale, and how the page and message texts read in Korean and English.
 */
#include "desktop/i18n/i18n.h"

#include <gtest/gtest.h>

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

TEST(UiLanguage, KoreanNeutralOrEnglish) {
  struct Case {
    const char* locale;
    // The neutral locales C, POSIX and the empty string count as Korean here. kok_IN guards the
    // match on the whole language code: it begins with "ko" yet is a different language, so a
    // plain prefix test would fail this row.
    bool english;
  } cases[] = {
      {"ko_KR.UTF-8", false}, {"ko", false},         {"ko_KR", false}, {"ko@x", false},
      {"C", false},           {"C.UTF-8", false},    {"POSIX", false}, {"", false},
      {"en_US.UTF-8", true},  {"ja_JP.UTF-8", true}, {"zh_CN", true},  {"kok_IN", true},
      {"de", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(localeIsEnglish(c.locale), c.english);
  }
}

TEST(UiLanguage, MessagesFollowLcAllThenLcMessagesThenLang) {
  EXPECT_EQ(messageLocale({{"LANG", "en_US"}, {"LC_MESSAGES", "ko_KR"}}), "ko_KR");
  EXPECT_EQ(messageLocale({{"LANG", "ko_KR"}, {"LC_ALL", "de_DE"}, {"LC_MESSAGES", "ja"}}),
            "de_DE");
  // An empty LC_ALL counts as unset, so the lookup goes on to LANG.
  EXPECT_EQ(messageLocale({{"LANG", "en_US"}, {"LC_ALL", ""}}), "en_US");
  EXPECT_EQ(messageLocale({}), "");
}

TEST(Texts, BothLanguages) {
  EXPECT_EQ(pageTexts(false).finding, "노드를 찾는 중…");
  EXPECT_EQ(pageTexts(true).finding, "Looking for the Varnel Code background service…");
  EXPECT_EQ(texts::anotherInstall(false, 7780),
            "포트 7780을(를) 다른 Varnel Code 노드가 쓰고 있어 이 PC의 노드가 켜지지 못했어요.\n"
            "그 노드를 끈 뒤 다시 시도해 주세요.");
  EXPECT_EQ(texts::didNotStart(true, "/s/node.log"),
            "The background service didn't start.\nLog: /s/node.log");
  EXPECT_EQ(texts::pairCodeStatus(false, 403), "노드가 짝짓기 코드를 주지 않았어요 (HTTP 403).");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
