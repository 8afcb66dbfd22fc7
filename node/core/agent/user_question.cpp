/*
 * Reads a tool input leniently: an entry without its required string is dropped, while a bad
 * optional part falls back to absent, empty or false. parse walks the questions and leaves each
 * one's choices to optionsOf.
 */
#include "node/core/agent/user_question.h"

#include "base/json/wire_json_members.h"

namespace varnel::core {
namespace {

using base::optionalStringMember;
using base::WireJSON;

// The order is kept but skipped entries leave no gap, so a position in the result may differ from
// the position in the input.
std::vector<UserQuestion::Option> optionsOf(const WireJSON& element) {
  std::vector<UserQuestion::Option> options;
  const WireJSON* list = element["options"];
  if (list == nullptr || !list->isArray()) return options;
  for (const WireJSON& entry : *list->arrayValue()) {
    std::optional<std::string> label = optionalStringMember(entry, "label");
    if (!label) continue;
    options.push_back(
        {.label = std::move(*label), .description = optionalStringMember(entry, "description")});
  }
  return options;
}

}  // namespace

std::vector<UserQuestion> UserQuestion::parse(const WireJSON& input) {
  std::vector<UserQuestion> questions;
  const WireJSON* list = input["questions"];
  if (list == nullptr || !list->isArray()) return questions;
  for (const WireJSON& element : *list->arrayValue()) {
    std::optional<std::string> question = optionalStringMember(element, "question");
    if (!question) continue;
    // Only a JSON true counts; a missing member, the text "true" or the number 1 gives false.
    const WireJSON* multiSelect = element["multiSelect"];
    questions.push_back({
        .question = std::move(*question),
        .header = optionalStringMember(element, "header"),
        .options = optionsOf(element),
        .multiSelect = multiSelect != nullptr && multiSelect->boolValue() == true,
    });
  }
  return questions;
}

}  // namespace varnel::core
