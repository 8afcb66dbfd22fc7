/*
 * Turns coded messages into Korean sentences and moves them to and from JSON. A message holds its
 * code as text plus an optional map of text arguments; the builders and the JSON reader both end
 * in the same constructor, which drops an empty map. Rendering looks the code up in the name
 * table, picks a pattern, and lets one placeholder filler insert arguments or words derived from
 * them. Missing or unreadable arguments do not stop rendering: they become empty text, zero
 * seconds or a default wording. A new code needs an entry in the name table and a case in the
 * rendering switch.
 */
#include "node/wire/vocabulary/wire_text.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace varnel::wire {
namespace {

using Code = WireText::Code;
namespace Korean = WireTextKorean;

// Fills "{name}" placeholders of a pattern from `valueOf`, in one pass, so braces
// inside argument values are never read as placeholders.
template <class ValueOf>
std::string fill(std::string_view pattern, const ValueOf& valueOf) {
  // The patterns are UTF-8, where the bytes of a Korean character are 0x80 or above, so a search
  // for the ASCII braces cannot hit the middle of one.
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t open = pattern.find('{', i);
    // Both breaks leave i where it is, so the tail append below copies the remaining text as it
    // stands, including a '{' that has no '}' after it.
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(i, open - i));
    // The replacement goes straight to the output and the scan goes on in the pattern. An argument
    // worth "{machine}" therefore appears literally instead of being looked up again.
    out.append(valueOf(pattern.substr(open + 1, close - open - 1)));
    i = close + 1;
  }
  out.append(pattern.substr(i));
  return out;
}

// Fills a pattern straight from the arguments. An absent argument becomes empty text, so
// remoteFinished without "machine" still renders, starting at "에 맡긴".
std::string withArgs(const WireText& text, std::string_view pattern) {
  return fill(pattern, [&](std::string_view name) -> std::string {
    const std::string* value = text[name];
    return value ? *value : std::string();
  });
}

// An absent argument matches nothing, so callers treat missing and unrecognized values alike and
// end in their default wording.
bool argumentIs(const WireText& text, std::string_view name, std::string_view expected) {
  const std::string* value = text[name];
  return value && *value == expected;
}

// The model noun is the default: an absent "kind", or one other than exactly "effort", gives "모델".
std::string_view switchNoun(const WireText& text) {
  return argumentIs(text, "kind", "effort") ? Korean::switchNounEffort : Korean::switchNounModel;
}

// Like withArgs, but {noun} is answered first from "kind", so an argument that happens to be named
// "noun" cannot replace it.
std::string switchSentence(const WireText& text, std::string_view pattern) {
  return fill(pattern, [&](std::string_view name) -> std::string {
    if (name == "noun") return std::string(switchNoun(text));
    const std::string* value = text[name];
    return value ? *value : std::string();
  });
}

// Puts "{session}: " in front when a session argument is present; a present but empty one still
// gives ": ". The body is appended outside the filler because NoticeReply passes reply text here,
// and braces in a reply must stay as written.
std::string noticeBody(const WireText& text, std::string_view body) {
  const std::string* session = text["session"];
  if (!session) return std::string(body);
  return withArgs(text, Korean::noticeSessionPrefix) + std::string(body);
}

// Missing or unreadable "seconds" counts as 0 and renders as "0초".
std::string elapsedOf(const WireText& text) {
  return WireText::elapsedKorean(text.number("seconds").value_or(0));
}

// Picks the pattern by precedence: the three named states win over an exit code, and a readable
// exit code wins over the plain "끝남". State "timedOut" with exit code 1 thus shows the time limit,
// while state "done" with -1 after 5 seconds gives "종료 코드 -1 · 5초".
std::string renderRemoteRunResult(const WireText& text) {
  const std::string elapsed = elapsedOf(text);
  std::string_view pattern = Korean::remoteRunEnded;
  std::optional<std::int64_t> exitCode;
  if (argumentIs(text, "state", "running")) {
    pattern = Korean::remoteRunRunning;
  } else if (argumentIs(text, "state", "timedOut")) {
    pattern = Korean::remoteRunTimedOut;
  } else if (argumentIs(text, "state", "stopped")) {
    pattern = Korean::remoteRunStopped;
  } else if ((exitCode = text.number("exitCode"))) {
    // The condition above assigns and then tests whether a number was read, not its value, so exit
    // code 0 gets this pattern too.
    pattern = Korean::remoteRunExitCode;
  }
  return fill(pattern, [&](std::string_view name) -> std::string {
    if (name == "elapsed") return elapsed;
    // Prints the parsed number rather than the argument text, so "+2" or "002" shows as 2.
    if (name == "exitCode" && exitCode) return std::to_string(*exitCode);
    return {};
  });
}

// "copying" is tested before the direction, so a transfer in progress reads the same both ways.
// Otherwise exactly "put" means sent, and anything else, including no direction, means fetched.
std::string renderRemoteCopyResult(const WireText& text) {
  std::string_view verb = Korean::remoteCopyFetched;
  if (argumentIs(text, "state", "copying")) {
    verb = Korean::remoteCopyCopying;
  } else if (argumentIs(text, "direction", "put")) {
    verb = Korean::remoteCopySent;
  }
  const std::string elapsed = elapsedOf(text);
  return fill(Korean::remoteCopyResult, [&](std::string_view name) -> std::string {
    if (name == "verb") return std::string(verb);
    if (name == "elapsed") return elapsed;
    // {count} is copied as raw text without being parsed. With no count the sentence keeps its
    // shape but has a gap: "파일 개".
    const std::string* value = text[name];
    return value ? *value : std::string();
  });
}

// The answer is matched case-sensitively: "allow" has its own sentence, while "Allow", an unknown
// word or no answer falls back to the general "님이 답했어요".
std::string renderShareAnswered(const WireText& text) {
  std::string_view sentence = Korean::shareAnswered;
  const std::string* answer = text["answer"];
  if (answer) {
    if (*answer == "allow") sentence = Korean::shareAllowed;
    else if (*answer == "deny") sentence = Korean::shareDenied;
    else if (*answer == "approvePlan") sentence = Korean::sharePlanApproved;
    else if (*answer == "keepPlanning") sentence = Korean::shareKeepPlanning;
  }
  // The sentences start with a space, so they join directly to the name. Without a name that
  // leading space stays in the result.
  return withArgs(text, "{name}") + std::string(sentence);
}

// Roles other than exactly "write" show as reading, so an unknown role is not presented as the
// right to write. The pattern uses {rolename}, distinct from the "role" argument, so that the
// Korean word appears instead of the raw value.
std::string renderNoticeShared(const WireText& text) {
  const std::string_view role =
      argumentIs(text, "role", "write") ? Korean::roleWrite : Korean::roleRead;
  return fill(Korean::noticeShared, [&](std::string_view name) -> std::string {
    if (name == "rolename") return std::string(role);
    const std::string* value = text[name];
    return value ? *value : std::string();
  });
}

// Text of one JSON argument value; nothing for values that are dropped.
std::optional<std::string> argumentText(const base::WireJSON& value) {
  if (const std::string* text = value.stringValue()) return *text;
  if (const std::optional<bool> flag = value.boolValue()) return *flag ? "true" : "false";
  if (const base::WireJSON::Number* number = value.numberPayload()) {
    // The bounds are exclusive: 999999999999999 is kept as an integer, and 10^15 is not. Integers
    // outside them fall through to the double and its shortest form.
    if (number->hasExact && number->exact > -1'000'000'000'000'000 &&
        number->exact < 1'000'000'000'000'000) {
      return std::to_string(number->exact);
    }
    const double d = number->value;
    // Catches whole numbers that have no exact integer, so -3.0 becomes "-3" and 1e3 becomes
    // "1000". The finite and magnitude tests come before the cast because converting a double that
    // does not fit int64 is undefined behavior.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
    // The shortest round-trip form of a double needs at most 24 characters, so the buffer has room
    // to spare. to_chars writes no terminating zero, hence the string is built from the end
    // pointer. 1e15 comes out as "1e+15", which is shorter than its sixteen digits.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, result.ptr);
  }
  return std::nullopt;  // arrays, objects, null
}

// Lets the builders list optional arguments beside required ones: a nullopt entry is left out, so
// "not given" stays distinct from empty text. Elements of an initializer list are const, so the
// values are copied into the map here even when the builder moved them into the list.
WireText::Args argumentsOf(std::initializer_list<std::pair<const char*, std::optional<std::string>>> list) {
  WireText::Args out;
  for (const auto& [name, value] : list) {
    if (value) out.emplace(name, *value);
  }
  return out;
}

// Carries nullopt through, so that argumentsOf can leave the argument out.
std::optional<std::string> decimal(std::optional<std::int64_t> n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

}  // namespace

// The parameter is unnamed because its type alone selects the overload. These texts are the wire
// form: changing one makes messages stored or sent with the old text unknown, with no Korean
// sentence. The table is static, so the returned span stays valid after the call.
std::span<const base::EnumName<WireText::Code>> enumNames(WireText::Code) {
  static constexpr base::EnumName<Code> kNames[] = {
      {Code::ClaudeRestarted, "note.claudeRestarted"},
      {Code::SubagentAutoAllowed, "note.subagentAutoAllowed"},
      {Code::RemoteFinished, "note.remoteFinished"},
      {Code::FilesReceived, "note.filesReceived"},
      {Code::TasksDone, "note.tasksDone"},
      {Code::RemoteRunTitle, "remoteRun.title"},
      {Code::RemoteCopyPutTitle, "remoteCopy.putTitle"},
      {Code::RemoteCopyGetTitle, "remoteCopy.getTitle"},
      {Code::RemoteRunResult, "remoteRun.result"},
      {Code::RemoteCopyResult, "remoteCopy.result"},
      {Code::SwitchApplied, "switch.applied"},
      {Code::SwitchSaved, "switch.saved"},
      {Code::SwitchEffortUnsupported, "switch.effortUnsupported"},
      {Code::SwitchCurrent, "switch.current"},
      {Code::SwitchCanceled, "switch.canceled"},
      {Code::BypassAllowed, "permissionMode.bypassAllowed"},
      {Code::BypassOff, "permissionMode.bypassOff"},
      {Code::ModeUnavailable, "permissionMode.unavailable"},
      {Code::NoticeFinished, "notice.finished"},
      {Code::NoticeFinishedExternal, "notice.finishedExternal"},
      {Code::NoticePermission, "notice.permission"},
      {Code::NoticePermissionExternal, "notice.permissionExternal"},
      {Code::NoticeExited, "notice.exited"},
      {Code::NoticeReply, "notice.reply"},
      {Code::MemoTooLong, "memo.tooLong"},
      {Code::MemoFull, "memo.full"},
      {Code::MemoLinesMissing, "memo.linesMissing"},
      {Code::MemoCloseNeedsUpdate, "memo.closeNeedsUpdate"},
      {Code::MemoCloseHasMemos, "memo.closeHasMemos"},
      {Code::HistoryNotFound, "history.notFound"},
      {Code::ShareAnswered, "share.answered"},
      {Code::ShareGateWaiting, "share.gateWaiting"},
      {Code::NoticeShared, "notice.shared"},
      {Code::ModeSwitchBlocked, "permissionMode.promptOpen"},
  };
  return kNames;
}

// Leaves args_ absent for an empty map. The defaulted comparison would otherwise tell an empty map
// from no map, and the writer would emit an empty "args" member.
WireText::WireText(std::string code, Args args) : code_(std::move(code)) {
  if (!args.empty()) args_ = std::move(args);
}

// Goes through the text constructor, so a message built from the enum equals one read from JSON
// with the same code and arguments.
WireText::WireText(Code code, Args args) : WireText(std::string(base::rawValue(code)), std::move(args)) {}

// Looked up from the text on each call; no enum value is stored that could drift from code_.
std::optional<WireText::Code> WireText::known() const { return base::enumFromRaw<Code>(code_); }

// The map's transparent comparator (std::less<>) lets find take the string_view without building a
// temporary string.
const std::string* WireText::operator[](std::string_view name) const {
  if (!args_) return nullptr;
  const auto found = args_->find(name);
  return found == args_->end() ? nullptr : &found->second;
}

// Checks the syntax by hand first, then leaves the range check to from_chars.
std::optional<std::int64_t> WireText::number(std::string_view name) const {
  const std::string* value = (*this)[name];
  if (!value) return std::nullopt;
  std::string_view text = *value;
  const bool negative = !text.empty() && text.front() == '-';
  // from_chars does not accept a leading '+', so one sign is taken off here. A second sign fails
  // the digit test below: "+-7" becomes "-7", and '-' is not a digit.
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  // Covers both empty text and a sign with no digits after it.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the digits with the sign in front so the most negative value fits.
  std::string digits = negative ? "-" : "";
  digits.append(text);
  std::int64_t out = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // With only digits left, the case to expect here is overflow: "99999999999999999999" gives an
  // error code and so no number.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Shows at most two units and cuts off the rest. 7265 seconds give 7265 / 3600 = 2 hours and 7265
// / 60 % 60 = 121 % 60 = 1 minute, so "2시간 1분", and the last 5 seconds are dropped. Hours are not
// turned into days: 90061 gives "25시간 1분".
std::string WireText::elapsedKorean(std::int64_t seconds) {
  const std::int64_t s = seconds > 0 ? seconds : 0;
  if (s <= 59) {
    // The name is ignored because this pattern has the single placeholder {s}.
    return fill(Korean::elapsedSeconds, [&](std::string_view) { return std::to_string(s); });
  }
  if (s <= 3599) {
    return fill(Korean::elapsedMinutes, [&](std::string_view name) {
      // For 75 seconds, {m} is 75 / 60 = 1 and {s} is 75 % 60 = 15.
      return std::to_string(name == "m" ? s / 60 : s % 60);
    });
  }
  return fill(Korean::elapsedHours, [&](std::string_view name) {
    return std::to_string(name == "h" ? s / 3600 : s / 60 % 60);
  });
}

std::optional<std::string> WireText::korean() const {
  const std::optional<Code> code = known();
  if (!code) return std::nullopt;
  // There is no default case, so a compiler that warns about unhandled enum values can point at a
  // code added without a sentence. The return after the switch covers a value outside the enum.
  switch (*code) {
    case Code::ClaudeRestarted: return std::string(Korean::claudeRestarted);
    case Code::SubagentAutoAllowed: return withArgs(*this, Korean::subagentAutoAllowed);
    case Code::RemoteFinished: return withArgs(*this, Korean::remoteFinished);
    case Code::FilesReceived: return withArgs(*this, Korean::filesReceived);
    case Code::TasksDone: return withArgs(*this, Korean::tasksDone);
    case Code::RemoteRunTitle: return withArgs(*this, Korean::remoteRunTitle);
    case Code::RemoteCopyPutTitle: return withArgs(*this, Korean::remoteCopyPutTitle);
    case Code::RemoteCopyGetTitle: return withArgs(*this, Korean::remoteCopyGetTitle);
    case Code::RemoteRunResult: return renderRemoteRunResult(*this);
    case Code::RemoteCopyResult: return renderRemoteCopyResult(*this);
    case Code::SwitchApplied: {
      std::string sentence = switchSentence(*this, Korean::switchApplied);
      // The extra sentence needs exactly "true", the value modelSwitch writes; "yes" adds nothing.
      if (argumentIs(*this, "reread", "true")) sentence.append(Korean::switchReread);
      return sentence;
    }
    case Code::SwitchSaved: return switchSentence(*this, Korean::switchSaved);
    // This sentence has the effort noun written into it, so it needs no {noun} and ignores "kind".
    case Code::SwitchEffortUnsupported: return withArgs(*this, Korean::switchEffortUnsupported);
    case Code::SwitchCurrent: return switchSentence(*this, Korean::switchCurrent);
    case Code::SwitchCanceled: return switchSentence(*this, Korean::switchCanceled);
    case Code::BypassAllowed: return std::string(Korean::bypassAllowed);
    case Code::BypassOff: return std::string(Korean::bypassOff);
    case Code::ModeUnavailable: return withArgs(*this, Korean::modeUnavailable);
    case Code::NoticeFinished: return noticeBody(*this, Korean::noticeFinished);
    case Code::NoticeFinishedExternal: return noticeBody(*this, Korean::noticeFinishedExternal);
    case Code::NoticePermission: return noticeBody(*this, Korean::noticePermission);
    case Code::NoticePermissionExternal:
      return noticeBody(*this, Korean::noticePermissionExternal);
    case Code::NoticeExited: return noticeBody(*this, Korean::noticeExited);
    case Code::NoticeReply: {
      const std::string* reply = (*this)["text"];
      // A present reply is used even when empty; the fallback to the finished sentence is for a
      // missing "text". The view points into this object's arguments, and noticeBody copies it
      // before returning.
      return noticeBody(*this, reply ? std::string_view(*reply) : Korean::noticeFinished);
    }
    case Code::MemoTooLong: return std::string(Korean::memoTooLong);
    case Code::MemoFull: return std::string(Korean::memoFull);
    case Code::MemoLinesMissing: return std::string(Korean::memoLinesMissing);
    case Code::MemoCloseNeedsUpdate: return std::string(Korean::memoCloseNeedsUpdate);
    case Code::MemoCloseHasMemos: return std::string(Korean::memoCloseHasMemos);
    case Code::HistoryNotFound: return std::string(Korean::historyNotFound);
    case Code::ShareAnswered: return renderShareAnswered(*this);
    case Code::ShareGateWaiting: return std::string(Korean::shareGateWaiting);
    case Code::NoticeShared: return renderNoticeShared(*this);
    case Code::ModeSwitchBlocked: return std::string(Korean::modeSwitchBlocked);
  }
  return std::nullopt;
}

// ---- builders ----

WireText WireText::claudeRestarted() { return WireText(Code::ClaudeRestarted); }

WireText WireText::subagentAutoAllowed(std::string tool) {
  return WireText(Code::SubagentAutoAllowed, argumentsOf({{"tool", std::move(tool)}}));
}

WireText WireText::remoteFinished(std::string machine) {
  return WireText(Code::RemoteFinished, argumentsOf({{"machine", std::move(machine)}}));
}

WireText WireText::filesReceived(std::string machine, std::int64_t count) {
  return WireText(Code::FilesReceived,
                  argumentsOf({{"machine", std::move(machine)}, {"count", std::to_string(count)}}));
}

// The count is stored as given, so -3 becomes "-3".
WireText WireText::tasksDone(std::int64_t count) {
  return WireText(Code::TasksDone, argumentsOf({{"count", std::to_string(count)}}));
}

WireText WireText::remoteRunTitle(std::string machine, std::string command) {
  return WireText(Code::RemoteRunTitle,
                  argumentsOf({{"machine", std::move(machine)}, {"command", std::move(command)}}));
}

// The direction is expressed by the code itself, unlike remoteCopyResult, which carries it as an
// argument.
WireText WireText::remoteCopyTitle(bool put, std::string machine, std::string names) {
  return WireText(put ? Code::RemoteCopyPutTitle : Code::RemoteCopyGetTitle,
                  argumentsOf({{"machine", std::move(machine)}, {"names", std::move(names)}}));
}

// An absent exitCode or droppedKB leaves no argument behind. droppedKB does not appear in the
// Korean sentence; it travels for readers of the arguments.
WireText WireText::remoteRunResult(std::string state, std::int64_t seconds,
                                   std::optional<std::int64_t> exitCode,
                                   std::optional<std::int64_t> droppedKB) {
  return WireText(Code::RemoteRunResult, argumentsOf({{"state", std::move(state)},
                                               {"seconds", std::to_string(seconds)},
                                               {"exitCode", decimal(exitCode)},
                                               {"droppedKB", decimal(droppedKB)}}));
}

// The Korean sentence draws on state, direction, count and seconds. lines, skipped and failed are
// carried as arguments without being rendered.
WireText WireText::remoteCopyResult(std::string state, std::string direction, std::int64_t count,
                                    std::int64_t seconds, std::int64_t lines,
                                    std::optional<std::string> skipped,
                                    std::optional<std::string> failed) {
  return WireText(Code::RemoteCopyResult, argumentsOf({{"state", std::move(state)},
                                                {"direction", std::move(direction)},
                                                {"count", std::to_string(count)},
                                                {"seconds", std::to_string(seconds)},
                                                {"lines", std::to_string(lines)},
                                                {"skipped", std::move(skipped)},
                                                {"failed", std::move(failed)}}));
}

// reread is written as "true" or left out, not as "false", so a switch without rereading compares
// equal to one built without that argument.
WireText WireText::modelSwitch(Code code, std::string kind, std::string value, std::string title,
                               bool reread) {
  return WireText(code, argumentsOf({{"kind", std::move(kind)},
                              {"value", std::move(value)},
                              {"title", std::move(title)},
                              {"reread", reread ? std::optional<std::string>("true") : std::nullopt}}));
}

// The sentence shows the title; mode is carried beside it for readers that need the identifier.
WireText WireText::permissionModeUnavailable(std::string mode, std::string title) {
  return WireText(Code::ModeUnavailable,
                  argumentsOf({{"mode", std::move(mode)}, {"title", std::move(title)}}));
}

WireText WireText::memo(Code code) { return WireText(code); }

WireText WireText::shareAnswered(std::string name, std::string answer) {
  return WireText(Code::ShareAnswered,
                  argumentsOf({{"name", std::move(name)}, {"answer", std::move(answer)}}));
}

WireText WireText::shareGateWaiting() { return WireText(Code::ShareGateWaiting); }

WireText WireText::modeSwitchBlocked() { return WireText(Code::ModeSwitchBlocked); }

// Writes exactly the words renderNoticeShared compares against, so the two must change together.
WireText WireText::noticeShared(std::string owner, std::string title, WireShareRole role) {
  return WireText(Code::NoticeShared,
                  argumentsOf({{"owner", std::move(owner)},
                        {"title", std::move(title)},
                        {"role", role == WireShareRole::Write ? "write" : "read"}}));
}

// Without a session the argument map ends up empty and is therefore stored as absent.
WireText WireText::notice(Code code, std::optional<std::string> session) {
  return WireText(code, argumentsOf({{"session", std::move(session)}}));
}

// The reply is stored even when empty. Among the notice codes, NoticeReply is the one whose
// sentence uses it.
WireText WireText::notice(Code code, std::optional<std::string> session, std::string reply) {
  return WireText(code, argumentsOf({{"text", std::move(reply)}, {"session", std::move(session)}}));
}

// ---- JSON ----

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireText& out) {
  const base::ObjectReader reader(value, options);
  // The code is the one required member; it is not checked against the known codes, so a newer one
  // still decodes.
  std::string code = reader.need<std::string>("code");
  WireText::Args args;
  // An absent, null or non-object "args" skips the block and leaves the map empty, so bad
  // arguments do not fail the decode.
  if (const base::WireJSON* given = reader.member("args")) {
    if (const base::WireJSON::Object* members = given->objectValue()) {
      for (const base::WireJSONMember& member : *members) {
        if (std::optional<std::string> text = argumentText(member.value)) {
          // emplace keeps the first value if a key comes up again.
          args.emplace(member.key, std::move(*text));
        }
      }
    }
  }
  // Assigned at the end through the constructor, which also turns a map whose members were all
  // dropped into absent arguments.
  out = WireText(std::move(code), std::move(args));
}

// Writes the stored code text rather than an enum name, so an unknown code goes out as it came in.
// "args" is left out when absent, which makes decoding the output give an equal value.
base::WireJSON wireEncode(const WireText& value, const base::CodingOptions& options) {
  base::ObjectWriter writer(options);
  writer.put("code", value.code());
  if (value.args()) writer.put("args", *value.args());
  return writer.finish();
}

}  // namespace varnel::wire
