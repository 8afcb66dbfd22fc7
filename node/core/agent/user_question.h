#pragma once
// UserQuestion: one question of Claude Code's "AskUserQuestion" tool, with the
// options the user chooses from.
//
// Where the input comes from: the tool's input as the permission hook carries it
// ({"questions": [{"question", "header", "options": [{"label",
// "description"}], "multiSelect"}]}). Elements that do not read are skipped, so
// a newer or malformed input gives fewer questions, never a failure.
//
//   auto questions = UserQuestion::parse(input);
//   questions[0].options[1].label;   // "Meson"
//
// Thread safety: plain values; parse is a pure function.

#include <optional>
#include <string>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core {

struct UserQuestion {
  struct Option {
    std::string label{};
    std::optional<std::string> description{};
    bool operator==(const Option&) const = default;
  };

  std::string question{};
  // A short heading for the question.
  std::optional<std::string> header{};
  std::vector<Option> options{};
  // More than one option may be chosen.
  bool multiSelect = false;

  // The questions of a tool input, in order. An input that is not an object or
  // whose "questions" is not an array gives none; an element without a string
  // "question" is skipped, as is an option without a string "label". Pure.
  static std::vector<UserQuestion> parse(const base::WireJSON& input);

  bool operator==(const UserQuestion&) const = default;
};

}  // namespace varnel::core
