#pragma once
// WireText: a user-facing message of the node named by a stable dotted code and a
// few text arguments rather than by its wording. Records that show such a message
// carry the Korean sentence in one member and the WireText it came from in another,
// so a reader that does not know a code still carries and compares it.
//
//   WireText done = WireText::remoteFinished("작업 PC");
//   done.code();      // "note.remoteFinished"
//   *done.korean();   // "작업 PC에 맡긴 일이 끝났어요"
//   encodeWire(done)  // {"args":{"machine":"작업 PC"},"code":"note.remoteFinished"}
//
// The set of known codes is closed (WireText::Code), but the code travels as plain
// text: an unknown code reads, writes and compares like any other and only has no
// Korean rendering. An argument map is never stored empty (empty means absent).
//
// Reading from JSON: "code" is a required string; "args" is optional and lenient as
// a whole (absent, null or not an object: no arguments); each argument becomes text
// (strings kept, booleans "true"/"false", whole numbers below 10^15 in magnitude as
// decimal integers, other numbers in their shortest round-trip form); arrays,
// objects and nulls are dropped.
//
// Thread safety: a plain value; the functions are pure and safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::wire {

class WireText {
 public:
  using Args = std::map<std::string, std::string, std::less<>>;

  // The known codes, in this order (also the order of enumNames(Code)).
  enum class Code {
    ClaudeRestarted,           // "note.claudeRestarted"
    SubagentAutoAllowed,       // "note.subagentAutoAllowed"
    RemoteFinished,            // "note.remoteFinished"
    FilesReceived,             // "note.filesReceived"
    TasksDone,                 // "note.tasksDone"
    RemoteRunTitle,            // "remoteRun.title"
    RemoteCopyPutTitle,        // "remoteCopy.putTitle"
    RemoteCopyGetTitle,        // "remoteCopy.getTitle"
    RemoteRunResult,           // "remoteRun.result"
    RemoteCopyResult,          // "remoteCopy.result"
    SwitchApplied,             // "switch.applied"
    SwitchSaved,               // "switch.saved"
    SwitchEffortUnsupported,   // "switch.effortUnsupported"
    SwitchCurrent,             // "switch.current"
    SwitchCanceled,            // "switch.canceled"
    BypassAllowed,             // "permissionMode.bypassAllowed"
    BypassOff,                 // "permissionMode.bypassOff"
    ModeUnavailable,           // "permissionMode.unavailable"
    NoticeFinished,            // "notice.finished"
    NoticeFinishedExternal,    // "notice.finishedExternal"
    NoticePermission,          // "notice.permission"
    NoticePermissionExternal,  // "notice.permissionExternal"
    NoticeExited,              // "notice.exited"
    NoticeReply,               // "notice.reply"
    MemoTooLong,               // "memo.tooLong"
    MemoFull,                  // "memo.full"
    MemoLinesMissing,          // "memo.linesMissing"
    MemoCloseNeedsUpdate,      // "memo.closeNeedsUpdate"
    MemoCloseHasMemos,         // "memo.closeHasMemos"
    HistoryNotFound,           // "history.notFound"
    ShareAnswered,             // "share.answered"
    ShareGateWaiting,          // "share.gateWaiting"
    NoticeShared,              // "notice.shared"
    ModeSwitchBlocked,         // "permissionMode.promptOpen"
  };

  WireText() = default;  // empty code, no arguments: a placeholder for decoders
  // An empty `args` is stored as absent.
  explicit WireText(std::string code, Args args = {});
  explicit WireText(Code code, Args args = {});

  const std::string& code() const { return code_; }
  const std::optional<Args>& args() const { return args_; }

  // The known code whose raw text equals code() exactly; nothing otherwise.
  std::optional<Code> known() const;
  // The Korean sentence; nothing when the code is not known.
  std::optional<std::string> korean() const;
  // The argument of that name; nullptr when absent. Valid while the text lives.
  const std::string* operator[](std::string_view name) const;
  // The argument read as a signed 64-bit integer: an optional sign and one or more
  // decimal digits, in range; nothing for anything else (spaces, fractions, overflow).
  std::optional<std::int64_t> number(std::string_view name) const;

  // A duration in whole seconds as Korean text: "59초", "1분 1초", "2시간 1분";
  // negative counts as 0.
  static std::string elapsedKorean(std::int64_t seconds);

  // ---- builders ----
  static WireText claudeRestarted();
  static WireText subagentAutoAllowed(std::string tool);
  static WireText remoteFinished(std::string machine);
  static WireText filesReceived(std::string machine, std::int64_t count);
  static WireText tasksDone(std::int64_t count);
  static WireText remoteRunTitle(std::string machine, std::string command);
  static WireText remoteCopyTitle(bool put, std::string machine, std::string names);
  static WireText remoteRunResult(std::string state, std::int64_t seconds,
                                  std::optional<std::int64_t> exitCode,
                                  std::optional<std::int64_t> droppedKB);
  static WireText remoteCopyResult(std::string state, std::string direction, std::int64_t count,
                                   std::int64_t seconds, std::int64_t lines,
                                   std::optional<std::string> skipped,
                                   std::optional<std::string> failed);
  // `code` is one of the five switch codes.
  static WireText modelSwitch(Code code, std::string kind, std::string value, std::string title,
                              bool reread);
  static WireText permissionModeUnavailable(std::string mode, std::string title);
  // A permission-mode switch refused (or stopped) because the agent's terminal shows a
  // prompt, card or form, where Shift-Tab would choose for the person.
  static WireText modeSwitchBlocked();
  // `code` is one of the five memo codes.
  static WireText memo(Code code);
  static WireText shareAnswered(std::string name, std::string answer);
  static WireText shareGateWaiting();
  static WireText noticeShared(std::string owner, std::string title, WireShareRole role);
  // `code` is one of the notice codes.
  static WireText notice(Code code, std::optional<std::string> session);
  static WireText notice(Code code, std::optional<std::string> session, std::string reply);

  bool operator==(const WireText&) const = default;

 private:
  std::string code_;
  std::optional<Args> args_;
};

std::span<const base::EnumName<WireText::Code>> enumNames(WireText::Code);

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireText& out);
base::WireJSON wireEncode(const WireText& value, const base::CodingOptions& options);

// The Korean sentences, as patterns: "{name}" stands for the argument of that name
// (empty when absent); {noun}, {elapsed}, {verb}, {exitCode} and {rolename} are
// worked out from the arguments as WireText::korean() describes.
namespace WireTextKorean {
inline constexpr std::string_view claudeRestarted = "Claude Code를 새 버전으로 다시 켰어요";
inline constexpr std::string_view subagentAutoAllowed = "자동 허용됨 — 서브에이전트 · {tool}";
inline constexpr std::string_view remoteFinished = "{machine}에 맡긴 일이 끝났어요";
inline constexpr std::string_view filesReceived = "{machine}에서 파일 {count}개를 받았어요";
inline constexpr std::string_view tasksDone = "할 일 {count}개 모두 끝남";
inline constexpr std::string_view remoteRunTitle = "{machine}에서 실행: {command}";
inline constexpr std::string_view remoteCopyPutTitle = "{machine}에 파일 보내기: {names}";
inline constexpr std::string_view remoteCopyGetTitle = "{machine}에서 파일 가져오기: {names}";
inline constexpr std::string_view remoteRunRunning = "실행 중 · {elapsed}";
inline constexpr std::string_view remoteRunTimedOut = "시간 제한으로 멈춤 · {elapsed}";
inline constexpr std::string_view remoteRunStopped = "멈춤 · {elapsed}";
inline constexpr std::string_view remoteRunExitCode = "종료 코드 {exitCode} · {elapsed}";
inline constexpr std::string_view remoteRunEnded = "끝남 · {elapsed}";
inline constexpr std::string_view remoteCopyResult = "{verb} · 파일 {count}개 · {elapsed}";
inline constexpr std::string_view remoteCopyCopying = "옮기는 중";
inline constexpr std::string_view remoteCopySent = "보냄";
inline constexpr std::string_view remoteCopyFetched = "가져옴";
inline constexpr std::string_view switchApplied = "{noun}을 바꿨어요: {title}";
inline constexpr std::string_view switchReread =
    ". 다음 답은 대화를 처음부터 다시 읽어 조금 느리고 토큰을 더 써요.";
inline constexpr std::string_view switchSaved = "{noun}을 정했어요: {title}. 세션을 다시 켜면 적용돼요.";
inline constexpr std::string_view switchEffortUnsupported =
    "노력 수준을 정했어요: {title}. 지금 모델은 노력 수준을 쓰지 않아 노력 수준을 쓰는 모델에서 "
    "적용돼요.";
inline constexpr std::string_view switchCurrent = "이미 쓰고 있는 {noun}이에요: {title}";
inline constexpr std::string_view switchCanceled = "{noun} 바꾸기를 취소했어요: {title}";
inline constexpr std::string_view switchNounEffort = "노력 수준";
inline constexpr std::string_view switchNounModel = "모델";
inline constexpr std::string_view bypassAllowed =
    "권한 확인 건너뛰기를 허용했어요. 이 세션을 다시 시작하면 켤 수 있어요.";
inline constexpr std::string_view bypassOff =
    "권한 확인 건너뛰기는 꺼져 있어요. 이 PC의 설정 › 권한 확인 건너뛰기 허용을 켜 주세요.";
inline constexpr std::string_view modeUnavailable =
    "{title}는 지금 켤 수 없어요. Claude Code 설정에서 먼저 허용해야 해요.";
inline constexpr std::string_view modeSwitchBlocked =
    "터미널에 확인 창이 떠 있어 권한 모드를 바꾸지 않았어요. 창에 먼저 답한 뒤 다시 골라 주세요.";
inline constexpr std::string_view noticeFinished = "작업을 마쳤어요";
inline constexpr std::string_view noticeFinishedExternal = "다른 곳에서 연 세션이 작업을 마쳤어요";
inline constexpr std::string_view noticePermission = "권한 요청이나 질문에 답해 주세요";
inline constexpr std::string_view noticePermissionExternal = "다른 곳에서 연 세션이 답을 기다려요";
inline constexpr std::string_view noticeExited = "Claude가 종료됐어요";
inline constexpr std::string_view noticeSessionPrefix = "{session}: ";
inline constexpr std::string_view memoTooLong = "메모 한 조각은 64 KB까지 담을 수 있어요.";
inline constexpr std::string_view memoFull =
    "이 세션 메모장이 가득 찼어요 (500조각·2 MB). 조각을 지우고 다시 담아 주세요.";
inline constexpr std::string_view memoLinesMissing = "고른 줄을 대화에서 찾지 못해 담지 못했어요.";
inline constexpr std::string_view memoCloseNeedsUpdate =
    "메모가 있는 세션이에요. 앱을 업데이트한 뒤 닫아 주세요.";
inline constexpr std::string_view memoCloseHasMemos =
    "닫는 사이 이 세션에 메모가 담겼어요. 다시 닫으면 메모도 지울지 물어볼게요.";
inline constexpr std::string_view historyNotFound =
    "그 대화 기록을 찾지 못했어요. Claude Code가 지웠을 수 있어요.";
inline constexpr std::string_view shareAllowed = " 님이 허용했어요";
inline constexpr std::string_view shareDenied = " 님이 거부했어요";
inline constexpr std::string_view sharePlanApproved = " 님이 계획을 승인했어요";
inline constexpr std::string_view shareKeepPlanning = " 님이 계속 계획하자고 했어요";
inline constexpr std::string_view shareAnswered = " 님이 답했어요";
inline constexpr std::string_view shareGateWaiting = "공유한 사람의 승인을 기다려요";
inline constexpr std::string_view noticeShared = "{owner} 님이 세션을 공유했어요 — {title} ({rolename})";
inline constexpr std::string_view roleWrite = "쓰기";
inline constexpr std::string_view roleRead = "읽기";
inline constexpr std::string_view elapsedSeconds = "{s}초";
inline constexpr std::string_view elapsedMinutes = "{m}분 {s}초";
inline constexpr std::string_view elapsedHours = "{h}시간 {m}분";
}  // namespace WireTextKorean

}  // namespace varnel::wire
