/*
 * Turns a tool name, its arguments and a target machine into one Korean line. The qualified prefix
 * is removed first, so both forms of a name reach the same comparisons. The first matching name
 * returns, and only the run command looks into the arguments.
 */
#include "node/core/workspace/share_gate_summary.h"

#include "base/text/whitespace.h"
#include "node/core/launch/varnel_tool.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::core::ShareGateSummary {

std::string text(std::string_view tool, const base::WireJSON& arguments,
                 const std::optional<std::string>& machine) {
  std::string_view name = tool;
  // substr stops at the end of a shorter name, so short names simply fail to match.
  if (name.substr(0, VarnelTool::kQualifiedPrefix.size()) == VarnelTool::kQualifiedPrefix) {
    name.remove_prefix(VarnelTool::kQualifiedPrefix.size());
  }
  std::string pc = machine ? std::string(base::text::trimmingWhitespaceAndNewlines(*machine)) : "";
  // A name made only of whitespace is empty after trimming and is treated like a missing one.
  if (pc.empty()) pc = kUnknownMachine;

  using namespace VarnelTool;
  if (name == kRun) {
    const base::WireJSON* command = arguments["command"];
    // A missing or non-string command leaves the text after the colon empty instead of failing.
    const std::string* commandText = command ? command->stringValue() : nullptr;
    const std::string trimmed =
        commandText ? std::string(base::text::trimmingWhitespaceAndNewlines(*commandText)) : "";
    if (auto korean = wire::WireText::remoteRunTitle(pc, trimmed).korean()) return *korean;
    // Used when the shared title has no Korean form.
    return pc + "에서 실행: " + trimmed;
  }
  if (name == kPutFiles) return pc + "에 파일 보내기";
  if (name == kGetFiles) return pc + "에서 파일 가져오기";
  if (name == kListMachines) return "기기 목록 보기";
  if (name == kOpenSession) return pc + "에 새 세션 열기";
  if (name == kSend) return pc + " 세션에 보내기";
  if (name == kRead) return pc + " 세션 읽기";
  if (name == kClose) return pc + " 세션 닫기";
  if (name == kWait) return pc + " 세션 기다리기";
  if (name == kRunWait) return pc + " 명령 결과 보기";
  if (name == kRunStop) return pc + " 명령 멈추기";
  if (name == kFilesWait) return "파일 옮기기 결과 보기";
  if (name == kSendFiles) return pc + " 세션에 파일 보내기";
  if (name == kFetchFiles) return pc + " 세션에서 파일 가져오기";
  // Unknown tools show their bare name. Comparison is case-sensitive, so "VARNEL_RUN" ends here
  // too.
  return std::string(name);
}

}  // namespace varnel::core::ShareGateSummary
