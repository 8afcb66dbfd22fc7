#include "node/main/import_command.h"

#include <fstream>
#include <sstream>

#include "base/json/wire_json.h"
#include "base/text/whitespace.h"
#include "node/core/workspace/workspace_list.h"
#include "node/main/admin_call.h"
#include "node/main/command_line.h"

namespace varnel::kit {

namespace {

constexpr double kImportWaitSeconds = 60;


}  // namespace

base::Result<std::string, ImportFailure> ImportCommand::answer(int status, const std::string& body) {
  auto parsed = base::WireJSON::parse(body);
  std::optional<std::int64_t> counts[3];
  const char* keys[3] = {"workspaces", "sessions", "skipped"};
  if (status == 200 && parsed.isOk()) {
    for (int i = 0; i < 3; ++i)
      if (const base::WireJSON* value = parsed.value()[keys[i]]) counts[i] = value->integerValue();
  }
  if (status != 200 || !counts[0] || !counts[1] || !counts[2]) {
    std::string said = std::string(base::text::trimmingWhitespaceAndNewlines(body));
    if (said.empty()) said = "노드가 거절했어요 (HTTP " + std::to_string(status) + ")";
    return ImportFailure{said};
  }
  std::string lines = "새 워크스페이스 " + std::to_string(*counts[0]) + "개, 새 세션 " +
                      std::to_string(*counts[1]) + "개를 가져왔어요.";
  if (*counts[2] >= 1)
    lines += "\n이 PC에 폴더가 없는 워크스페이스 " + std::to_string(*counts[2]) + "개는 건너뛰었어요.";
  if (*counts[0] + *counts[1] == 0) lines += "\n이미 모두 가져온 목록이에요.";
  return lines;
}

base::Result<std::string, ImportFailure> ImportCommand::run(
    const std::vector<std::string>& arguments, const std::filesystem::path& dataDirectory,
    std::optional<std::uint16_t> port) {
  // The values of the options the program reads are never the file ("--port 7781 a.json").
  const std::vector<std::string> operands = CommandLine(arguments).operands();
  const std::optional<std::string> file = operands.empty() ? std::nullopt : std::optional(operands.front());
  if (!file) return ImportFailure{"파일이 필요해요: varnel-node import <workspaces.json>"};
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof())
    return ImportFailure{"워크스페이스 목록을 읽지 못했어요 (" + *file + "): 파일을 열지 못했어요"};
  if (!in.is_open())
    return ImportFailure{"워크스페이스 목록을 읽지 못했어요 (" + *file + "): 파일을 열지 못했어요"};
  const std::string body = bytes.str();
  auto decoded = core::WorkspaceList::decode(body);
  if (decoded.isError())
    return ImportFailure{"워크스페이스 목록을 읽지 못했어요 (" + *file + "): " +
                         decoded.error().description()};
  auto called = AdminCall::send(dataDirectory, port, "POST", "/api/admin/import",
                                {{"Content-Type", "application/json"}}, body, kImportWaitSeconds);
  if (called.isError()) return ImportFailure{called.error().text};
  return answer(called.value().response.status, called.value().response.body);
}

}  // namespace varnel::kit
