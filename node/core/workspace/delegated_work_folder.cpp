/*
 * Decides whether a session folder must be replaced by a task folder and builds the path of that
 * folder. Both folder tests compare normalized copies, so separators, letter case and trailing
 * slashes don't matter. The path builder works on the home path as given and keeps its case,
 * because its result is used as a real path. Nothing here touches the disk; existence is asked
 * through the callback.
 */
#include "node/core/workspace/delegated_work_folder.h"

#include <cstdio>
#include <vector>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"

namespace varnel::core::DelegatedWorkFolder {
namespace {

constexpr std::size_t kMaxName = 24;

// ASCII only, for drive letters; the words of a task are found with base::text::isLetter instead.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Backslashes as slashes, no trailing "/", lower case, and "/c:" read as "c:".
std::string comparisonForm(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  text = base::text::lowercased(text);
  // Must follow the slash conversion and trimming: "/C:\" becomes "/C:/", "/C:", "/c:" and here
  // "c:", which isRoot accepts.
  if (text.size() >= 3 && text[0] == '/' && isLetter(text[1]) && text[2] == ':') text.erase(0, 1);
  return text;
}

bool isRoot(std::string_view form) {
  return form == "/" || (form.size() == 2 && isLetter(form[0]) && form[1] == ':') ||
         (form.size() == 3 && isLetter(form[0]) && form[1] == ':' && form[2] == '/');
}

}  // namespace

bool needsWorkFolder(std::string_view folder, std::string_view home) {
  const std::string form = comparisonForm(folder);
  return form == comparisonForm(home) || isRoot(form);
}

bool isWorkFolder(std::string_view folder, std::string_view home) {
  // The closing "/" keeps out siblings such as "Varnel Tasks2", and also the parent itself, whose
  // own trailing slash comparisonForm has removed.
  const std::string prefix = comparisonForm(home) + "/" + base::text::lowercased(kParentName) + "/";
  const std::string form = comparisonForm(folder);
  return form.size() > prefix.size() && form.compare(0, prefix.size(), prefix) == 0;
}

// Words are runs of letters and numbers, so "v2" stays whole and any other character separates.
std::string shortName(std::string_view task) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t at = 0; at < task.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(task, at);
    if (base::text::isLetter(scalar.value) || base::text::isNumber(scalar.value)) {
      current.append(task.substr(at, scalar.length));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    }
    at += scalar.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return "task";
  if (words.size() > 3) words.resize(3);
  std::string name;
  for (const std::string& raw : words) {
    const std::string word = base::text::lowercased(raw);
    const std::string candidate = name.empty() ? word : name + "-" + word;
    // Counts the joining "-" too: 20 + 1 + 5 = 26 is over the limit, so the second word is dropped
    // whole. Stopping here, rather than skipping on, keeps the name a run of the task's first
    // words.
    if (base::text::graphemeCount(candidate) > kMaxName) break;
    name = candidate;
  }
  // Reached only when the first word alone is too long; it is then cut between characters, never
  // inside one.
  if (name.empty()) {
    name = std::string(base::text::graphemePrefix(base::text::lowercased(words.front()), kMaxName));
  }
  return name;
}

std::string path(std::string_view home, std::string_view task, Day day,
                 const std::function<bool(const std::string&)>& exists) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.year, day.month, day.day);
  std::string base(home);
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  const std::string candidate =
      base + "/" + std::string(kParentName) + "/" + date + "-" + shortName(task);
  if (!exists(candidate)) return candidate;
  // Ends only once the callback reports a free path. The number comes after the short name's limit
  // has been applied, so it is never cut off.
  for (int n = 2;; ++n) {
    const std::string numbered = candidate + "-" + std::to_string(n);
    if (!exists(numbered)) return numbered;
  }
}

}  // namespace varnel::core::DelegatedWorkFolder
