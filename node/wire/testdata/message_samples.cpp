/*
 * Builds sample messages for both directions of the wire. Server messages are written out by hand
 * from shared helper records. Client messages are derived: each payload alternative starts from
 * default values, is encoded to JSON, and is then enriched with trial values that are kept when
 * the message still decodes and writes back the same text. A separate helper lists the message
 * types that a set of samples does not carry.
 */
#include "node/wire/testdata/message_samples.h"

#include <algorithm>
#include <array>
#include <set>
#include <type_traits>
#include <utility>

#include "base/json/coding.h"
#include "base/result.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire::samples {
namespace {

using M = ServerMessage;
using base::Date;
using base::Uuid;

// Texts that a writer or reader could get wrong: Hangul, an emoji outside the BMP
// (a surrogate pair when escaped), slashes, a quotation mark, a backslash and
// control characters.
const std::string kKorean = "안녕하세요, 작업 PC의 세션이에요 😀";
const std::string kPath = "C:/Users/민수/프로젝트/src/main.cpp";
// The space after \x01 ends the hex escape, which would otherwise swallow any hex digits that
// follow. JSON does not allow this character or the newlines and tab unescaped inside a string, so
// a writer has to escape them.
const std::string kTricky = "줄1\n줄2\t\"따옴표\" \\ 역슬래시 / 슬래시 \x01 끝 🚀";

// The parse result is dereferenced without a check, so the text must be a well-formed UUID. The
// constants below call this during static initialization, which runs in the order of their
// definitions.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }
// The ids differ from one another, so a reader that swaps two id members gives a message that no
// longer equals the sample. Some are reused in several roles: kCard is a permission, a setup
// terminal and a remote session.
const Uuid kNode = uuid("5A0C1E2B-3D4F-4A6B-8C7D-9E0FA1B2C3D4");
const Uuid kSession = uuid("C0FFEE00-1234-4ABC-9DEF-0123456789AB");
const Uuid kWorkspace = uuid("B16B00B5-0000-4FAC-ADE5-DEADBEEFCAFE");
const Uuid kOther = uuid("ABCDEF01-2345-4678-9ABC-DEF012345678");
const Uuid kCard = uuid("FEDCBA98-7654-4321-8FED-CBA987654321");

// 2026-01-02 03:04:05.678 UTC and a whole-second date, both exact in milliseconds.
const Date kAt = Date::fromMilliseconds(1767323045678);
// 54,322 ms after kAt, which is 03:05:00.000 on the same day. It serves as the later end of a
// pair, as in an agent that starts at kAt and ends at kLater.
const Date kLater = Date::fromMilliseconds(1767323100000);

// One structured text shared by the command segment, the state's notice, the session detail and
// the notice message. In each of them it stands beside a plain string member.
WireText noticeText() {
  return WireText::remoteFinished("작업 PC");
}

// Four segments of different kinds, each filling the members that suit its kind and leaving others
// at their defaults. Other samples quote the ids: the older-chat message names "u-1", and the
// memo, chat search and history samples name "a-3". Rename an id here and those must follow. The
// count matters too, because the chat totals are worked out from four.
std::vector<WireSegment> segments() {
  return {
      WireSegment{.id = "u-1",
                  .kind = WireSegment::Kind::User,
                  .text = kKorean,
                  .attachments = std::vector<WireAttachment>{{.name = "main.cpp",
                                                              .path = kPath,
                                                              .mention = "@main.cpp",
                                                              .size = 2048}},
                  .parts = std::vector<WireUserPart>{{.text = "보세요 "}, {.attachment = 0}},
                  .sender = "게스트"},
      WireSegment{
          .id = "t-2",
          .kind = WireSegment::Kind::Tools,
          .summary = "파일 1개 수정",
          .tools = std::vector<WireTool>{WireTool{
              .id = "tool-1",
              .toolUseID = "toolu_01",
              .name = "Edit",
              .displayName = "Update",
              .title = kPath,
              .result = kTricky,
              .diff = std::vector<WireHunk>{{.newStart = 12,
                                             .lines = {{WireDiffLine::Kind::Removed, "old();"},
                                                       {WireDiffLine::Kind::Added, "새로운();"}}}},
          }}},
      WireSegment{.id = "a-3",
                  .kind = WireSegment::Kind::Assistant,
                  .text = "끝났어요: https://example.com/a/b",
                  .turnSeconds = 42,
                  .remote = kOther},
      WireSegment{.id = "c-4",
                  .kind = WireSegment::Kind::Command,
                  .label = "작업 PC에 맡긴 일이 끝났어요",
                  .note = true,
                  .labelText = noticeText()},
  };
}

WireHello hello() {
  return WireHello{
      .nodeID = kNode,
      .name = "민수의 PC",
      .os = "Linux",
      .version = "1.30.0",
      .protocolVersion = 3,
      .home = "/home/민수",
      .roots = {"/home/민수", "/mnt/데이터"},
      .models = {{.value = "opus", .title = "Opus", .detail = "가장 똑똑해요"}},
      .permissionModes = {{.value = "plan", .title = "계획"}},
      .efforts = {{.value = "high", .title = "높음", .command = "/effort high"}},
      .features = std::vector<std::string>{"agentChat", "thoughtSegments"},
      .onThisPC = true,
      .modelCatalog = std::vector<WireModel>{{.id = "claude-opus", .title = "Opus", .group = "최신"}},
  };
}

// Nests a workspace, a session and a shell so that one message exercises several levels of
// records. The "hidden" entry repeats the text of kSession by hand, so a change to that constant
// must be made there as well. The usage has a session window but no week, which covers an absent
// window next to a present one.
WireState state() {
  return WireState{
      .nodeID = kNode,
      .nodeName = "민수의 PC",
      .os = "Linux",
      .setup = WireState::Setup::Ready,
      .claudeVersion = "2.1.0",
      .account = "minsu@example.com",
      .usage = WireUsage{.session = WireLimit{.usedPercent = 37, .resetsAt = kLater},
                         .models = {{.name = "Opus", .limit = {.usedPercent = 80}}},
                         .checkedAt = kAt},
      .workspaces = {WireWorkspace{
          .id = kWorkspace,
          .name = "프로젝트",
          .folderPath = "/home/민수/프로젝트",
          .branch = "feature/한글",
          .sessions = {WireSession{
              .id = kSession,
              .title = kKorean,
              .display = {.state = WireDisplay::State::AwaitingPermission, .count = 2},
              .lastMessage = kTricky,
              .runningAgents = 1,
              .model = "opus",
              .openedBy = WireOpenedBy{.node = kOther,
                                       .machineName = "회사 PC",
                                       .session = kCard,
                                       .at = kAt},
              .shares = std::vector<WireShare>{{.account = "acc-1",
                                                .name = "지영",
                                                .email = "jiyoung@example.com",
                                                .role = WireShareRole::Write,
                                                .viewing = true}},
          }},
          .shells = std::vector<WireShell>{{.id = kOther, .title = "bash"}},
      }},
      .setupTerminal = kCard,
      .power = WirePower{.keepAwake = WirePower::KeepAwake::Always,
                         .can = {.sleep = true},
                         .lan = {{.mac = "AA:BB:CC:DD:EE:FF", .ip = "192.168.0.7", .prefix = 24,
                                  .wired = true}},
                         .checks = {{.id = "wol-nic", .ok = false, .note = "유선 연결이 필요해요"}}},
      .hidden = std::vector<std::string>{"session:" + std::string("C0FFEE00-1234-4ABC-9DEF-0123456789AB")},
      .notices = std::vector<WireNotice>{{.id = "n-1",
                                          .session = kSession,
                                          .kind = WireNotice::Kind::Permission,
                                          .title = "민수의 PC",
                                          .body = "허락이 필요해요",
                                          .at = kAt,
                                          .bodyText = noticeText()}},
      .received = std::vector<WireReceivedShare>{{.id = "share-1",
                                                  .owner = "지영",
                                                  .node = "node-2",
                                                  .machine = "지영 PC",
                                                  .session = kOther,
                                                  .title = "공유된 세션",
                                                  .role = WireShareRole::Write,
                                                  .online = true}},
  };
}

// A session detail with its optional lists filled. The permission's `input` is a free JSON value
// and not a record, so its object has to come through the coding unchanged. The agent's two dates
// use kAt and kLater, which keeps its end after its start.
WireSessionDetail detail() {
  return WireSessionDetail{
      .id = kSession,
      .permissions = {WirePermission{
          .id = kCard,
          .toolName = "Bash",
          .displayName = "Bash",
          .title = "npm test",
          .command = "npm test -- --dir=src/한글",
          .input = base::WireJSON::object({{"command", base::WireJSON::string("npm test")}}),
          .questions = std::vector<WireQuestion>{{.question = "어느 쪽으로 할까요?",
                                                  .options = {{.label = "왼쪽/위"},
                                                              {.label = "오른쪽",
                                                               .description = "😀"}},
                                                  .multiSelect = true}},
      }},
      .status = WireStatus{.model = "Opus", .contextPercent = 12, .contextTokens = 24000},
      .permissionMode = "plan",
      .agents = {WireAgent{.id = "agent-1",
                           .type = "general-purpose",
                           .description = "테스트 실행",
                           .status = "running",
                           .startedAt = kAt,
                           .endedAt = kLater,
                           .toolCount = 3}},
      .changes = {kPath},
      .hint = WireHint{.kind = WireHint::Kind::FolderTrust, .stuck = true},
      .notice = "작업 PC에 맡긴 일이 끝났어요",
      .skippedBytes = 4096,
      .malformedLines = 1,
      .turnStartedAt = kAt,
      .activity = WireActivity{.phase = WireActivity::Phase::Tool, .tokens = 1234,
                               .tool = "npm test"},
      .remoteChildren = std::vector<WireRemoteChild>{{.id = kOther,
                                                      .machine = "dev-2",
                                                      .machineName = "회사 PC",
                                                      .folder = "D:/work",
                                                      .task = "빌드해 주세요",
                                                      .state = WireRemoteChild::State::Working,
                                                      .startedAt = kAt}},
      .tasks = std::vector<WireTask>{{.id = "1", .subject = "테스트",
                                      .status = WireTask::Status::InProgress}},
      .noticeText = noticeText(),
  };
}

// A finished transfer: size and received are both 1 << 20, or 1,048,576 bytes, in agreement with
// the Done state, and the attachment repeats that size. The attach-pull and copy-progress samples
// share this item.
WireAttachPull::Item pullItem() {
  return WireAttachPull::Item{
      .source = "D:/자료/보고서.pdf",
      .name = "보고서.pdf",
      .size = 1 << 20,
      .received = 1 << 20,
      .state = WireAttachPull::Item::State::Done,
      .attachment = WireAttachment{.name = "보고서.pdf",
                                   .path = "/home/민수/.varnel/첨부/보고서.pdf",
                                   .mention = "@보고서.pdf",
                                   .size = 1 << 20},
      .failures = std::vector<std::string>{"a/b.txt"},
  };
}

}  // namespace

// The list is kept by hand and returned in the order of the calls. A new server message type does
// not appear here by itself, unlike in clientMessages, which walks the payload variant. Where a
// message is filled by position, the order of the values must match the order of its members.
std::vector<ServerMessage> serverMessages() {
  std::vector<ServerMessage> all;
  all.push_back(M::Hello{hello()});
  all.push_back(M::Unauthorized{"등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요."});
  all.push_back(M::State{state()});
  // The numbers fit together: starting at 3 with four segments reaches 3 + 4 = 7, the total.
  // Adding a segment to the helper means raising the total here and in the agent chat, where 0 + 4
  // = 4.
  all.push_back(M::Chat{kSession, {.from = 3, .segments = segments(), .total = 7, .older = 12}});
  all.push_back(M::OlderChat{kSession, "u-1", segments(), true});
  all.push_back(M::Session{detail()});
  // The two entries complement each other: the folder has a date and no size, the text file a size
  // and no date, so both members are seen set and unset.
  all.push_back(M::Files{"req/1",
                         "/home/민수",
                         {{.name = "프로젝트", .path = "/home/민수/프로젝트", .isDirectory = true,
                           .modifiedAt = kAt},
                          {.name = "a.txt", .path = "/home/민수/a.txt", .size = 12}},
                         "일부 항목을 읽지 못했어요"});
  all.push_back(M::Commands{kWorkspace,
                            {{.name = "/review", .detail = "검토해요", .isBuiltin = true},
                             {.name = "/plugin:do", .detail = "플러그인"}}});
  all.push_back(M::Error{"알 수 없는 메시지예요"});
  // The external port and the port inside the probe address are the same number, written twice, so
  // change them together.
  all.push_back(M::ControlCheck{WireControlCheck{
      .running = false,
      .keeping = true,
      .report = WireControlReport{.verdict = "needsConfirmation",
                                  .reasons = {"포트가 닫혀 있어요"},
                                  .publicIPv4 = "203.0.113.7",
                                  .tcp = {.method = "upnp", .ok = true, .externalPort = 41641},
                                  .selfConnect = {.tried = true},
                                  .probeURL = "http://203.0.113.7:41641/probe"},
  }});
  all.push_back(M::Net{WireNet{
      .phase = WireNet::Phase::Joined,
      .name = "민수네",
      .id = "net-1",
      .control = WireNet::Control{.url = "https://control.example.com/",
                                  .running = true,
                                  .scope = WireNet::Scope::Internet,
                                  .mapped = true},
      .machines = {{.id = "dev-2",
                    .name = "회사 PC",
                    .os = "windows",
                    .online = true,
                    .wake = WireNetWake{.lan = {{.mac = "AA:BB:CC:00:11:22",
                                                 .ip = "10.0.0.2",
                                                 .prefix = 8}},
                                        .seen = "2026-01-02T03:04:05Z"},
                    .wakeVia = std::vector<std::string>{"dev-3"}}},
      .web = WireNet::Web{.enabled = true, .status = WireNet::Web::Status::Online},
      .account = WireNet::Account{.email = "minsu@example.com", .remembered = true},
  }});
  all.push_back(M::NetInvite{{.code = "varnel1.AbC/dEf+gh==", .expiresAt = "2026-01-09T03:04:05Z"}});
  all.push_back(M::NetLink{"link-1", "https://login.example.com/a?b=c&d=한글", std::nullopt});
  all.push_back(M::Unreachable{"회사 PC에 닿지 않아요"});
  all.push_back(M::Ports{{WirePort{.id = kOther,
                                   .machine = "dev-2",
                                   .machineName = "회사 PC",
                                   .port = 5173,
                                   .localPort = 45173,
                                   .label = "웹 서버",
                                   .connections = 2,
                                   .keep = true,
                                   .closesAt = kLater}}});
  all.push_back(M::Listening{"ports/1",
                             {{.port = 3000, .process = "node", .address = "127.0.0.1",
                               .kind = WireListeningPort::Kind::Dev},
                              {.port = 22, .process = "sshd", .address = "0.0.0.0"}}});
  all.push_back(M::AgentChat{kSession, "agent-1", {.from = 0, .segments = segments(), .total = 4}});
  all.push_back(M::NodeSettings{WireNodeSettings{.model = "opus",
                                                 .claudePath = "/usr/local/bin/claude",
                                                 .allowShells = false,
                                                 .allowBypassPermissions = true,
                                                 .externalSessionHours = 24,
                                                 .pushNotifications = true}});
  all.push_back(M::Notice{"작업 PC에 맡긴 일이 끝났어요", noticeText()});
  all.push_back(M::ExternalResumed{kOther, kSession, kWorkspace});
  // The Partial outcome matches its steps: one changed something, the other failed and carries a
  // note.
  all.push_back(M::PowerSetup{WirePower::SetupResult{
      .outcome = WirePower::SetupResult::Outcome::Partial,
      .steps = {{.id = "wol-nic", .state = WirePower::SetupResult::Step::State::Changed},
                {.id = "auto-login", .state = WirePower::SetupResult::Step::State::Failed,
                 .note = "암호가 틀렸어요"}},
      .message = "일부만 바꿨어요"}});
  // The item joins the texts of kNode and kSession with a colon after the "session:" prefix. They
  // are literals here, so they do not follow a change to those constants.
  all.push_back(M::SessionGroups{WireSessionGroupsState{
      .status = WireSessionGroupsState::Status::Ready,
      .groups = WireSessionGroups{
          .version = 5,
          .groups = {{.id = "g-1",
                      .name = "업무/중요",
                      .items = {"session:" + std::string("5A0C1E2B-3D4F-4A6B-8C7D-9E0FA1B2C3D4") +
                                ":C0FFEE00-1234-4ABC-9DEF-0123456789AB"}}}}}});
  all.push_back(M::AttachPull{WireAttachPull{
      .request = "pull-1", .session = kSession, .machine = "회사 PC", .items = {pullItem()}}});
  all.push_back(M::UsageRefresh{"usage-1", WireUsageRefreshPhase::Done});
  // The nullopt holds the place of an optional member, so that the path after it lands in the next
  // one. Dropping it would shift the path into the wrong member.
  all.push_back(M::RemoteSessionOpened{"open-1", kOther, kCard, std::nullopt, "D:/work/한글"});
  all.push_back(M::ScreenClipboard{"clip-1", 7, kTricky, std::nullopt});
  all.push_back(M::FeedbackResult{"fb-1", false, "tooLong", "너무 길어요"});
  all.push_back(M::RunOutput{"run-1", kTricky, 3});
  all.push_back(M::RunExit{WireRunExit{.run = "run-1", .end = WireRunExit::End::Exited, .code = 2}});
  all.push_back(M::CopyProgress{WireCopyProgress{
      .copy = "copy-1", .folder = "/home/민수/Varnel Files", .items = {pullItem()}}});
  all.push_back(M::Memo{kSession,
                        WireMemo{.version = 4,
                                 .pieces = {{.id = "piece-1",
                                             .kind = WireMemoPiece::Kind::Range,
                                             .blocks = {kTricky, "둘째 블록"},
                                             .at = kAt,
                                             .segment = "a-3",
                                             .conversation = kOther,
                                             .question = "무엇을 했나요?"}}}});
  all.push_back(M::ChatSearch{WireChatSearchResult{
      .request = "find-1", .session = kSession, .segments = {"a-3", "u-1"}, .partial = true}});
  all.push_back(M::PromptPolished{{.request = "polish-1", .text = "다듬은 프롬프트 / 끝"}});
  all.push_back(M::HistoryHits{WireHistoryHits{
      .request = "hist-1",
      .hits = {{.conversation = kOther,
                .session = kSession,
                .segment = "a-3",
                .role = WireHistoryHit::Role::User,
                .snippet = "…찾은 😀 문장…",
                .match = {2, 3},
                .at = kAt,
                .offset = 512,
                .title = "지난 대화",
                .folder = "/home/민수/프로젝트",
                .lastActivity = kLater}},
      .done = true,
      .truncated = true}});
  // The target "a-3" is the id of one of the segments in the same window, so the sample is
  // consistent in itself.
  all.push_back(M::HistoryWindow{WireHistoryWindow{.request = "hist-2",
                                                   .conversation = kOther,
                                                   .session = kSession,
                                                   .title = "지난 대화",
                                                   .folder = "/home/민수/프로젝트",
                                                   .segments = segments(),
                                                   .target = "a-3",
                                                   .start = 100,
                                                   .end = 9000,
                                                   .before = true,
                                                   .running = true}});
  all.push_back(M::ShareResult{{.session = kSession,
                                .email = "jiyoung@example.com",
                                .ok = false,
                                .reason = std::string(WireShareResult::Reason::pending)}});
  all.push_back(M::ShareEnded{{.session = kSession, .reason = WireShareEnded::Reason::Paused}});
  // A type name outside the known vocabulary, with a slash and Hangul in it, so the name itself
  // has to survive the coding.
  all.push_back(M::Unknown{"session.future/버전2"});
  all.push_back(M::Pong{});
  return all;
}

// ---- client messages, found from the envelope --------------------------------

namespace {

// The canonical text of a JSON value (the wire's writer).
std::string canonical(const base::WireJSON& value) {
  // A value the writer refuses comes back as an empty string and not as an error.
  auto text = base::writeJson(value, WireCoding::kWriteOptions);
  return text.isOk() ? text.value() : std::string();
}

// True when `candidate` decodes as a client message of the same type that writes
// back exactly `candidate`.
bool holds(const base::WireJSON& candidate, std::string_view type, ClientMessage& out) {
  // Decoding alone is not proof enough, because a reader may skip a key it does not use. If a
  // trial adds such a key, the decoded message writes back without it, the two texts differ and
  // the trial is turned down. Both sides go through the same writer, so layout cannot cause a
  // difference. `out` is assigned on success alone, so a rejected trial leaves the caller's
  // message as it was.
  auto decoded = base::decodeValue<ClientMessage>(candidate, WireCoding::kOptions);
  if (decoded.isError() || decoded.value().type() != type) return false;
  if (canonical(wireEncode(decoded.value(), WireCoding::kOptions)) != canonical(candidate)) {
    return false;
  }
  out = std::move(decoded.value());
  return true;
}

// Enriches one client message by trial. `root` is the JSON being widened and `message` is what the
// last accepted `root` decoded to. The two stay in step because a rejected trial changes neither
// for good: holds leaves the message alone, and the methods here restore or discard the JSON. An
// instance serves a single message.
struct Filler {
  // A view, so the string behind it must live until both passes are done.
  std::string_view type;
  ClientMessage message;
  base::WireJSON root;
  // Counts the ids handed out. It starts at 0 for each message, so the same message gets the same
  // ids on every run.
  int uuids = 0;

  // Richer values to try for a leaf, most telling first.
  std::vector<base::WireJSON> candidates(const base::WireJSON& leaf) {
    // Stays empty for a leaf that already has a telling value, such as a non-empty text, a number
    // other than 0 or true. The caller then leaves that leaf as it is.
    std::vector<base::WireJSON> out;
    if (const std::string* text = leaf.stringValue()) {
      if (text->empty()) {
        // The order sets the preference. A free text takes the first value with its escapes, and
        // the later ones give a member that refuses it further chances; the last is for members
        // that accept just Base64.
        out.push_back(base::WireJSON::string(kTricky));
        out.push_back(base::WireJSON::string(kPath));
        out.push_back(base::WireJSON::string("7KCV7J6l/+w+"));  // Base64 with both "/" and "+"
      } else if (*text == "00000000-0000-0000-0000-000000000000") {
        // An id member would refuse the free texts above, so a zero UUID gets another UUID as its
        // one candidate.
        out.push_back(base::WireJSON::string(nextUuid()));
      }
    } else if (const auto number = leaf.integerValue(); number && *number == 0) {
      out.push_back(base::WireJSON::integer(42));
    } else if (leaf.boolValue() == false) {
      out.push_back(base::WireJSON::boolean(true));
    } else if (const auto* array = leaf.arrayValue(); array && array->empty()) {
      // Plain texts come first, then a list with one UUID for members that hold ids. If the
      // message accepts neither, tryAt puts the empty list back.
      out.push_back(base::WireJSON::array(
          {base::WireJSON::string(kPath), base::WireJSON::string(kKorean)}));
      out.push_back(base::WireJSON::array({base::WireJSON::string(nextUuid())}));
    } else if (const auto* object = leaf.objectValue(); object && object->empty()) {
      // The key has a space, a slash and Hangul, so an object used as a map is tested on its keys
      // as well as its values.
      out.push_back(base::WireJSON::object({{"질문 / 1", base::WireJSON::string(kKorean)}}));
    }
    return out;
  }

  std::string nextUuid() {
    static constexpr std::array<std::string_view, 4> kUuids = {
        "9F1C2A3B-4D5E-4F60-8A7B-C0D1E2F3A4B5", "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D",
        "DEADBEEF-FEED-4FAC-BEAD-C0DE12345678", "0BADF00D-ABCD-4EF0-9123-456789ABCDEF"};
    // The index wraps around after four ids: calls 0 to 3 give the four texts in order, and call 4
    // gives 4 % 4 = 0, the first again. Ids can therefore repeat within a message. A candidate
    // uses up an id when it is built, even if it is then not chosen.
    return std::string(kUuids[static_cast<std::size_t>(uuids++) % kUuids.size()]);
  }

  // Tries each candidate at `slot` (a value inside `root`); keeps the first that
  // the message holds, else puts the old value back.
  void tryAt(base::WireJSON& slot) {
    // A copy is needed because the loop overwrites the slot. The slot is a reference into `root`,
    // so each assignment changes the whole tree that holds then decodes.
    const base::WireJSON old = slot;
    for (base::WireJSON& candidate : candidates(old)) {
      slot = std::move(candidate);
      // Returning here leaves the accepted value in place, and holds has already stored the
      // matching message.
      if (holds(root, type, message)) return;
    }
    slot = old;
  }

  // Visits every leaf (and every empty list or object) of `value`, depth first.
  void walk(base::WireJSON& value, bool top) {
    // A non-empty object or list is a branch and is never replaced as a whole; an empty one falls
    // through to tryAt like a plain value. tryAt assigns to values and adds no members to the
    // container being looped over, so the loop's references stay valid. A list that tryAt has just
    // filled is not visited again.
    if (base::WireJSON::Object* members = value.mutableObject(); members && !members->empty()) {
      for (base::WireJSONMember& member : *members) {
        // The envelope's own "type" names the case being filled and must stay. A "type" key deeper
        // down is an ordinary member and is walked.
        if (top && member.key == "type") continue;
        walk(member.value, false);
      }
      return;
    }
    if (base::WireJSON::Array* elements = value.mutableArray(); elements && !elements->empty()) {
      for (base::WireJSON& element : *elements) walk(element, false);
      return;
    }
    tryAt(value);
  }

  // Adds each absent member of the vocabulary that the case reads and writes back.
  void addMembers() {
    // Default values leave optional members out of the JSON, so walk alone would not reach them.
    // This pass offers every absent key of the vocabulary a text, an id, a number, a boolean and a
    // list, in that order, and keeps the first that holds. For a plain text member that is
    // kTricky, while an id member refuses it and takes the UUID. No object is offered.
    for (std::string_view key : ClientMessage::keys()) {
      if (root[key]) continue;
      for (base::WireJSON candidate :
           {base::WireJSON::string(kTricky), base::WireJSON::string(nextUuid()),
            base::WireJSON::integer(7), base::WireJSON::boolean(true),
            base::WireJSON::array({base::WireJSON::string(kPath)})}) {
        // The trial is made on a copy, so a refused key vanishes with it and `root` needs no
        // repair.
        base::WireJSON widened = root;
        widened.set(std::string(key), std::move(candidate));
        if (holds(widened, type, message)) {
          root = std::move(widened);
          break;
        }
      }
    }
  }
};

// Turns a default message into one with as many telling values as the trials allow. If no trial
// succeeds, the result equals the message passed in.
ClientMessage filled(ClientMessage message) {
  Filler filler{.type = {}, .message = message, .root = wireEncode(message, WireCoding::kOptions)};
  // This string owns the type name that the filler views, and it stays in scope through both
  // passes below.
  const std::string type(message.type());
  filler.type = type;
  // Members are added first so that walk sees the full set. The values added here are already
  // non-default, so walk has no candidates for them and leaves them alone.
  filler.addMembers();
  filler.walk(filler.root, true);
  // Moving into a local avoids a copy: a return statement does not move from a member of a local
  // object by itself.
  ClientMessage out = std::move(filler.message);
  return out;
}

// Calls f with a default value of each alternative of the variant V, in order.
template <class V, class F>
void eachAlternative(F&& f) {
  // The index sequence expands into one call per alternative, and the comma fold runs them from
  // left to right. Choosing by index and not by type also works when two alternatives have the
  // same type. Each alternative must be default-constructible.
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (f(V{std::in_place_index<Is>, std::variant_alternative_t<Is, V>{}}), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Picks the way to build samples from the shape of C at compile time. The requires tests ask just
// whether the member exists, and the first branch that matches wins, so a type with both members
// would go by its command. A variant of three commands gives three messages, where a plain case
// gives one.
template <class C>
void addCase(std::vector<ClientMessage>& out) {
  if constexpr (std::is_same_v<C, ClientMessage::Unknown>) {
    // Added as it is, without going through filled. Its type name is given here because a default
    // one would carry no name.
    out.push_back(ClientMessage::Unknown{"session.sendd"});
  } else if constexpr (requires(C c) { c.command.value; }) {
    // A case that carries a command: one message per command.
    eachAlternative<decltype(C{}.command.value)>([&](auto command) {
      // A fresh C for each alternative keeps values set for one command from leaking into the next
      // message.
      C value{};
      value.command.value = std::move(command);
      out.push_back(filled(value));
    });
  } else if constexpr (requires(C c) { c.decision.value; }) {
    // The permission answer: one message per decision.
    eachAlternative<decltype(C{}.decision.value)>([&](auto decision) {
      C value{};
      value.decision.value = std::move(decision);
      out.push_back(filled(value));
    });
  } else {
    out.push_back(filled(C{}));
  }
}

}  // namespace

// Goes through the payload variant in the order of its alternatives, so a new case is picked up
// with no edit here. The result can be longer than the variant, since command and decision cases
// add one message per alternative. New cases must be default-constructible, as addCase starts from
// C{}.
std::vector<ClientMessage> clientMessages() {
  std::vector<ClientMessage> all;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (addCase<std::variant_alternative_t<Is, ClientMessage::Payload>>(all), ...);
  }(std::make_index_sequence<std::variant_size_v<ClientMessage::Payload>>{});
  return all;
}

// Returns the entries of `types` that `carried` lacks, in the order of `types`. With types a, b, c
// and carried b, the result is a, c. Repeats in `types` are reported each time, and extra names in
// `carried` are ignored. The result holds views, so the text behind `types` must outlive it.
std::vector<std::string_view> uncoveredTypes(std::span<const std::string_view> types,
                                             std::span<const std::string_view> carried) {
  // The set compares views by their characters, so equal names match even when they come from
  // different storage.
  const std::set<std::string_view> have(carried.begin(), carried.end());
  std::vector<std::string_view> missing;
  for (std::string_view type : types) {
    if (!have.contains(type)) missing.push_back(type);
  }
  return missing;
}

}  // namespace varnel::wire::samples
