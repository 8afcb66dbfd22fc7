/*
 * Runs one table of tool calls through ShareGateSummary::text and compares whole lines. It covers
 * names with and without the qualified prefix, missing and blank machine names, and tools that
 * have no summary of their own.
 */
#include "node/core/workspace/share_gate_summary.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// Calls value() without a check, so each literal in the table must be valid JSON.
WireJSON args(const char* json) { return WireJSON::parse(json).value(); }

TEST(ShareGateSummary, Lines) {
  struct Case {
    const char* tool;
    const char* arguments;
    // Empty means that no machine name was given; a whitespace-only name must lead to the same "다른
    // PC".
    std::optional<std::string> machine;
    const char* expected;
  };
  // The numeric command keeps the label with nothing after the colon. Listing machines and waiting
  // for files name no PC even when one is given.
  const Case cases[] = {
      {"mcp__varnel__varnel_run", R"({"command":"  dir \n"})", std::nullopt,
       "다른 PC에서 실행: dir"},
      {"varnel_run", R"({"command":5})", "노트북", "노트북에서 실행: "},
      {"varnel_put_files", R"({"paths":["a"]})", "  \n", "다른 PC에 파일 보내기"},
      {"mcp__varnel__varnel_get_files", "{}", " 노트북 ", "노트북에서 파일 가져오기"},
      {"varnel_list_machines", "{}", "x", "기기 목록 보기"},
      {"mcp__varnel__varnel_list_machines", "{}", std::nullopt, "기기 목록 보기"},
      {"varnel_open_session", "{}", "desk", "desk에 새 세션 열기"},
      {"varnel_send", "{}", "desk", "desk 세션에 보내기"},
      {"varnel_read", "{}", "desk", "desk 세션 읽기"},
      {"varnel_close", "{}", "desk", "desk 세션 닫기"},
      {"varnel_wait", "{}", "desk", "desk 세션 기다리기"},
      {"varnel_run_wait", "{}", "desk", "desk 명령 결과 보기"},
      {"varnel_run_stop", "{}", "desk", "desk 명령 멈추기"},
      {"varnel_files_wait", "{}", "desk", "파일 옮기기 결과 보기"},
      {"varnel_send_files", "{}", "desk", "desk 세션에 파일 보내기"},
      {"varnel_fetch_files", "{}", "desk", "desk 세션에서 파일 가져오기"},
      {"Bash", R"({"command":"ls"})", "desk", "Bash"},
      {"mcp__varnel__VARNEL_RUN", "{}", "desk", "VARNEL_RUN"},
  };
  for (const Case& c : cases) {
    // Names the tool in a failure message, as every row shares the assertion below.
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(ShareGateSummary::text(c.tool, args(c.arguments), c.machine), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
