/*
 * Converts the answer record of the copy tools to and from JSON, and builds the short texts that
 * describe a copy call. parse() and json() share one field table for the record but handle "files"
 * separately, so that a bad entry need not cost the whole answer. For a call, pathArguments()
 * reads the input, names() shortens the paths through displayName(), and line() joins them with
 * the machine; title() and the permission functions build on these.
 */
#include "node/core/chat/remote_copy.h"

#include <algorithm>
#include <utility>

#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/record_coding.h"
#include "base/json/wire_json_members.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"

namespace varnel::core::RemoteCopy {

// The unnamed parameter only selects the overload by its type.
std::span<const base::EnumName<Direction>> enumNames(Direction) {
  // Static, because the returned span points into this array after the function has ended.
  static constexpr base::EnumName<Direction> kNames[] = {{Direction::Put, "put"},
                                                         {Direction::Get, "get"}};
  return kNames;
}

std::span<const base::EnumName<Result::State>> enumNames(Result::State) {
  using S = Result::State;
  static constexpr base::EnumName<S> kNames[] = {{S::Copying, "copying"}, {S::Done, "done"}};
  return kNames;
}

namespace {

using base::lenient;
using base::need;
using base::trimmedStringMember;
using base::WireJSON;

// An entry needs both "from" and "path" to decode; "folder" may be missing and is written only for
// folders.
const auto kCopiedFileFields = base::recordFields<Result::File>(
    need("from", &Result::File::from), need("path", &Result::File::path),
    lenient("folder", &Result::File::isFolder).omitWhen(false));

}  // namespace

void wireDecode(const WireJSON& value, const base::CodingOptions& options, Result::File& out) {
  kCopiedFileFields.decode(value, options, out);
}

WireJSON wireEncode(const Result::File& value, const base::CodingOptions& options) {
  return kCopiedFileFields.encode(value, options);
}

namespace {

// Every member but "files", whose entries are judged one by one (below).
const auto kCopyResultFields = base::recordFields<Result>(
    need("state", &Result::state), need("direction", &Result::direction),
    need("transfer", &Result::transfer), need("machine", &Result::machine),
    lenient("paths", &Result::paths), lenient("folder", &Result::folder),
    lenient("skipped", &Result::skipped).omitWhen({}),
    lenient("failed", &Result::failed).omitWhen({}), lenient("bytes", &Result::bytes),
    lenient("total", &Result::total), lenient("elapsed", &Result::elapsed),
    lenient("source", &Result::source), lenient("next", &Result::next));

// The entries of "files" that read as files, when every entry is an object; no files for
// any other value.
std::vector<Result::File> readableFiles(const WireJSON* value, const base::CodingOptions& options) {
  const WireJSON::Array* elements = value ? value->arrayValue() : nullptr;
  std::vector<Result::File> out;
  if (elements == nullptr) return out;
  // One element that is not an object empties the whole list, whereas an object that fails to
  // decode drops only itself. With a good entry beside the number 3 the result is no files; with
  // the same entry beside {} it is one file.
  if (!std::all_of(elements->begin(), elements->end(),
                   [](const WireJSON& element) { return element.isObject(); })) {
    return out;
  }
  for (const WireJSON& element : *elements) {
    if (auto file = base::decodeValue<Result::File>(element, options); file.isOk()) {
      out.push_back(std::move(file).value());
    }
  }
  return out;
}

bool isCopySeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Leaves `files` alone, as the field table has no such member; parse() fills it in a second step.
void wireDecode(const WireJSON& value, const base::CodingOptions& options, Result& out) {
  kCopyResultFields.decode(value, options, out);
}

bool isTool(std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// The base:: qualifier matters: an unqualified call would find this function again and recurse
// without end.
std::string_view rawValue(Direction direction) { return base::rawValue(direction); }

std::string_view Result::rawValue(State state) { return base::rawValue(state); }

std::optional<Result::State> Result::stateFromRaw(std::string_view raw) {
  return base::enumFromRaw<State>(raw);
}

std::optional<Result> Result::parse(std::string_view text) {
  // Turns away plain-text answers before any parsing. Leading whitespace is not skipped, so " {}"
  // gives nothing.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto parsed = WireJSON::parse(text);
  if (!parsed.isOk()) return std::nullopt;
  auto result = base::decodeValue<Result>(parsed.value(), {});
  if (!result.isOk()) return std::nullopt;
  // Read from the parsed JSON again, since the decoded record does not carry the entries.
  result.value().files = readableFiles(parsed.value()["files"], {});
  return std::move(result).value();
}

std::string Result::json() const {
  WireJSON object = kCopyResultFields.encode(*this, {});
  WireJSON fileList = WireJSON::array();
  // Added by hand because the field table leaves them out. An empty list is still written as an
  // empty array, and the sorted key order makes the moment of insertion irrelevant.
  for (const File& file : files) fileList.push(wireEncode(file, {}));
  object.set("files", std::move(fileList));
  auto text = base::writeJson(
      object, {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
  return text.isOk() ? std::move(text).value() : std::string("{}");
}

std::string displayName(std::string_view path) {
  std::string_view text = base::text::trimmingWhitespaceAndNewlines(path);
  // Stops at one remaining character, so "/" stays "/" while "/home/a/docs/" becomes
  // "/home/a/docs".
  while (!text.empty() && isCopySeparator(text.back()) && base::text::graphemeCount(text) >= 2) {
    text.remove_suffix(1);
  }
  // The last non-empty piece between separators.
  std::string_view piece;
  std::size_t end = text.size();
  while (end > 0) {
    // Searches backwards from the last character before `end`; the loop condition keeps end - 1
    // from wrapping. In "/home/a/docs" the separator is found at 7, so the piece runs from 8 to 12
    // and is "docs".
    const std::size_t separator = text.find_last_of("/\\", end - 1);
    const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
    if (begin < end) {
      piece = text.substr(begin, end - begin);
      break;
    }
    if (separator == std::string_view::npos) break;
    end = separator;
  }
  // The emptiness test must come first, as back() needs a character. A last part ending in a colon
  // returns the whole text, so "/mnt/C:" is not cut to "C:".
  if (piece.empty() || piece == "~" || piece.back() == ':') return std::string(text);
  return std::string(piece);
}

std::string names(const std::vector<std::string>& paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) joined += ", ";
    joined += displayName(paths[i]);
  }
  // Three paths show in full; with a, b, c and d the text is "a, b, c, …".
  if (paths.size() > 3) joined += ", …";
  return joined;
}

std::string line(Direction direction, std::string_view machine,
                 const std::vector<std::string>& paths) {
  std::string shown = names(paths);
  // Also covers the case where both are missing, which gives an empty text.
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
  // A missing "paths" and one that is not an array both count as no paths, so a title then shows
  // the machine alone.
  if (elements == nullptr) return out;
  for (const WireJSON& element : *elements) {
    if (const std::string* text = element.stringValue()) out.push_back(*text);
  }
  return out;
}

// For put and get there is a title even when the input is empty; it is then an empty string, not
// nothing.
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
  // Falls through to the bare names when the machine is blank, because permissionText() then gives
  // nothing, and also when the text has no Korean form.
  if (auto text = permissionText(name, input)) {
    if (auto korean = text->korean()) return korean;
  }
  return names(pathArguments(input));
}

}  // namespace varnel::core::RemoteCopy
