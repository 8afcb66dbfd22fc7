/*
 * Settles whether the desktop UI speaks Korean or English and hands out its texts in either
 * language. The choice flows one way: englishUi copies the locale variables into a map,
 * messageLocale picks the one that counts, and localeIsEnglish turns it into a flag that is kept
 * for the run. The text functions don't read that flag; the caller passes the language in. Fixed
 * sets come back as references to static tables, single sentences as new strings.
 */
#include "desktop/i18n/i18n.h"

#include <cstdlib>
#include <mutex>

namespace varnel::desktop {

bool localeIsEnglish(std::string_view locale) {
  // "ko", "ko_KR", "ko_KR.UTF-8", "ko@..." are Korean; "kok" (Konkani) is not.
  if (locale.starts_with("ko") &&
      (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@'))
    return false;
  // Drops the codeset and modifier, so "C.UTF-8" is compared as "C" and gives Korean;
  // "en_US.UTF-8" becomes "en_US" and gives English. With neither mark present, the whole name
  // stays.
  std::string_view base = locale.substr(0, locale.find_first_of(".@"));
  if (base.empty() || base == "C" || base == "POSIX") return false;
  return true;
}

std::string messageLocale(const EnvironmentMap& environment) {
  // The order is the precedence. An empty value counts as unset: LC_ALL="" with LANG="de_DE.UTF-8"
  // gives "de_DE.UTF-8".
  for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto found = environment.find(key);
    if (found != environment.end() && !found->second.empty()) return found->second;
  }
  return {};
}

bool englishUi() {
  static std::once_flag once;
  static bool english = false;
  // Concurrent first callers wait here until the lambda is done, so the read of `english` below
  // needs no lock.
  std::call_once(once, [] {
    EnvironmentMap environment;
    // getenv gives null for an unset variable, which must not be assigned to a std::string.
    for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* value = std::getenv(key)) environment[key] = value;
    english = localeIsEnglish(messageLocale(environment));
  });
  return english;
}

const PageTexts& pageTexts(bool english) {
  // Filled by position in the order of PageTexts; all fields are string views, so two swapped
  // texts would still compile.
  static const PageTexts korean{"ko", "모든 PC의 세션을, 한 화면에서", "노드를 찾는 중…",
                                "화면을 여는 중…", "다시 시도"};
  static const PageTexts englishTexts{"en", "Every session on every PC, on one screen",
                                      "Looking for the Varnel Code background service…", "Opening…",
                                      "Try again"};
  return english ? englishTexts : korean;
}

const TrayTexts& trayTexts(bool english) {
  static const TrayTexts korean{"Varnel Code 열기", "노드: 확인하는 중…", "끝내기"};
  static const TrayTexts inEnglish{"Open Varnel Code", "Background service: checking…", "Quit"};
  return english ? inEnglish : korean;
}

namespace texts {

// Returns a view of the caller's own characters, so the argument must outlive the result. Korean
// comes first, though the flag asks for English.
std::string_view pick(bool english, std::string_view korean, std::string_view englishText) {
  return english ? englishText : korean;
}

std::string finding(bool english) { return std::string(pageTexts(english).finding); }

std::string waitingForStart(bool english) {
  return std::string(pick(english, "노드가 켜지기를 기다리는 중…",
                          "Waiting for the background service to start…"));
}

std::string starting(bool english) {
  return std::string(pick(english, "노드를 켜는 중…", "Starting the background service…"));
}

// The bracketed label repeats the `retry` text of pageTexts by hand; change both together.
std::string fileMissing(bool english, std::string_view list) {
  if (english)
    return "A Varnel Code service file is missing: " + std::string(list) +
           "\nReinstall Varnel Code (or restore the file), then press [Try again].";
  return "노드 실행 파일이 없어요: " + std::string(list) +
         "\nVarnel Code를 다시 설치하거나 파일을 되살린 뒤 [다시 시도]를 눌러 주세요.";
}

std::string startError(bool english, std::string_view error) {
  // The view is copied into a string first because `+` needs one to append to.
  return std::string(
             pick(english, "노드를 켜지 못했어요: ", "Couldn't start the background service: ")) +
         std::string(error);
}

std::string anotherInstall(bool english, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (english)
    return "Another Varnel Code is using port " + p +
           ", so the background service on this PC couldn't start.\nTurn that one off and try "
           "again.";
  return "포트 " + p +
         "을(를) 다른 Varnel Code 노드가 쓰고 있어 이 PC의 노드가 켜지지 못했어요.\n그 노드를 끈 "
         "뒤 다시 시도해 주세요.";
}

std::string didNotStart(bool english, std::string_view logPath) {
  if (english) return "The background service didn't start.\nLog: " + std::string(logPath);
  return "노드가 켜지지 않았어요.\n기록: " + std::string(logPath);
}

std::string noAdminSecret(bool english) {
  return std::string(pick(english, "노드의 관리 비밀(admin.secret)을 읽지 못했어요.",
                          "Couldn't read the background service's admin secret (admin.secret)."));
}

std::string connectFailed(bool english, std::string_view error) {
  return std::string(pick(english, "노드에 연결하지 못했어요: ",
                          "Couldn't connect to the background service: ")) +
         std::string(error);
}

std::string pairCodeStatus(bool english, int status) {
  const std::string s = std::to_string(status);
  if (english) return "The background service didn't return a pairing code (HTTP " + s + ").";
  return "노드가 짝짓기 코드를 주지 않았어요 (HTTP " + s + ").";
}

std::string noPairCode(bool english) {
  return std::string(pick(english, "노드가 짝짓기 코드를 주지 않았어요.",
                          "The background service didn't return a pairing code."));
}

std::string agentWindowTitle(bool english) {
  return std::string(pick(english, "에이전트 대화", "Agent conversation"));
}

}  // namespace texts
}  // namespace varnel::desktop
