/*
 * Turns a main transcript's path into the paths of its subagent files, and finds a subagent by
 * searching their metadata. The lookup lists the folder, decodes one metadata file after another
 * and turns the matching file's name back into an agent id; building a path from an id goes
 * through the character check first. Separately, it decides whether a subagent's permission
 * request may pass without asking and words the note for it. No state is kept between calls, so
 * each lookup reads the folder again.
 */
#include "node/core/transcript/subagent_records.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/chat/chat_item.h"
#include "node/core/transcript/read_only_file.h"
#include "node/core/session/turn_activity.h"

namespace varnel::core {

namespace {

// A larger metadata file counts as unreadable, and the lookup passes over it.
constexpr std::size_t kMaxMetaBytes = 1048576;

// The path with the last component's extension removed ("a/b.c" -> "a/b").
std::string_view withoutExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A dot in a folder name or at the start of the file name is no extension. In "a.b/c" the name
  // starts at 4 and the dot is at 1, so the path stays whole; "/d/.x" stays whole too.
  if (dot == std::string_view::npos || dot <= nameStart) return path;
  return path.substr(0, dot);
}

std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace SubagentPaths {

std::string directory(std::string_view mainTranscript) {
  return std::string(withoutExtension(mainTranscript)) + "/subagents";
}

bool isSafeAgentID(std::string_view agentID) {
  // The agent's ids are letters, digits, "_" and "-" (a UUID among them); anything else in a
  // file name could leave the folder, end the name early or name another file.
  return !agentID.empty() && std::all_of(agentID.begin(), agentID.end(), [](char c) {
    // Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII character fall
    // outside all of them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::optional<std::string> transcript(std::string_view agentID, std::string_view mainTranscript) {
  if (!isSafeAgentID(agentID)) return std::nullopt;
  return directory(mainTranscript) + "/agent-" + std::string(agentID) + ".jsonl";
}

std::string metaFile(std::string_view agentTranscript) {
  return std::string(withoutExtension(agentTranscript)) + ".meta.json";
}

std::optional<std::string> agentID(std::string_view transcript) {
  const std::string_view name = lastComponent(transcript);
  constexpr std::string_view kPrefix = "agent-";
  constexpr std::string_view kSuffix = ".jsonl";
  // The ".meta.jsonl" test is needed on its own because such a name also ends with ".jsonl".
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.ends_with(".meta.jsonl")) {
    return std::nullopt;
  }
  // The lengths are unsigned, so the subtraction below must not go under zero. "agent-a1b2.jsonl"
  // has 16 characters; less 6 for the prefix and 6 for the suffix, 4 are left for the id.
  if (name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace SubagentPaths

base::Result<SubagentMeta> SubagentMeta::decode(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return base::Error::fromMessage(parsed.error().description());
  const base::WireJSON& json = parsed.value();
  if (!json.isObject()) return base::Error::fromMessage("subagent metadata is not an object");
  const base::WireJSON* type = json["agentType"];
  if (!type || !type->stringValue()) {
    return base::Error::fromMessage("subagent metadata without a string \"agentType\"");
  }
  SubagentMeta meta{.agentType = *type->stringValue()};
  // Each optional key is paired with the member it fills, so both follow one rule: missing or null
  // leaves the member empty, and any other non-string fails the whole decode.
  for (auto [key, field] : {std::pair{"description", &meta.description},
                            std::pair{"toolUseId", &meta.toolUseID}}) {
    const base::WireJSON* value = json[key];
    if (!value || value->isNull()) continue;
    if (!value->stringValue()) {
      return base::Error::fromMessage(std::string("subagent metadata: \"") + key +
                                      "\" is not a string");
    }
    *field = *value->stringValue();
  }
  return meta;
}

namespace SubagentLookup {

std::optional<std::string> agentID(std::string_view toolUseID, std::string_view mainTranscript) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms keep a missing folder from throwing: the loop does not run and the lookup
  // finds nothing. An error part way ends the listing, and the names gathered so far are still
  // searched.
  for (fs::directory_iterator it(SubagentPaths::directory(mainTranscript), error), end;
       !error && it != end; it.increment(error)) {
    names.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the answer the same on every run when two files
  // carry the same tool use id.
  std::sort(names.begin(), names.end());
  for (const std::string& path : names) {
    if (!path.ends_with(".meta.json")) continue;
    const auto bytes = ReadOnlyFile::readSmall(path, kMaxMetaBytes);
    if (!bytes) continue;
    auto meta = SubagentMeta::decode(*bytes);
    if (meta.isError()) continue;
    // Metadata without a tool use id never matches, since an empty optional differs from any
    // string, even an empty one.
    if (meta.value().toolUseID != toolUseID) continue;
    // agent-X.meta.json -> agent-X.jsonl
    const std::string stem(withoutExtension(withoutExtension(path)));
    // The first match returns at once, even with nothing: "a-notes.meta.json" becomes
    // "a-notes.jsonl", which lacks the prefix, and later files are not tried.
    return SubagentPaths::agentID(stem + ".jsonl");
  }
  return std::nullopt;
}

}  // namespace SubagentLookup

namespace SubagentAutoAllow {

bool allows(const PendingPermission& request, std::optional<PermissionMode> mainMode,
            bool enabled) {
  // An unknown main mode is refused like any mode other than bypass, because an empty optional
  // does not equal the enumerator.
  if (!enabled || mainMode != PermissionMode::BypassPermissions || !request.agentID) return false;
  // Tools that put a question to the user are held back even under bypass: they need an answer,
  // not just permission.
  return std::find(PendingPermission::interactiveTools.begin(),
                   PendingPermission::interactiveTools.end(),
                   request.toolName) == PendingPermission::interactiveTools.end();
}

wire::WireText note(const PendingPermission& request, const std::optional<std::string>& cwd) {
  // The label function takes a chat tool, so one is built from the request with only the name and
  // input filled in.
  ChatTool tool{.id = {},
                .toolUseID = {},
                .name = request.toolName,
                .input = request.input,
                .result = std::nullopt,
                .isError = false,
                .patch = {}};
  std::optional<std::string_view> folder;
  if (cwd) folder = *cwd;
  return wire::WireText::subagentAutoAllowed(TurnActivity::label(tool, folder));
}

}  // namespace SubagentAutoAllow

}  // namespace varnel::core
