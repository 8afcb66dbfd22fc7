#include "node/core/chat/remote_copy.h"

#include <algorithm>
#include <utility>

#include "base/json/wire_json_members.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"

namespace varnel::core::RemoteCopy {

namespace {

using base::optionalStringMember;
using base::stringMember;
using base::trimmedStringMember;
using base::truncatedInteger;
using base::WireJSON;

// The member when it is an array of strings only; empty otherwise.
std::vector<std::string> stringList(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  const WireJSON::Array* elements = value ? value->arrayValue() : nullptr;
  std::vector<std::string> out;
  if (elements == nullptr) return out;
  for (const WireJSON& element : *elements) {
    const std::string* text = element.stringValue();
    if (text == nullptr) return {};
    out.push_back(*text);
  }
  return out;
}

// The member when it is an array of objects; entries without string "from" and
// "path" are skipped. No files for any other value.
std::vector<Result::File> fileList(const WireJSON& object) {
  const WireJSON* value = object["files"];
  const WireJSON::Array* elements = value ? value->arrayValue() : nullptr;
  std::vector<Result::File> out;
  if (elements == nullptr) return out;
  for (const WireJSON& element : *elements) {
    if (!element.isObject()) return {};
  }
  for (const WireJSON& element : *elements) {
    const std::string* from = stringMember(element, "from");
    const std::string* path = stringMember(element, "path");
    if (from == nullptr || path == nullptr) continue;
    const WireJSON* folder = element["folder"];
    out.push_back(Result::File{
        .from = *from, .path = *path, .isFolder = folder && folder->boolValue() == true});
  }
  return out;
}

bool isCopySeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool isTool(std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

std::string_view rawValue(Direction direction) {
  return direction == Direction::Put ? "put" : "get";
}

std::optional<Direction> directionFromRaw(std::string_view raw) {
  if (raw == "put") return Direction::Put;
  if (raw == "get") return Direction::Get;
  return std::nullopt;
}

std::string_view Result::rawValue(State state) {
  return state == State::Copying ? "copying" : "done";
}

std::optional<Result::State> Result::stateFromRaw(std::string_view raw) {
  if (raw == "copying") return State::Copying;
  if (raw == "done") return State::Done;
  return std::nullopt;
}

std::optional<Result> Result::parse(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto parsed = WireJSON::parse(text);
  if (!parsed.isOk() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  const std::string* stateText = stringMember(object, "state");
  const std::string* directionText = stringMember(object, "direction");
  const std::string* transfer = stringMember(object, "transfer");
  const std::string* machine = stringMember(object, "machine");
  if (!stateText || !directionText || !transfer || !machine) return std::nullopt;
  auto state = stateFromRaw(*stateText);
  auto direction = directionFromRaw(*directionText);
  if (!state || !direction) return std::nullopt;
  return Result{
      .state = *state,
      .direction = *direction,
      .transfer = *transfer,
      .machine = *machine,
      .paths = stringList(object, "paths"),
      .folder = optionalStringMember(object, "folder").value_or(""),
      .files = fileList(object),
      .skipped = stringList(object, "skipped"),
      .failed = stringList(object, "failed"),
      .bytes = truncatedInteger(object["bytes"]).value_or(0),
      .total = truncatedInteger(object["total"]),
      .elapsed = truncatedInteger(object["elapsed"]).value_or(0),
      .source = optionalStringMember(object, "source"),
      .next = optionalStringMember(object, "next"),
  };
}

std::string displayName(std::string_view path) {
  std::string_view text = base::text::trimmingWhitespaceAndNewlines(path);
  while (!text.empty() && isCopySeparator(text.back()) && base::text::graphemeCount(text) >= 2) {
    text.remove_suffix(1);
  }
  // The last non-empty piece between separators.
  std::string_view piece;
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t separator = text.find_last_of("/\\", end - 1);
    const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
    if (begin < end) {
      piece = text.substr(begin, end - begin);
      break;
    }
    if (separator == std::string_view::npos) break;
    end = separator;
  }
  if (piece.empty() || piece == "~" || piece.back() == ':') return std::string(text);
  return std::string(piece);
}

std::string names(const std::vector<std::string>& paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) joined += ", ";
    joined += displayName(paths[i]);
  }
  if (paths.size() > 3) joined += ", …";
  return joined;
}

std::string line(Direction direction, std::string_view machine,
                 const std::vector<std::string>& paths) {
  std::string shown = names(paths);
  if (machine.empty()) return shown;
  if (shown.empty()) return std::string(machine);
  std::string out(machine);
  out += direction == Direction::Put ? " ← " : " → ";
  out += shown;
  return out;
}

std::vector<std::string> pathArguments(const WireJSON& input) {
  const WireJSON* value = input["paths"];
  const WireJSON::Array* elements = value ? value->arrayValue() : nullptr;
  std::vector<std::string> out;
  if (elements == nullptr) return out;
  for (const WireJSON& element : *elements) {
    if (const std::string* text = element.stringValue()) out.push_back(*text);
  }
  return out;
}

std::optional<std::string> title(std::string_view name, const WireJSON& input) {
  if (name != putTool && name != getTool) return std::nullopt;
  return line(name == putTool ? Direction::Put : Direction::Get,
              trimmedStringMember(input, "machine"), pathArguments(input));
}

std::optional<wire::WireText> permissionText(std::string_view name, const WireJSON& input) {
  if (name != putTool && name != getTool) return std::nullopt;
  std::string machine = trimmedStringMember(input, "machine");
  if (machine.empty()) return std::nullopt;
  return wire::WireText::remoteCopyTitle(name == putTool, std::move(machine),
                                         names(pathArguments(input)));
}

std::optional<std::string> permissionTitle(std::string_view name, const WireJSON& input) {
  if (name != putTool && name != getTool) return std::nullopt;
  if (auto text = permissionText(name, input)) {
    if (auto korean = text->korean()) return korean;
  }
  return names(pathArguments(input));
}

}  // namespace varnel::core::RemoteCopy
