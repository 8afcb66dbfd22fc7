// Sessions other PCs' nodes open here: "session.openRemote" checked, the folder found or a
// task folder made, the session listed as opened by that PC, started with the task queued,
// and the answer for the opener; the launch mode of one that may bypass permission prompts.
#include <ctime>
#include <filesystem>
#include <system_error>

#include "node/core/agent/model_catalog.h"
#include "node/core/workspace/delegated_work_folder.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/session_hub.h"
#include "base/text/whitespace.h"

namespace varnel::kit {

namespace {

using Opened = wire::ServerMessage::RemoteSessionOpened;

Opened openRefusal(const wire::WireRemoteOpen& open, std::string error) {
  return Opened{.request = open.request, .session = std::nullopt, .claudeSession = std::nullopt,
                .error = std::move(error), .folder = std::nullopt};
}

// "~" alone, or "~/" and "~\" at the start, stand for the home folder; the result is absolute
// with its dot segments gone and no separator at its end (the root keeps its own).
std::string resolvedDelegatedFolder(const std::string& folder, const std::string& home) {
  std::string path = folder;
  if (folder == "~") {
    path = home;
  } else if (folder.size() >= 2 && folder[0] == '~' && (folder[1] == '/' || folder[1] == '\\')) {
    path = home + "/" + folder.substr(2);
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

core::DelegatedWorkFolder::Day today(base::Date now) {
  const auto seconds = static_cast<std::time_t>(now.secondsSince1970());
  std::tm local{};
  localtime_r(&seconds, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

wire::ServerMessage::RemoteSessionOpened RemoteDesk::openRemoteSession(const wire::WireRemoteOpen& open,
                                                                       bool fromPeer) {
  if (!fromPeer) return openRefusal(open, "다른 PC 노드만 세션을 열 수 있어요");
  const Admission admission = services_.here->admission();
  if (!admission.remoteSessions) return openRefusal(open, "이 PC는 다른 PC의 세션을 막아 두었어요");
  if (services_.sessions.setup() != core::ClaudeSetup::Ready)
    return openRefusal(open, "이 PC에 Claude Code가 준비되지 않았어요");
  std::string folder = resolvedDelegatedFolder(open.folder, home_);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return openRefusal(open, "폴더가 없어요: " + open.folder);
  if (core::DelegatedWorkFolder::needsWorkFolder(folder, home_)) {
    const std::string named = open.title ? *open.title : open.task;
    const std::string taskFolder = core::DelegatedWorkFolder::path(
        home_, named, today(now()), [](const std::string& path) {
          std::error_code exists;
          return std::filesystem::exists(path, exists);
        });
    std::filesystem::create_directories(taskFolder, error);
    if (error || !std::filesystem::is_directory(taskFolder, error))
      return openRefusal(open, "작업 폴더를 만들지 못했어요: " + taskFolder);
    services_.log.info("맡긴 세션을 홈 폴더 대신 작업 폴더에서 열어요 (" + folder + " → " + taskFolder + ")");
    folder = std::filesystem::path(taskFolder).lexically_normal().string();
  }
  std::optional<std::string> model;
  if (open.model && core::ModelCatalog::isValidID(*open.model)) model = open.model;
  const wire::WireOpenedBy by = open.openedBy(now());
  const core::SessionOrigin origin{.node = by.node,
                                   .machineName = by.machineName,
                                   .session = by.session,
                                   .sessionTitle = by.sessionTitle,
                                   .at = by.at};
  const auto entry = services_.sessions.addDelegated(folder, core::WorkspaceSession::normalizedTitle(open.title),
                                                     model, origin);
  if (!entry) return openRefusal(open, "폴더를 더하지 못했어요: " + open.folder);
  // Marked only once the session stands: an open that failed leaves no mark behind.
  if (open.bypassPermissions && admission.bypassPermissions) hub_.bypass.insert(entry->id);
  if (!open.holdTask.value_or(false) && !base::text::trimmingWhitespaceAndNewlines(open.task).empty())
    if (SessionHost* host = services_.sessions.host(entry->id)) host->input().queue(open.task);
  services_.log.info(open.callerMachineName + "의 세션이 이 PC에 세션을 열었어요 (" + entry->id.text() + ")");
  services_.marks->stateChanged();
  return Opened{.request = open.request,
                .session = entry->id,
                .claudeSession = entry->claudeSessionID,
                .error = std::nullopt,
                .folder = folder};
}

void RemoteDesk::delegatedFocusChanged(std::initializer_list<std::optional<base::Uuid>> sessions) {
  for (const std::optional<base::Uuid>& id : sessions) {
    if (!id) continue;
    const auto entry = services_.sessions.list().session(*id);
    if (entry && entry->openedBy) services_.marks->childrenChanged(*id);
  }
}

std::optional<core::PermissionMode> RemoteDesk::remoteLaunchMode(const base::Uuid& session) const {
  if (!hub_.bypass.contains(session)) return std::nullopt;
  const Admission admission = services_.here->admission();
  if (!admission.bypassPermissions) return std::nullopt;
  return core::PermissionMode::BypassPermissions;
}

}  // namespace varnel::kit
