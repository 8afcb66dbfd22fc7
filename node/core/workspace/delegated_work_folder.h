#pragma once
// DelegatedWorkFolder: when an agent on another PC opens a session here in the
// user's home folder or a root folder, the session gets a fresh task folder of
// its own under "~/Varnel Tasks", named after the date and the task.
//
//   if (DelegatedWorkFolder::needsWorkFolder(folder, home))
//     folder = DelegatedWorkFolder::path(home, "Fix the login page", ymd, exists);
//     // ".../Varnel Tasks/2026-03-05-fix-the-login"
//
// Thread safety: pure functions (the existence test is the caller's); safe from
// any thread.

#include <functional>
#include <string>
#include <string_view>

namespace varnel::core::DelegatedWorkFolder {

inline constexpr std::string_view kParentName = "Varnel Tasks";

struct Day {
  int year = 0;
  int month = 0;
  int day = 0;
};

// The home folder itself or a root folder ("/", "C:", "C:/").
bool needsWorkFolder(std::string_view folder, std::string_view home);
// A folder inside "<home>/Varnel Tasks" (the parent itself is none).
bool isWorkFolder(std::string_view folder, std::string_view home);
// At most three lower-case words of the task joined with "-", at most 24
// characters; "task" when the text has no word.
std::string shortName(std::string_view task);
// "<home>/Varnel Tasks/<yyyy-mm-dd>-<short name>", with "-2", "-3", ... when that
// path exists.
std::string path(std::string_view home, std::string_view task, Day day,
                 const std::function<bool(const std::string&)>& exists);

}  // namespace varnel::core::DelegatedWorkFolder
