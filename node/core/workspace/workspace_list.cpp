/*
 * Reads and writes the JSON record of workspaces, builds changed copies of the list, and turns
 * titles and folder paths into the forms that are stored or shown. Decoding runs from `decode`
 * down through decodeWorkspace, decodeSession and decodeOrigin; a failure is thrown at the bottom,
 * gathers its path on the way up and becomes an error value in `decode`. Encoding mirrors that
 * nesting. Edits to existing sessions go through changingSessions, which copies the list, applies
 * a callback to the matching sessions and restores the title rule. `adding` and `merging` pass new
 * folders through normalFolder before matching or storing them.
 */
#include "node/core/workspace/workspace_list.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/model_catalog.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/launch/wsl_path.h"

namespace varnel::core {
namespace {

using base::CodingOptions;
using base::ObjectReader;
using base::ObjectWriter;
using base::Uuid;
using base::WireJSON;

// Counted in graphemes, not bytes. The ellipsis comes on top: 41 letters are shown as 40 letters
// plus "…".
constexpr std::size_t kDisplayTitleLength = 40;
constexpr std::string_view kNewSessionTitle = "새 세션";

// Clears the flag when there is no title. Code that assigns the fields directly bypasses the
// constructor's check, so its result has to pass through here.
WorkspaceSession withInvariant(WorkspaceSession session) {
  session.customTitle = session.customTitle && session.title.has_value();
  return session;
}

// ---- file coding ----

const CodingOptions kFileOptions{base::DateForm::Seconds2001};

// Throws DecodeFailure when a needed key is missing or of the wrong type; sessionTitle alone may
// be absent.
SessionOrigin decodeOrigin(const WireJSON& value) {
  const ObjectReader reader(value, kFileOptions);
  return SessionOrigin{reader.need<Uuid>("node"), reader.need<std::string>("machineName"),
                       reader.need<Uuid>("session"), reader.maybe<std::string>("sessionTitle"),
                       reader.need<base::Date>("at")};
}

// The key names must stay those of decodeOrigin, and both sides use kFileOptions so that `at` is
// written and read on the same scale.
WireJSON encodeOrigin(const SessionOrigin& origin) {
  ObjectWriter writer(kFileOptions);
  writer.put("at", origin.at)
      .put("machineName", origin.machineName)
      .put("node", origin.node)
      .put("session", origin.session)
      .put("sessionTitle", origin.sessionTitle);
  return writer.finish();
}

WorkspaceSession decodeSession(const WireJSON& value) {
  const ObjectReader reader(value, kFileOptions);
  std::optional<std::string> model = reader.maybe<std::string>("model");
  // A string that is no valid model is dropped instead of failing, so one stale name does not make
  // the whole file unreadable. A model that is not a string still throws. Effort follows the same
  // rule.
  if (model && !ModelCatalog::isValidID(*model)) model.reset();
  std::optional<std::string> effort = reader.maybe<std::string>("effort");
  if (effort && !EffortLevels::fromRawValue(*effort)) effort.reset();
  std::optional<SessionOrigin> origin;
  if (const WireJSON* member = reader.member("openedBy")) {
    try {
      origin = decodeOrigin(*member);
    } catch (base::DecodeFailure& failure) {
      // decodeOrigin knows the path only from its own object down, so the outer key is put in
      // front here. Catching by reference and rethrowing with a bare `throw` keeps that change in
      // the exception.
      failure.prependKey("openedBy");
      throw;
    }
  }
  // The constructor applies the title rule, so a stored customTitle of true without a title loads
  // as false.
  return WorkspaceSession(reader.need<Uuid>("id"), reader.need<Uuid>("claudeSessionID"),
                          reader.maybe<std::string>("title"),
                          reader.maybe<bool>("customTitle").value_or(false), std::move(model),
                          std::move(effort), std::move(origin));
}

WireJSON encodeSession(const WorkspaceSession& session) {
  ObjectWriter writer(kFileOptions);
  writer.put("claudeSessionID", session.claudeSessionID);
  // Written only when true; decodeSession reads an absent key as false, so nothing is lost.
  if (session.customTitle && session.title) writer.put("customTitle", true);
  writer.put("effort", session.effort).put("id", session.id).put("model", session.model);
  if (session.openedBy) writer.putJSON("openedBy", encodeOrigin(*session.openedBy));
  writer.put("title", session.title);
  return writer.finish();
}

// Decodes in order and stops at the first failure, putting that element's index in front of the
// path. A broken second session in the first workspace is reported under workspaces, 0, sessions,
// 1.
template <class T, class Decode>
std::vector<T> decodeArray(const WireJSON& value, Decode&& decode) {
  const WireJSON::Array* elements = value.arrayValue();
  if (!elements) base::throwDecodeFailure(base::decode_messages::kWrongKind);
  std::vector<T> out;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    try {
      out.push_back(decode((*elements)[i]));
    } catch (base::DecodeFailure& failure) {
      failure.prependIndex(i);
      throw;
    }
  }
  return out;
}

Workspace decodeWorkspace(const WireJSON& value) {
  const ObjectReader reader(value, kFileOptions);
  Workspace workspace{reader.need<Uuid>("id"),
                      reader.need<std::string>("name"),
                      reader.need<std::string>("folderPath"),
                      {}};
  // A present array wins, even an empty one, which gives a workspace without sessions. Without it
  // `sessionID` becomes required, so an object with neither key fails.
  if (const WireJSON* sessions = reader.member("sessions")) {
    try {
      workspace.sessions = decodeArray<WorkspaceSession>(*sessions, decodeSession);
    } catch (base::DecodeFailure& failure) {
      failure.prependKey("sessions");
      throw;
    }
  } else {
    // The earlier single-session form: the workspace was its own session.
    workspace.sessions.emplace_back(workspace.id, reader.need<Uuid>("sessionID"), std::nullopt,
                                    false);
  }
  return workspace;
}

WireJSON encodeWorkspace(const Workspace& workspace) {
  WireJSON::Array sessions;
  for (const WorkspaceSession& session : workspace.sessions) {
    sessions.push_back(encodeSession(session));
  }
  ObjectWriter writer(kFileOptions);
  writer.put("folderPath", workspace.folderPath)
      .put("id", workspace.id)
      .put("name", workspace.name)
      .putJSON("sessions", WireJSON::array(std::move(sessions)));
  return writer.finish();
}

}  // namespace

// ---- WorkspaceSession ----

WorkspaceSession::WorkspaceSession(Uuid id, Uuid claudeSessionID, std::optional<std::string> title,
                                   bool customTitle, std::optional<std::string> model,
                                   std::optional<std::string> effort,
                                   std::optional<SessionOrigin> openedBy)
    : id(id),
      claudeSessionID(claudeSessionID),
      title(std::move(title)),
      customTitle(customTitle && this->title.has_value()),
      model(std::move(model)),
      effort(std::move(effort)),
      openedBy(std::move(openedBy)) {}

// Trims each line, skips blank ones and joins the rest with single spaces; whitespace inside a
// line is kept. For example "  fix\n\n  the   page \r\n" becomes "fix the   page".
std::optional<std::string> WorkspaceSession::normalizedTitle(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string joined;
  for (std::string_view line : base::text::nonEmptyLines(*text)) {
    const std::string_view piece = base::text::trimmingWhitespace(line);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // This is a view into the local `joined`, so the returns below must copy it into a string of
  // their own.
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(joined);
  if (trimmed.empty()) return std::nullopt;
  if (base::text::graphemeCount(trimmed) <= kMaxTitleLength) return std::string(trimmed);
  // The cut may end in a space, hence the second trim: 79 letters, two spaces and "yy" are cut to
  // 80 characters, the last one a space, and 79 letters remain.
  return std::string(base::text::trimmingWhitespaceAndNewlines(
      base::text::graphemePrefix(trimmed, kMaxTitleLength)));
}

std::string WorkspaceSession::displayTitle(const std::optional<std::string>& firstPrompt) const {
  // A title of nothing but whitespace counts as missing and falls through to the prompt.
  if (title) {
    const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(*title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!firstPrompt) return std::string(kNewSessionTitle);
  // The views point into the caller's prompt, which outlives this call. A blank prompt such as "
  // \n " leaves no lines, so emptiness has to be tested before front().
  const std::vector<std::string_view> lines =
      base::text::nonEmptyLines(base::text::trimmingWhitespaceAndNewlines(*firstPrompt));
  if (lines.empty()) return std::string(kNewSessionTitle);
  return base::text::cutToGraphemes(lines.front(), kDisplayTitleLength);
}

// An absent argument means "keep", so a stored model or effort cannot be cleared through this
// method.
WorkspaceSession WorkspaceSession::choosing(const std::optional<std::string>& newModel,
                                            const std::optional<std::string>& newEffort) const {
  WorkspaceSession out = *this;
  if (newModel) out.model = newModel;
  if (newEffort) out.effort = newEffort;
  return withInvariant(std::move(out));
}

// ---- WorkspaceList ----

std::optional<WorkspaceSession> WorkspaceList::session(const Uuid& id) const {
  // The result is a copy; changing it does not touch the list.
  for (const Workspace& workspace : workspaces) {
    for (const WorkspaceSession& session : workspace.sessions) {
      if (session.id == id) return session;
    }
  }
  return std::nullopt;
}

// Takes a session's key, not a workspace id, and copies out the whole workspace with its sessions.
std::optional<Workspace> WorkspaceList::workspace(const Uuid& containingSession) const {
  for (const Workspace& workspace : workspaces) {
    for (const WorkspaceSession& session : workspace.sessions) {
      if (session.id == containingSession) return workspace;
    }
  }
  return std::nullopt;
}

WorkspaceList WorkspaceList::adding(std::string_view folderPath, const Uuid& id,
                                    const Uuid& sessionKey, const Uuid& sessionID,
                                    const std::optional<std::string>& sessionTitle) const {
  const std::string folder = normalFolder(folderPath);
  for (const Workspace& workspace : workspaces) {
    // Case matters: "/home/ann/App" and "/home/ann/app" are two workspaces. On a match the given
    // ids and title are ignored.
    if (workspace.folderPath == folder) return *this;
  }
  WorkspaceList out = *this;
  // The name is derived from the normal form, so different spellings of a folder give the same
  // name. A title passed in counts as custom.
  out.workspaces.push_back(
      Workspace{id,
                name(folder),
                folder,
                {WorkspaceSession(sessionKey, sessionID, sessionTitle, sessionTitle.has_value())}});
  return out;
}

// Sessions live inside their workspace, so they go with it.
WorkspaceList WorkspaceList::removing(const Uuid& id) const {
  WorkspaceList out = *this;
  std::erase_if(out.workspaces, [&](const Workspace& w) { return w.id == id; });
  return out;
}

// A given title counts as custom, and effort starts out absent; `choosing` can set it later.
WorkspaceList WorkspaceList::addingSession(const Uuid& to, const Uuid& id,
                                           const Uuid& claudeSessionID,
                                           const std::optional<std::string>& title,
                                           const std::optional<std::string>& model,
                                           const std::optional<SessionOrigin>& openedBy) const {
  WorkspaceList out = *this;
  for (Workspace& workspace : out.workspaces) {
    if (workspace.id != to) continue;
    workspace.sessions.emplace_back(id, claudeSessionID, title, title.has_value(), model,
                                    std::nullopt, openedBy);
  }
  return out;
}

// A workspace that loses its last session stays in the list, empty. Dropping it takes a separate
// call to `removing`.
WorkspaceList WorkspaceList::removingSession(const Uuid& id) const {
  WorkspaceList out = *this;
  for (Workspace& workspace : out.workspaces) {
    std::erase_if(workspace.sessions, [&](const WorkspaceSession& s) { return s.id == id; });
  }
  return out;
}

// Shared body of the session edits. The callback works in place on the copy and may set title and
// customTitle independently, because the rule is restored right after it. The template can be
// defined here since its callers are in this file too.
template <class Change>
WorkspaceList WorkspaceList::changingSessions(const Uuid& id, Change&& change) const {
  WorkspaceList out = *this;
  for (Workspace& workspace : out.workspaces) {
    for (WorkspaceSession& session : workspace.sessions) {
      if (session.id != id) continue;
      change(session);
      // The session is moved into the by-value parameter and assigned back from the result, so the
      // object is not moved onto itself.
      session = withInvariant(std::move(session));
    }
  }
  return out;
}

// The node's key stays the same, so lookups by `id` keep working while the agent's id changes.
WorkspaceList WorkspaceList::updatingClaudeSession(const Uuid& session, const Uuid& to) const {
  return changingSessions(session, [&](WorkspaceSession& s) { s.claudeSessionID = to; });
}

WorkspaceList WorkspaceList::markingOpened(const Uuid& session, const SessionOrigin& by,
                                           const std::optional<std::string>& model) const {
  return changingSessions(session, [&](WorkspaceSession& s) {
    // Replaces an earlier origin, if there was one.
    s.openedBy = by;
    if (model) s.model = model;
  });
}

WorkspaceList WorkspaceList::choosing(const Uuid& session, const std::optional<std::string>& model,
                                      const std::optional<std::string>& effort) const {
  return changingSessions(session, [&](WorkspaceSession& s) { s = s.choosing(model, effort); });
}

// Stores the title as given, without normalizedTitle. An absent title with `custom` true ends up
// with the flag false, because changingSessions repairs it after the callback.
WorkspaceList WorkspaceList::retitlingSession(const Uuid& session,
                                              const std::optional<std::string>& to,
                                              bool custom) const {
  return changingSessions(session, [&](WorkspaceSession& s) {
    s.title = to;
    s.customTitle = custom;
  });
}

// Works through the import in its order, so the first of two duplicates wins. The result starts as
// a copy of this list and therefore keeps its version, not the imported one.
WorkspaceList WorkspaceList::merging(const WorkspaceList& imported,
                                     const std::function<Uuid()>& freshID) const {
  std::set<Uuid> seenKeys;
  std::set<Uuid> seenClaudeIDs;
  for (const Workspace& workspace : workspaces) {
    for (const WorkspaceSession& session : workspace.sessions) {
      seenKeys.insert(session.id);
      seenClaudeIDs.insert(session.claudeSessionID);
    }
  }
  WorkspaceList out = *this;
  for (const Workspace& other : imported.workspaces) {
    const std::string folder = normalFolder(other.folderPath);
    std::vector<WorkspaceSession> taken;
    for (const WorkspaceSession& session : other.sessions) {
      // One known id is enough to skip a session: a new key with an already known agent id is
      // still a duplicate. Taken sessions join both sets, which also catches repeats within the
      // import.
      if (seenKeys.contains(session.id) || seenClaudeIDs.contains(session.claudeSessionID)) {
        continue;
      }
      seenKeys.insert(session.id);
      seenClaudeIDs.insert(session.claudeSessionID);
      taken.push_back(session);
    }
    // Searches `out`, not `workspaces`, so a second imported workspace of a new folder finds the
    // one just added for the first. Both sides are normalized, as decoding keeps folderPath as it
    // was read.
    const auto same =
        std::find_if(out.workspaces.begin(), out.workspaces.end(),
                     [&](const Workspace& w) { return normalFolder(w.folderPath) == folder; });
    if (same != out.workspaces.end()) {
      // The workspace already listed keeps its id and name; those of the imported one are
      // discarded.
      same->sessions.insert(same->sessions.end(), taken.begin(), taken.end());
      continue;
    }
    // Workspaces added earlier in this loop count as well. One whose sessions were all known is
    // still added, with no sessions.
    const bool idTaken = std::any_of(out.workspaces.begin(), out.workspaces.end(),
                                     [&](const Workspace& w) { return w.id == other.id; });
    out.workspaces.push_back(
        Workspace{idTaken ? freshID() : other.id, other.name, folder, std::move(taken)});
  }
  return out;
}

std::string WorkspaceList::encoded() const {
  WireJSON::Array list;
  for (const Workspace& workspace : workspaces) list.push_back(encodeWorkspace(workspace));
  // The order of the put calls does not shape the file, since the options below ask for sorted
  // keys.
  ObjectWriter writer(kFileOptions);
  writer.put("version", version).putJSON("workspaces", WireJSON::array(std::move(list)));
  const base::WriteOptions options{base::KeyOrder::Sorted, base::SlashStyle::Escaped,
                                   base::Layout::Pretty};
  // Every value here is finite (dates come from the clock or from a parsed
  // file), so writing cannot fail.
  auto text = base::writeJson(writer.finish(), options);
  return text.isError() ? std::string("{}") : std::move(text).value();
}

// The helpers report by throwing; the outer catch turns DecodeFailure into an error value. A
// syntax error gets an empty path, because there is no decoded tree to point into.
base::Result<WorkspaceList, base::DecodeError> WorkspaceList::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError()) return base::DecodeError{{}, parsed.error().description()};
  try {
    const ObjectReader reader(parsed.value(), kFileOptions);
    WorkspaceList list;
    list.version = reader.need<std::int64_t>("version");
    const WireJSON* workspaces = reader.member("workspaces");
    // `member` answers with null instead of throwing, so the failure for this required key is
    // built by hand.
    if (!workspaces) {
      base::DecodeFailure failure{std::string(base::decode_messages::kMissing)};
      failure.prependKey("workspaces");
      throw failure;
    }
    try {
      list.workspaces = decodeArray<Workspace>(*workspaces, decodeWorkspace);
    } catch (base::DecodeFailure& failure) {
      failure.prependKey("workspaces");
      throw;
    }
    return list;
  } catch (const base::DecodeFailure& failure) {
    return failure.error();
  }
}

std::string WorkspaceList::normalFolder(std::string_view path, std::string_view currentDirectory) {
  // Must come before the test for a leading '/', which "//wsl.localhost/Ubuntu" would pass too,
  // and then be handled as a plain absolute path.
  if (const std::optional<WSLPath> wsl = WSLPath::fromWindowsPath(path)) {
    return wsl->windowsPath();
  }
  if (!path.empty() && path.front() == '/') return WSLPath::clean(path);
  // "../up" against "/work" is joined to "/work/../up" and cleaned to "/up". An empty path yields
  // the current directory itself.
  std::string joined(currentDirectory);
  joined += '/';
  joined += path;
  return WSLPath::clean(joined);
}

std::string WorkspaceList::normalFolder(std::string_view path) {
  // Saves the system call. The "/" passed along is a filler: the other overload returns from its
  // WSL or absolute branch before using it.
  if (!path.empty() && path.front() == '/') return normalFolder(path, "/");
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  // The error_code overload does not throw for an unreadable working folder; the path is then
  // resolved against "/".
  return normalFolder(path, error ? std::string("/") : here.string());
}

std::string WorkspaceList::name(std::string_view folder) {
  if (const std::optional<WSLPath> wsl = WSLPath::fromWindowsPath(folder)) {
    // Without a '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the
    // last component. An empty component means the distro's root, which is named after the distro.
    const std::size_t slash = wsl->linuxPath.find_last_of('/');
    const std::string last = wsl->linuxPath.substr(slash + 1);
    if (last.empty()) return wsl->distro;
    return last + " \u00B7 " + wsl->distro;
  }
  // The size test keeps the root "/" from being trimmed to nothing.
  std::string_view trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.find_last_of('/');
  // The root is returned as it is; cutting after its slash would give an empty name.
  if (slash == std::string_view::npos || trimmed == "/") return std::string(trimmed);
  return std::string(trimmed.substr(slash + 1));
}

}  // namespace varnel::core
