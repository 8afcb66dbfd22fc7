/*
 * Turns the JSON input of a question into UserQuestion values, leaving out what lacks its required
 * text. parse walks the "questions" array and uses optionsOf for each element's choices; both read
 * strings through stringMember, so a missing member and one of the wrong type are treated alike.
 */
#include "node/core/user_question.h"

namespace varnel::core {
namespace {

using base::WireJSON;

std::optional<std::string> stringMember(const WireJSON& value, std::string_view key) {
  const WireJSON* member = value[key];
  if (member == nullptr || !member->isString()) return std::nullopt;
  return *member->stringValue();
}

std::vector<UserQuestion::Option> optionsOf(const WireJSON& element) {
  std::vector<UserQuestion::Option> options;
  const WireJSON* list = element["options"];
  // No list means no options; the question itself is kept.
  if (list == nullptr || !list->isArray()) return options;
  for (const WireJSON& entry : *list->arrayValue()) {
    std::optional<std::string> label = stringMember(entry, "label");
    // An option without a label is skipped, while a missing description is kept as empty.
    if (!label) continue;
    options.push_back(
        {.label = std::move(*label), .description = stringMember(entry, "description")});
  }
  return options;
}

}  // namespace

std::vector<UserQuestion> UserQuestion::parse(const WireJSON& input) {
  std::vector<UserQuestion> questions;
  const WireJSON* list = input["questions"];
  if (list == nullptr || !list->isArray()) return questions;
  for (const WireJSON& element : *list->arrayValue()) {
    std::optional<std::string> question = stringMember(element, "question");
    if (!question) continue;
    const WireJSON* multiSelect = element["multiSelect"];
    questions.push_back({
        .question = std::move(*question),
        .header = stringMember(element, "header"),
        .options = optionsOf(element),
        .multiSelect = multiSelect != nullptr && multiSelect->boolValue() == true,
    });
  }
  return questions;
}

}  // namespace varnel::core
