#include "node/kit/remote/remote_hint.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "node/core/launch/varnel_tool.h"
#include "node/core/workspace/delegated_work_folder.h"

namespace varnel::kit {

namespace {

namespace Tool = core::VarnelTool;

// One sentence of the guidance and the tools it names.
struct Guidance {
  std::initializer_list<std::string_view> tools;
  std::string_view text;
};

// In the order the agent reads them. The opening sentence (when work must run elsewhere)
// stands with the first sentence that acts on another PC.
const std::array<Guidance, 5> kGuidance = {{
    {{Tool::kListMachines}, "; varnel_list_machines shows the current list."},
    {{Tool::kRun, Tool::kRunWait},
     " to run a command and read its output (a build, tests, a script), use varnel_run (that "
     "PC's shell, no Claude session; raw output and exit code; while it says running, keep "
     "calling varnel_run_wait in the same turn)."},
    {{Tool::kPutFiles, Tool::kGetFiles, Tool::kSendFiles},
     " To move files between PCs, use varnel_put_files (this PC to that PC) and "
     "varnel_get_files (that PC to this PC): they copy directly with no session, so never open "
     "a session just to get files somewhere or to get a handle for varnel_send_files."},
    {{Tool::kOpenSession, Tool::kWait, Tool::kSend, Tool::kClose},
     " Only when the work there needs judgment (reading errors and fixing code on that PC), "
     "open a session with varnel_open_session (the user approves each one), then varnel_wait "
     "for the result, varnel_send to continue, and varnel_close when done (finished sessions "
     "also close on their own). Each varnel_open_session or varnel_wait call returns within "
     "about 45 seconds; while it says waitingApproval, timeout or needsHuman the work is still "
     "going, so keep calling varnel_wait in the same turn (tell the user about needsHuman or a "
     "pending approval) until it returns done, instead of ending your turn."},
    {{Tool::kPutFiles, Tool::kGetFiles, Tool::kOpenSession, Tool::kSendFiles, Tool::kFetchFiles},
     " The other PC cannot see this PC's files: never paste file contents. Copy them with "
     "varnel_put_files and varnel_get_files; for a session you opened anyway, files on "
     "varnel_open_session, varnel_send_files and varnel_fetch_files also work."},
}};

constexpr std::string_view kElsewhere =
    " When work must run on another PC (Windows-only builds or tests, files, tools or a GPU "
    "only on that PC, or the user asks for a named PC):";

std::string label(const HintInputs& in) {
  return "\"" + std::string(in.nodeName) + "\" (" + std::string(in.os) + ")";
}

std::string delegatedHint(const HintInputs& in) {
  std::string folder;
  if (in.folder && core::DelegatedWorkFolder::isWorkFolder(*in.folder, in.home))
    folder = " It works in its own task folder; the home folder " + std::string(in.home) +
             " is also available.";
  return "Varnel Code: this Claude Code session runs on the PC " + label(in) +
         ". A Claude session on the PC \"" + in.openedBy->machineName +
         "\" opened it to do one task and reads your replies through Varnel, so end each turn "
         "with a short, complete report of the result." +
         folder +
         " You cannot open sessions on other PCs from here. Files sent to you are under "
         ".varnel/attachments/; put results in the folder the task names and list their paths "
         "in your report.";
}

}  // namespace

std::optional<std::string> remoteHint(const HintInputs& in) {
  if (in.openedBy) return delegatedHint(in);
  if (in.net.phase != wire::WireNet::Phase::Joined) return std::nullopt;
  std::string machines;
  for (const wire::WireNet::Machine& machine : in.net.machines) {
    if (!machines.empty()) machines += ", ";
    machines += "\"" + machine.name + "\" (" + machine.os + (machine.online ? "" : ", offline") + ")";
  }
  if (machines.empty()) machines = "none right now";
  const auto offered = [&](std::string_view name) {
    return std::find(in.tools.begin(), in.tools.end(), name) != in.tools.end();
  };
  std::string guidance;
  bool elsewhere = false;
  for (const Guidance& sentence : kGuidance) {
    if (!std::all_of(sentence.tools.begin(), sentence.tools.end(), offered)) continue;
    const bool acts = std::find(sentence.tools.begin(), sentence.tools.end(), Tool::kListMachines) ==
                      sentence.tools.end();
    if (acts && !elsewhere) {
      guidance += kElsewhere;
      elsewhere = true;
    }
    guidance += sentence.text;
  }
  return "Varnel Code: this Claude Code session runs on the PC " + label(in) +
         ". The user's other PCs on Varnel: " + machines + guidance;
}

}  // namespace varnel::kit
