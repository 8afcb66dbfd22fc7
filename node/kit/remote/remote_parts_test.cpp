// The cross-machine tools' pure parts: machine lookup, the listing's entries, the
// system-prompt hint and the shared result builders.
#include <gtest/gtest.h>

#include <cmath>

#include "node/core/launch/varnel_tool.h"
#include "node/kit/remote/machine_list.h"
#include "node/kit/remote/machine_lookup.h"
#include "node/kit/remote/remote_hint.h"
#include "node/kit/remote/remote_results.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using wire::WireNet;

// Builds a listed machine. The system is fixed to Linux, which is why every expected entry and
// hint below says so; the machine counts as online and has no host name unless the caller passes
// one.
WireNet::Machine machine(std::string id, std::string name, bool online = true,
                         std::optional<std::string> hostname = std::nullopt) {
  WireNet::Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.hostname = std::move(hostname);
  m.os = "Linux";
  m.online = online;
  return m;
}

// Builds a network this PC has joined, with a fixed id for this PC itself. A lookup by that id
// must come out as "this PC", never as one of the listed machines.
WireNet joined(std::vector<WireNet::Machine> machines) {
  WireNet net;
  net.phase = WireNet::Phase::Joined;
  net.id = "100.64.0.1";
  net.machines = std::move(machines);
  return net;
}

// Flattens both outcomes of a lookup into one string, so a single table can expect either. The
// prefixes keep them apart: a machine is reported by id alone, a refusal by its whole text.
std::string outcome(const std::variant<WireNet::Machine, PeerMachineFailure>& found) {
  if (const auto* refused = std::get_if<PeerMachineFailure>(&found)) return "refused: " + refused->text;
  return "machine " + std::get<WireNet::Machine>(found).id;
}

// Runs the lookup against id, name and host name matches, the refusals for this PC and for offline
// machines, ids that may not be handed out, and a PC that has not joined.
TEST(MachineLookup, NamesOneListedMachineOrTheAgentsRefusal) {
  // The names overlap on purpose. "desk-host" is the first machine's host name and also the
  // beginning of the second one's name, so a prefix match would be ambiguous; "lab" is one
  // machine's host name and, in another case, the next one's name.
  const WireNet net = joined({machine("100.64.0.2", "Desk", true, "desk-host"),
                              machine("100.64.0.3", "desk-host2", true, "lab"),
                              machine("100.64.0.4", "Lab", true),
                              machine("100.64.0.5", "Attic", false)});
  // The hint is the sentence appended when the argument names this PC. `what` is only printed when
  // a row fails.
  struct Case {
    const char* what;
    std::string argument;
    std::string hint;
    std::string expected;
  };
  // Refusals quote the argument as it was given: "Garage " keeps its trailing space. The refusal
  // for this PC always puts a space before the hint, so an empty hint leaves the text ending in ".
  // ". An offline machine is named as listed, "Attic", not as typed.
  const std::vector<Case> cases = {
      {"an id, exactly", "100.64.0.4", "", "machine 100.64.0.4"},
      {"a name in another letter case", "DESK", "", "machine 100.64.0.2"},
      {"a host name", "DESK-HOST", "", "machine 100.64.0.2"},
      // "lab" is the second machine's host name and the third one's name: the list's order wins.
      {"a name that is another machine's host name", "lab", "", "machine 100.64.0.3"},
      {"this PC by its network id", "100.64.0.1", "Run the command here directly.",
       "refused: \"책상 PC\" is this PC. Run the command here directly."},
      {"this PC by its name, with no hint", "책상 pc", "", "refused: \"책상 PC\" is this PC. "},
      {"an offline machine, by its listed name", "attic", "", "refused: Attic is offline."},
      {"no such machine", "Garage ", "",
       "refused: No PC named \"Garage \". Call varnel_list_machines to see the PCs."},
      // An id is matched exactly: in another case it is only a name or host name.
      {"a path-like argument matches nothing", "../api/admin", "",
       "refused: No PC named \"../api/admin\". Call varnel_list_machines to see the PCs."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(peerMachine(net, "책상 PC", c.argument, c.hint)), c.expected) << c.what;

  // A listed id that would climb out of its path segment is never handed out.
  const WireNet odd = joined({machine("..", "Odd"), machine("", "Blank"), machine("7", "odd")});
  // The first machine's name also matches "odd", but its id is "..", so the search passes over it
  // and goes on to the machine with id 7.
  EXPECT_EQ(outcome(peerMachine(odd, "Here", "odd", "")), "machine 7");
  // Even an exact match on the listed id ".." is refused, with the same text as a name nobody has.
  EXPECT_EQ(outcome(peerMachine(odd, "Here", "..", "")),
            "refused: No PC named \"..\". Call varnel_list_machines to see the PCs.");
  // An empty id is no more usable than "..": the machine is listed by name, yet the lookup finds
  // nothing.
  EXPECT_EQ(outcome(peerMachine(odd, "Here", "Blank", "")),
            "refused: No PC named \"Blank\". Call varnel_list_machines to see the PCs.");

  // The id differs from the argument only in letter case, and neither the name nor a host name
  // helps, so a lookup that folded case for ids would wrongly succeed here.
  WireNet idCase = joined({machine("nodeA", "Desk")});
  EXPECT_EQ(outcome(peerMachine(idCase, "Here", "NODEA", "")),
            "refused: No PC named \"NODEA\". Call varnel_list_machines to see the PCs.");

  // Before the PC has joined, a name an older list still holds is not looked up.
  for (WireNet::Phase phase : {WireNet::Phase::Off, WireNet::Phase::Starting, WireNet::Phase::Failed}) {
    // The copy keeps the old machine list, "Desk" included; only the phase and this PC's own id
    // change. A lookup that skipped the phase would still find the machine.
    WireNet away = net;
    away.phase = phase;
    away.id.reset();
    EXPECT_EQ(outcome(peerMachine(away, "책상 PC", "Desk", "")),
              "refused: This PC is not connected to the user's other PCs.");
    // This PC is recognised before the phase is looked at. With the id reset, the match can only
    // come from the node name, and the caller gets the hint instead of the refusal about the
    // connection.
    EXPECT_EQ(outcome(peerMachine(away, "책상 PC", "책상 PC", "Do the work here directly.")),
              "refused: \"책상 PC\" is this PC. Do the work here directly.");
  }
}

// Builds the greeting of a probed node. Its name differs from the "b-host" of the listing, so an
// expected entry shows which of the two sources supplied the name.
wire::WireHello hello(std::vector<std::string> features) {
  wire::WireHello h;
  h.name = "서재 PC";
  h.os = "Linux";
  h.home = "/home/b";
  h.features = std::move(features);
  return h;
}

// Compares whole entries as JSON text, so a key that should be left out fails the test just as a
// wrong value does.
TEST(MachineList, AnEntryTellsWhatTheProbeFound) {
  const WireNet::Machine b = machine("100.64.0.2", "b-host");
  const std::vector<std::string> all = {"remoteSessions", "remoteFiles", "remoteRun", "remoteCopy",
                                        "nodeSettings"};
  // Settings left as constructed stand for a PC that allows everything; each of the next two
  // switches off one permission, so its effect can be seen alone.
  wire::WireNodeSettings open;
  wire::WireNodeSettings noSessions;
  noSessions.allowRemoteSessions = false;
  wire::WireNodeSettings noShells;
  noShells.allowShells = false;
  // The workspace's folder path is what appears as "folders". The rows that pass no state expect
  // no such key at all.
  wire::WireState state;
  state.workspaces.push_back(wire::WireWorkspace{});
  state.workspaces.back().folderPath = "/home/b/project";
  // An empty `probe` means the machine was not asked, which is different from a probe that failed:
  // the first leaves out "commands", "files" and "copyFiles", the second reports them as false
  // along with the problem.
  struct Case {
    const char* what;
    std::optional<PeerProbe> probe;
    std::string expected;
  };
  // Features and settings are combined. Switching shells off turns off both "commands" and
  // "copyFiles" but leaves "files" on, and switching sessions off touches only "acceptsSessions"
  // and adds a problem. Without settings the features decide alone.
  const std::vector<Case> cases = {
      {"offline: not probed", std::nullopt,
       R"({"acceptsSessions":false,"id":"100.64.0.2","name":"b-host","online":true,"os":"Linux","thisPC":false})"},
      {"no answer in time", PeerProbe{std::nullopt, std::nullopt, std::nullopt, std::string(PeerProbe::kLate)},
       R"({"acceptsSessions":false,"commands":false,"copyFiles":false,"files":false,"id":"100.64.0.2",)"
       R"("name":"b-host","online":true,"os":"Linux","problem":"그 PC가 제때 답하지 않았어요","thisPC":false})"},
      {"everything allowed", PeerProbe{hello(all), state, open, std::nullopt},
       R"({"acceptsSessions":true,"commands":true,"copyFiles":true,"files":true,"folders":["/home/b/project"],)"
       R"("home":"/home/b","id":"100.64.0.2","name":"서재 PC","online":true,"os":"Linux","thisPC":false})"},
      {"an older node without sessions still runs commands",
       PeerProbe{hello({"remoteRun"}), std::nullopt, open, std::nullopt},
       R"({"acceptsSessions":false,"commands":true,"copyFiles":false,"files":false,"home":"/home/b",)"
       R"("id":"100.64.0.2","name":"서재 PC","online":true,"os":"Linux",)"
       R"("problem":"older Varnel Code: cannot open sessions there","thisPC":false})"},
      {"sessions switched off", PeerProbe{hello(all), std::nullopt, noSessions, std::nullopt},
       R"({"acceptsSessions":false,"commands":true,"copyFiles":true,"files":true,"home":"/home/b",)"
       R"("id":"100.64.0.2","name":"서재 PC","online":true,"os":"Linux",)"
       R"("problem":"that PC does not allow sessions from other PCs","thisPC":false})"},
      {"shells switched off", PeerProbe{hello(all), std::nullopt, noShells, std::nullopt},
       R"({"acceptsSessions":true,"commands":false,"copyFiles":false,"files":true,"home":"/home/b",)"
       R"("id":"100.64.0.2","name":"서재 PC","online":true,"os":"Linux","thisPC":false})"},
      {"no settings at all: the features alone", PeerProbe{hello(all), std::nullopt, std::nullopt, std::nullopt},
       R"({"acceptsSessions":true,"commands":true,"copyFiles":true,"files":true,"home":"/home/b",)"
       R"("id":"100.64.0.2","name":"서재 PC","online":true,"os":"Linux","thisPC":false})"},
  };
  // The entry builder takes a pointer, with null for "not probed", so the optional is unwrapped
  // into the address of its content.
  for (const Case& c : cases)
    EXPECT_EQ(resultJson(machineEntry(b, c.probe ? &*c.probe : nullptr)), c.expected) << c.what;
}

// Checks what stands at the head of the listing, when the note appears, and that the other
// machines keep the network's order.
TEST(MachineList, ThisPCFirstThenTheNetworkInItsOrder) {
  const ThisPC here{.name = "책상 PC", .os = "Linux", .home = "/home/a", .folders = {"/home/a/x"}};
  // While the PC has no network id its entry carries the id "this". The same text serves both the
  // unconnected case and the joined case without an id.
  const std::string thisPC =
      R"({"files":true,"folders":["/home/a/x"],"home":"/home/a","id":"this","name":"책상 PC",)"
      R"("online":true,"os":"Linux","thisPC":true})";
  WireNet off;
  off.machines = {machine("100.64.0.2", "B")};  // an older list: not shown while not joined
  EXPECT_EQ(machineListText(here, off, {}),
            R"({"machines":[)" + thisPC +
                R"(],"note":"This PC is not connected to the user's other PCs (Varnel device network is off)."})");

  // Joined but without an id yet: the entry still says "this", and no note appears, since the note
  // depends on the phase and not on the id.
  WireNet alone = joined({});
  alone.id.reset();
  EXPECT_EQ(machineListText(here, alone, {}), R"({"machines":[)" + thisPC + "]}");

  // The offline machine comes first and has the higher id, so sorting by id, name or online state
  // would change the order and fail the checks below.
  const WireNet net = joined({machine("100.64.0.3", "C", false), machine("100.64.0.2", "B")});
  // Probes are keyed by machine id. Only the second machine has one; the other is offline and must
  // be listed without it.
  const std::string text = machineListText(
      here, net, {{"100.64.0.2", PeerProbe{hello({"remoteRun"}), std::nullopt, std::nullopt, std::nullopt}}});
  auto parsed = WireJSON::parse(text).releaseValue();
  const WireJSON::Array& machines = *parsed["machines"]->arrayValue();
  // An assertion that stops the test, because the lines after it index into the array.
  ASSERT_EQ(machines.size(), 3u);
  // With a network id known, this PC's entry uses it in place of "this".
  EXPECT_EQ(*machines[0]["id"]->stringValue(), "100.64.0.1");
  EXPECT_EQ(*machines[1]["id"]->stringValue(), "100.64.0.3");
  EXPECT_EQ(machines[1]["online"]->boolValue(), false);
  // The name from the greeting replaces the listed "B".
  EXPECT_EQ(*machines[2]["name"]->stringValue(), "서재 PC");
  EXPECT_EQ(machines[2]["commands"]->boolValue(), true);
  EXPECT_EQ(parsed["note"], nullptr);
}

namespace Tool = core::VarnelTool;

// The guidance expected when every tool is offered. It starts with "; " because it continues the
// sentence that lists the machines. The comparison is exact, so a change of wording in the hint
// has to be made here too.
const std::string kFullGuidance =
    "; varnel_list_machines shows the current list. When work must run on another PC (Windows-only "
    "builds or tests, files, tools or a GPU only on that PC, or the user asks for a named PC): to run "
    "a command and read its output (a build, tests, a script), use varnel_run (that PC's shell, no "
    "Claude session; raw output and exit code; while it says running, keep calling varnel_run_wait in "
    "the same turn). To move files between PCs, use varnel_put_files (this PC to that PC) and "
    "varnel_get_files (that PC to this PC): they copy directly with no session, so never open a "
    "session just to get files somewhere or to get a handle for varnel_send_files. Only when the work "
    "there needs judgment (reading errors and fixing code on that PC), open a session with "
    "varnel_open_session (the user approves each one), then varnel_wait for the result, varnel_send "
    "to continue, and varnel_close when done (finished sessions also close on their own). Each "
    "varnel_open_session or varnel_wait call returns within about 45 seconds; while it says "
    "waitingApproval, timeout or needsHuman the work is still going, so keep calling varnel_wait in "
    "the same turn (tell the user about needsHuman or a pending approval) until it returns done, "
    "instead of ending your turn. The other PC cannot see this PC's files: never paste file "
    "contents. Copy them with varnel_put_files and varnel_get_files; for a session you opened "
    "anyway, files on varnel_open_session, varnel_send_files and varnel_fetch_files also work.";

// Checks that the hint mentions a tool only when it is offered, and that there is no hint at all
// while the PC has not joined.
TEST(RemoteHint, ListsTheMachinesAndGuidesOnlyTheOfferedTools) {
  const WireNet net = joined({machine("100.64.0.2", "B"), machine("100.64.0.3", "C", false)});
  // Ends without a full stop, since each expected text goes on from here. An offline machine is
  // still listed, and marked as such.
  const std::string opening =
      "Varnel Code: this Claude Code session runs on the PC \"책상 PC\" (Linux). The user's other PCs "
      "on Varnel: \"B\" (Linux), \"C\" (Linux, offline)";
  const std::vector<std::string_view> all(Tool::kAll.begin(), Tool::kAll.end());
  EXPECT_EQ(remoteHint({.net = net, .nodeName = "책상 PC", .os = "Linux", .tools = all}),
            opening + kFullGuidance);
  // With the listing tool alone the text stops after its first clause; advice about running,
  // copying or opening would name tools the agent does not have.
  EXPECT_EQ(remoteHint({.net = net, .nodeName = "책상 PC", .os = "Linux", .tools = {Tool::kListMachines}}),
            opening + "; varnel_list_machines shows the current list.");
  // The run tools bring in the paragraph on commands but nothing on copying or sessions. The stop
  // tool is offered as well and adds no words of its own.
  EXPECT_EQ(remoteHint({.net = net,
                        .nodeName = "책상 PC",
                        .os = "Linux",
                        .tools = {Tool::kListMachines, Tool::kRun, Tool::kRunWait, Tool::kRunStop}}),
            opening +
                "; varnel_list_machines shows the current list. When work must run on another PC "
                "(Windows-only builds or tests, files, tools or a GPU only on that PC, or the user "
                "asks for a named PC): to run a command and read its output (a build, tests, a "
                "script), use varnel_run (that PC's shell, no Claude session; raw output and exit "
                "code; while it says running, keep calling varnel_run_wait in the same turn).");

  // An empty list gives "none right now" rather than a sentence that breaks off, and the clause
  // about the listing tool still follows.
  const WireNet none = joined({});
  EXPECT_EQ(remoteHint({.net = none, .nodeName = "A", .os = "Linux", .tools = {Tool::kListMachines}}),
            "Varnel Code: this Claude Code session runs on the PC \"A\" (Linux). The user's other PCs on "
            "Varnel: none right now; varnel_list_machines shows the current list.");
  // The machines and all the tools are still passed in, so the missing hint can come only from the
  // phase.
  for (WireNet::Phase phase : {WireNet::Phase::Off, WireNet::Phase::Starting, WireNet::Phase::Failed}) {
    WireNet away = net;
    away.phase = phase;
    EXPECT_EQ(remoteHint({.net = away, .nodeName = "A", .os = "Linux", .tools = all}), std::nullopt);
  }
}

// A session opened from another PC gets a different hint: who opened it, how to report and where
// files go. It gets this even though the network given is not joined, and the machine list does
// not appear.
TEST(RemoteHint, ADelegatedSessionIsToldWhoOpenedIt) {
  WireNet off;
  const core::SessionOrigin by{.node = base::Uuid::random(), .machineName = "노트북", .session = base::Uuid::random()};
  const std::string opening =
      "Varnel Code: this Claude Code session runs on the PC \"B\" (Linux). A Claude session on the PC "
      "\"노트북\" opened it to do one task and reads your replies through Varnel, so end each turn with "
      "a short, complete report of the result.";
  const std::string closing =
      " You cannot open sessions on other PCs from here. Files sent to you are under "
      ".varnel/attachments/; put results in the folder the task names and list their paths in your "
      "report.";
  // The two calls differ only in the folder. One under the home folder's "Varnel Tasks" adds the
  // sentence about the session's own task folder; an ordinary project folder leaves it out.
  EXPECT_EQ(remoteHint({.net = off, .nodeName = "B", .os = "Linux", .openedBy = by,
                        .folder = "/home/b/Varnel Tasks/2026-12-28-fix-build", .home = "/home/b"}),
            opening + " It works in its own task folder; the home folder /home/b is also available." + closing);
  EXPECT_EQ(remoteHint({.net = off, .nodeName = "B", .os = "Linux", .openedBy = by,
                        .folder = "/home/b/project", .home = "/home/b"}),
            opening + closing);
}

// Covers the JSON text, the progress line and the refusal for an unknown handle.
TEST(RemoteResults, BuildersForTheAgent) {
  // The keys are set in reverse order and the value holds slashes, so the result shows both the
  // sorting and the plain slashes.
  WireJSON object = WireJSON::object();
  object.set("path", WireJSON::string("/a/b"));
  object.set("a", WireJSON::number(1));
  EXPECT_EQ(resultJson(object), R"({"a":1,"path":"/a/b"})");
  // JSON has no way to write NaN, so this object cannot be turned into text and the fallback "{}"
  // is returned.
  WireJSON broken = WireJSON::object();
  broken.set("x", WireJSON::number(std::nan("")));
  EXPECT_EQ(resultJson(broken), "{}");

  using Task = wire::WireTask;
  // The subject serves as the id as well, as the progress line shows only counts and a label.
  const auto task = [](Task::Status status, std::string subject, std::optional<std::string> active = std::nullopt) {
    return Task{.id = subject, .subject = subject, .activeForm = std::move(active), .status = status};
  };
  // No list and an empty list are treated alike: nothing is returned, not "0/0".
  EXPECT_EQ(taskProgress(std::nullopt), std::nullopt);
  EXPECT_EQ(taskProgress(std::vector<Task>{}), std::nullopt);
  EXPECT_EQ(taskProgress(std::vector<Task>{task(Task::Status::Pending, "a"), task(Task::Status::Pending, "b")}),
            "0/2");
  // Three of five are completed. Two are in progress and the first of them gives the label, by its
  // active form and not its subject "test".
  EXPECT_EQ(taskProgress(std::vector<Task>{
                task(Task::Status::Completed, "a"), task(Task::Status::Completed, "b"),
                task(Task::Status::Completed, "c"), task(Task::Status::InProgress, "test", "Running tests"),
                task(Task::Status::InProgress, "other", "Other")}),
            "3/5 \u00B7 Running tests");
  // An active form that is present but empty counts as missing, so the subject is shown.
  EXPECT_EQ(taskProgress(std::vector<Task>{task(Task::Status::InProgress, "Build", "")}), "0/1 \u00B7 Build");

  // A handle that is not a string is not converted: the 7 does not appear, and the text keeps the
  // gap before its full stop.
  WireJSON asNumber = WireJSON::object();
  asNumber.set("session", WireJSON::number(7));
  EXPECT_EQ(unknownSession(asNumber),
            (MCPServer::CallResult{"Unknown session . Use the handle returned by varnel_open_session.", true}));
  WireJSON asText = WireJSON::object();
  asText.set("session", WireJSON::string("ABC"));
  EXPECT_EQ(unknownSession(asText).text, "Unknown session ABC. Use the handle returned by varnel_open_session.");
}

// Checks the length limits at their edge and which kinds of segment give no line when their
// content is missing.
TEST(RemoteResults, ReadLinesCutLongTextsByCharacters) {
  using Segment = wire::WireSegment;
  const auto segment = [](Segment::Kind kind, std::optional<std::string> text) {
    Segment s;
    s.kind = kind;
    s.text = std::move(text);
    return s;
  };
  // Each of these characters takes three bytes in UTF-8, so the text is 2000 characters but 6000
  // bytes. Counting bytes would cut it, while the limit must leave it whole.
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "한";
  EXPECT_EQ(readLine(segment(Segment::Kind::Assistant, exact)), "Claude: " + exact);
  // With 2001 characters the last one is dropped and the ellipsis is added after the 2000 that
  // stay, so the mark does not count towards the limit.
  EXPECT_EQ(readLine(segment(Segment::Kind::Assistant, exact + "x")), "Claude: " + exact + "\u2026");
  Segment pending = segment(Segment::Kind::User, "go on");
  pending.pending = Segment::Pending::Queued;
  EXPECT_EQ(readLine(pending), "User: go on (not read yet)");
  EXPECT_EQ(readLine(segment(Segment::Kind::User, std::nullopt)), std::nullopt);
  EXPECT_EQ(readLine(segment(Segment::Kind::Thought, std::string(501, 'a'))),
            "Claude (thinking): " + std::string(500, 'a') + "\u2026");
  // A command or an API error gives its prefix even with nothing to add, unlike a message or an
  // edit, which gives no line.
  EXPECT_EQ(readLine(segment(Segment::Kind::Command, std::nullopt)), "[command] ");
  EXPECT_EQ(readLine(segment(Segment::Kind::ApiError, std::nullopt)), "[API error] ");
  EXPECT_EQ(readLine(segment(Segment::Kind::Edit, std::nullopt)), std::nullopt);
  // An edit is shown by its first tool, the display name in brackets and then the title; its own
  // text is not used.
  Segment edit = segment(Segment::Kind::Edit, std::nullopt);
  edit.tools = std::vector<wire::WireTool>{wire::WireTool{}};
  edit.tools->front().displayName = "Edit";
  edit.tools->front().title = "main.cpp";
  EXPECT_EQ(readLine(edit), "[Edit] main.cpp");
}

// Starts from a child that has finished, been reported and been seen working, so each leftover
// that must be cleared has a value to lose.
TEST(RemoteResults, ANewTurnForgetsTheLastDoneAndNotesTheNewestDeliveredPrompt) {
  RemoteChild child;
  child.state = RemoteChild::State::Done;
  child.turn.doneSince = base::Date::fromSecondsSince1970(10);
  child.turn.deliveredDone = true;
  child.turn.seen = true;
  // The newest prompt, u2, is still queued, so the baseline must be u1. Once u2 is delivered its
  // id differs from the baseline, and that is how its reply is known to be new. The kind is left
  // at its default, so the check also relies on that default being a user prompt.
  for (const auto& [id, pending] : std::vector<std::pair<std::string, bool>>{{"u1", false}, {"u2", true}}) {
    wire::WireSegment user;
    user.id = id;
    if (pending) user.pending = wire::WireSegment::Pending::Queued;
    child.chat.push_back(user);
  }
  startRemoteTurn(child, base::Date::fromSecondsSince1970(20));
  EXPECT_EQ(child.turn.baselineUser, "u1");
  EXPECT_EQ(child.state, RemoteChild::State::Working);
  EXPECT_EQ(child.turn.doneSince, std::nullopt);
  EXPECT_FALSE(child.turn.deliveredDone);
  EXPECT_FALSE(child.turn.seen);
  // The time passed in becomes the last time the child was waited for, so a new turn also renews
  // that mark.
  EXPECT_EQ(child.lastWaited, base::Date::fromSecondsSince1970(20));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
