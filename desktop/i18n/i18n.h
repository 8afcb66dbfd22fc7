#pragma once
// The desktop app's UI language and its texts. Every user-visible text exists in Korean and
// in English; `englishUi()` picks one for the whole run. Lines of app.log are Korean in both.
//
//   localeIsEnglish("ko_KR.UTF-8")   // false
//   localeIsEnglish("C")             // false: C and POSIX give Korean, as a neutral UI does
//   localeIsEnglish("de_DE.UTF-8")   // true
//
// Threading contract: pure functions; `englishUi` computes its answer once (thread-safe)
// and never again during the run.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace varnel::desktop {

using EnvironmentMap = std::map<std::string, std::string>;

// Whether a locale name gives English texts: every language but Korean ("ko", "ko_KR...")
// and the neutral ones ("C", "POSIX", "C.UTF-8", empty).
bool localeIsEnglish(std::string_view locale);
// The locale that messages follow: the first non-empty of LC_ALL, LC_MESSAGES and LANG
// (empty when none is set).
std::string messageLocale(const EnvironmentMap& environment);
// The process-wide flag: computed from the process environment on first use.
bool englishUi();

// A text of a lower layer (a refusal, a failure) that the app may show: the UI shows it in
// its language, app.log gets the Korean one. An English sentence never carries a Korean
// detail, nor the reverse.
struct TwoLanguageText {
  std::string korean;
  std::string english;
  const std::string& in(bool englishText) const { return englishText ? english : korean; }
  bool operator==(const TwoLanguageText&) const = default;
};

// The waiting page's texts (`ui_text`).
struct PageTexts {
  std::string_view lang;
  std::string_view tagline;
  std::string_view finding;
  std::string_view opening;
  std::string_view retry;
};
const PageTexts& pageTexts(bool english);

// The tray menu's fixed texts; its status line starts with `checking` (the watchdog's texts
// replace it) and its version line is "Varnel Code <version>" in both languages.
struct TrayTexts {
  std::string_view open;
  std::string_view checking;
  std::string_view quit;
};
const TrayTexts& trayTexts(bool english);

// The start flow's and the windows' texts, in the UI language given.
namespace texts {
std::string_view pick(bool english, std::string_view korean, std::string_view englishText);
std::string finding(bool english);
std::string waitingForStart(bool english);
std::string starting(bool english);
std::string fileMissing(bool english, std::string_view list);
std::string startError(bool english, std::string_view error);
std::string anotherInstall(bool english, std::uint16_t port);
std::string didNotStart(bool english, std::string_view logPath);
std::string noAdminSecret(bool english);
std::string connectFailed(bool english, std::string_view error);
std::string pairCodeStatus(bool english, int status);
std::string noPairCode(bool english);
std::string agentWindowTitle(bool english);
}  // namespace texts

}  // namespace varnel::desktop
