/*
 * Builds the list of MCP tools a session is offered, each with a name, a description and a JSON
 * Schema for its arguments. The description texts come first, some joined from shared fragments;
 * small helpers then turn names and texts into schema objects, and `tools` puts the rows together.
 * The descriptions also steer the caller: they say which tool to pick, what the answers look like
 * and which tool to call next, so texts that refer to one another have to change together.
 * `canOpen` decides whether the rows that open sessions, run commands or copy files are included.
 */
#include "node/kit/mcp/mcp_catalogue.h"

#include <string>

#include "node/core/launch/varnel_tool.h"

namespace varnel::kit::MCPServer {

using base::WireJSON;

namespace {

// The flags explained here are referred to elsewhere: both copy tools' texts send the reader back
// to copyFiles: true. A renamed flag has to change in those texts too.
const std::string_view kListMachinesDescription =
    "List the user's PCs connected through Varnel Code: for each its name, id, OS, whether it "
    "is online, whether it is this PC (thisPC), whether it accepts sessions from other PCs "
    "(acceptsSessions), whether it takes files in a session (files: true works with files on "
    "varnel_open_session and varnel_send_files), whether it runs commands (commands: true "
    "works with varnel_run), whether it copies files without a session (copyFiles: true works "
    "with varnel_put_files and varnel_get_files), and its home folder and open project "
    "folders. Call this first to pick a PC and folder for varnel_run or varnel_open_session: "
    "prefer one of its project folders.";

// Shared by the descriptions of the tools that wait; the text after it goes on the sentence.
const std::string kEachCall = "Each call returns within about 45 seconds";

// Joined when the program starts, and strings in one source file are built from top to bottom, so
// the shared fragment has to stay above its users. The seam falls inside a sentence: the text
// before ends with a space and the text after begins with a colon, giving "Each call returns
// within about 45 seconds: if the command finishes".
const std::string kRunDescription =
    "Run one shell command on another of the user's PCs and return its raw output (stdout and "
    "stderr together) and exit code. No Claude session is opened and nothing interprets the "
    "command: it runs as typed in that PC's shell (Windows: Windows PowerShell; macOS and Linux: "
    "the user's login shell); varnel_list_machines shows the OS. Use it for builds, test runs, "
    "scripts, git commands and quick checks; use varnel_open_session instead when the work there "
    "needs judgment (reading build errors and fixing code on that PC). The user may be asked to "
    "allow it, like a local Bash command. " +
    kEachCall +
    ": if the command finishes it returns {state: done, exitCode, output}; otherwise {state: "
    "running, run, output so far}: then call varnel_run_wait with that run in the same turn until "
    "it finishes (or varnel_run_stop). Unread output keeps the last 64 KB (truncatedBytes says how "
    "much was dropped); redirect long output to a file on that PC and read the part you need. "
    "Commands stop when this session ends.";

// Here the shared fragment runs on with " so the request is not cut off", hence the leading space.
// Calling the running state "not an error" matters: a caller that took it for a failure would stop
// before the exit code arrives.
const std::string kRunWaitDescription =
    "Wait for a command started with varnel_run and return the output printed since the last "
    "call. " +
    kEachCall +
    " so the request is not cut off: state running means it is still going (not an error), so "
    "call this again in the same turn; done comes with the exit code.";

// The answers of both copy tools, from the call slice to the end of the sentence.
const std::string kCopyAnswers =
    kEachCall +
    ": if it finishes it returns {state: done, folder, files: [{from, path}], skipped, failed}; otherwise "
    "{state: copying, transfer}: then call varnel_files_wait with that transfer in the same turn until it "
    "returns done.";

// The shared answers end with a full stop, so the text after them starts with a space and a new
// sentence. They send the caller to varnel_files_wait for a copy that is still going. The default
// destination is not told here but in the `to` property of the schema below.
const std::string kPutDescription =
    "Copy files or folders from this PC to another of the user's PCs without opening a session there; the "
    "PCs copy them directly and the contents do not pass through this chat. Use this whenever you only need "
    "to move files (inputs for varnel_run, data for that PC); never open a session just to get files there. "
    "Existing files are never overwritten: a copy that would clash gets a name like report (2).txt. Folders "
    "keep their structure; node_modules, .git and similar folders are skipped unless includeAll. The result "
    "lists the real paths on that PC, ready for varnel_run. " +
    kCopyAnswers +
    " The user may be asked to allow it, like varnel_run. Needs that PC to allow shells from other devices "
    "(copyFiles: true in varnel_list_machines).";

// Mirrors the put text in the other direction and shares its answers. The default destination is
// part of this description, while the `to` property of this tool only says how a path is read; a
// changed default has to be edited here.
const std::string kGetDescription =
    "Copy files or folders from another of the user's PCs to this PC without opening a session there; the "
    "PCs copy them directly. Use this to bring back results (for example after varnel_run); never open a "
    "session just to fetch files. By default they go to this session's folder under "
    ".varnel/attachments/<that PC's name>/ (ignored by git). Existing files are never overwritten (report "
    "(2).txt). " +
    kCopyAnswers +
    " The user may be asked to allow it, like varnel_run. Needs that PC to allow shells from other devices "
    "(copyFiles: true in varnel_list_machines).";

// The answers of both transfer tools.
const std::string kTransferAnswers =
    "Returns {state: done, files: [{from, path}], skipped} within about 45 seconds, or {state: "
    "copying|waitingApproval, transfer}: then call this tool again with {session, transfer} in the same turn.";

// One tool both starts and continues a transfer: the first call names paths, a later one passes
// the transfer handle with the same session. This differs from the put and get tools, whose copies
// are continued through a separate wait tool.
const std::string kSendFilesDescription =
    "Only for a session you already opened for work there; to copy files to a PC without a session use "
    "varnel_put_files. Copies files or folders to a session opened on another PC, PC to PC: the contents do not "
    "pass through this chat. By default they go into that session's folder under .varnel/attachments/<source PC "
    "name>/; to puts them in a folder inside that session's folder, and from copies them from a third PC. " +
    kTransferAnswers +
    " Then tell that session what to do with the files with varnel_send. The user is asked first when files are "
    "outside this session's folder, come from a third PC, or a folder is very large.";

// Ends on the shared answers, which close their own sentence, so no text follows. Like the send
// text, it opens by pointing to the tool that needs no session, to keep callers from opening one
// just for a copy.
const std::string kFetchFilesDescription =
    "Only for a session you already opened for work there; to copy files from a PC without a session use "
    "varnel_get_files. Brings result files or folders back from a session opened on another PC into this "
    "session's folder, under .varnel/attachments/<that PC's name>/ by default or in to. Paths are relative to "
    "that session's folder or absolute on that PC. " +
    kTransferAnswers;

const std::string kFilesWaitDescription =
    "Wait for a copy started with varnel_put_files or varnel_get_files. " + kEachCall +
    " so the request is not cut off: state copying means it is still going (not an error), so call this "
    "again in the same turn; done lists the copied files.";

const std::string_view kIncludeAllProperty =
    "Optional: also copy folders that are normally skipped (node_modules, .git, build caches).";
// The 45 seconds are written out here, not taken from the shared fragment. The same number also
// stands in the transfer answers, the short wait property and the timeout text of varnel_wait, so
// a change of the fragment alone would leave the texts in disagreement.
const std::string kOpenSessionDescription =
    "Open a new Claude Code session on another of the user's PCs and give it a task. Use it when the "
    "work must run on another PC and needs judgment there (reading errors and fixing code there, a "
    "multi-step task, Windows-only builds or tests, tools or a GPU found only there, or a PC the user "
    "names). To only run a command use varnel_run: it is faster and opens no session. Never open a "
    "session just to move files (no session whose only reply is that it is ready); use "
    "varnel_put_files and varnel_get_files. The user is asked to approve every new session in this "
    "chat. This call returns within about 45 seconds: once the session is open it returns {session, "
    "state: working}; if the user has not answered yet it returns {session, state: waitingApproval} "
    "and the card stays up for 10 minutes, so tell the user and call varnel_wait with that session in "
    "the same turn. It fails if they deny it. At most 3 sessions can be open at a time from this "
    "session. The other session works alone: varnel_wait for its result, varnel_send to continue, "
    "varnel_close when done (finished sessions also close on their own). The other PC cannot see this "
    "PC's files, so list inputs in files instead of pasting them: Varnel copies them into that session's folder "
    "under .varnel/attachments/<this PC's name>/ before the task is sent and adds their paths to the task; the "
    "result lists them.";

// Tells the caller what to do for the states that are not final: timeout and waitingApproval mean
// call again, needsHuman means tell the user first and then call again. waitingApproval can follow
// an open call whose approval card has no answer yet.
const std::string kWaitDescription =
    "Wait until a session on another PC finishes its turn or needs a human (a permission prompt or "
    "question there), then return {state: done|needsHuman|timeout|closed, lastReply, elapsed, tokens}. " +
    kEachCall +
    " so the request is not cut off: timeout means it is still working (not an error), so call this "
    "again in the same turn until done; needsHuman: tell the user briefly and call again in the same "
    "turn; waitingApproval: the approval card is unanswered, wait again.";

// A plain view of a literal is enough where no fragment is joined in. The text names varnel_wait
// because the reply is collected there.
const std::string_view kSendDescription =
    "Send a follow-up message to a session on another PC (queued if it is still working). Then call "
    "varnel_wait for the reply.";

const std::string_view kReadDescription =
    "Read the last messages of a session on another PC (its replies, your messages and short tool "
    "summaries).";

const std::string_view kCloseDescription =
    "Close a session on another PC when its work is done. Its conversation stays on that PC.";

const std::string_view kRunStopDescription =
    "Stop a command started with varnel_run, together with the processes it started, and return "
    "its last output.";

// Makes the schema of one argument. `type` goes in as given, so it has to be a JSON Schema type
// name such as "string" or "number". Both views are copied into strings, so the schema does not
// depend on the caller's text.
WireJSON property(std::string_view type, std::string_view description) {
  WireJSON schema = WireJSON::object();
  schema.set("type", WireJSON::string(std::string(type)));
  schema.set("description", WireJSON::string(std::string(description)));
  return schema;
}

// Starts from a property of type array and adds the element type, giving {"type": "array",
// "description": ..., "items": {"type": "string"}}. The items carry no description of their own;
// the one passed in speaks for the whole list.
WireJSON arrayOfStrings(std::string_view description) {
  WireJSON items = WireJSON::object();
  items.set("type", WireJSON::string("string"));
  WireJSON schema = property("array", description);
  schema.set("items", std::move(items));
  return schema;
}

// Shared by the open, run and get tools. The put tool words its own, since the PC named there is
// the receiving one.
const std::string_view kMachineProperty = "The PC's name or id from varnel_list_machines.";
const std::string_view kRunHandleProperty = "The run handle returned by varnel_run.";
const std::string_view kSessionHandleProperty = "The session handle returned by varnel_open_session.";
// For the two session transfer tools, which take their own handle back. varnel_files_wait has its
// own wording, as its handle comes from other tools.
const std::string_view kTransferProperty =
    "To keep waiting: the transfer handle an earlier call returned with state copying or waitingApproval.";
// Shared by the two wait tools for commands and for copies. It can only shorten a wait; to wait
// longer, the caller calls again.
const std::string_view kShortWaitProperty =
    "Optional: return sooner than this many seconds. A call never waits longer than about 45 "
    "seconds.";

Tool catalogueTool(std::string_view name, std::string_view description, WireJSON schema) {
  return Tool{std::string(name), std::string(description), std::move(schema)};
}

}  // namespace

// Wraps the properties into the schema of a whole argument object. The names in `required` are not
// checked against the properties, so they must be spelled as the keys set by the caller. For
// {"run"} the result holds "required": ["run"]; an empty list gives an empty array. With
// additionalProperties false, an argument the schema does not list makes the call invalid under
// JSON Schema, so a new argument must be added to the properties first.
WireJSON objectSchema(WireJSON properties, const std::vector<std::string_view>& required) {
  WireJSON names = WireJSON::array();
  for (std::string_view name : required) names.push(WireJSON::string(std::string(name)));
  WireJSON schema = WireJSON::object();
  schema.set("type", WireJSON::string("object"));
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(names));
  schema.set("additionalProperties", WireJSON::boolean(false));
  return schema;
}

// Rows in catalogue order, one per tool the node has an operation for.
std::vector<Tool> tools(bool canOpen) {
  // Without `canOpen` the result has five rows: list machines, wait, send, read and close. With it
  // there are fourteen.
  std::vector<Tool> out;
  out.push_back(catalogueTool(core::VarnelTool::kListMachines, kListMachinesDescription,
                              objectSchema(WireJSON::object(), {})));
  // The flag is tested more than once because the rows it governs stand on both sides of the ones
  // that are always present; merging the blocks would change the order of the list.
  if (canOpen) {
    WireJSON open = WireJSON::object();
    open.set("machine", property("string", kMachineProperty));
    open.set("folder", property("string",
                                "Absolute folder on that PC to work in: prefer a project folder from "
                                "varnel_list_machines. The home folder (~) or a drive root becomes a new task "
                                "folder under ~/Varnel Tasks that can still read the home folder; the result "
                                "says the folder used."));
    open.set("task", property("string",
                              "The full task for the other session, written so it can do the work alone and "
                              "report back the result."));
    open.set("model", property("string", "Optional model alias or id for the new session."));
    // Paths must be absolute here, while the put tool also accepts paths relative to the session's
    // folder.
    open.set("files", arrayOfStrings("Optional absolute paths of files or folders on this PC to send with the task "
                                     "(folders keep their structure; node_modules, .git and similar folders are "
                                     "skipped unless includeAll)."));
    open.set("includeAll", property("boolean", kIncludeAllProperty));
    // Only these three must be given; model, files and includeAll stay optional by being left out
    // of the list.
    out.push_back(catalogueTool(core::VarnelTool::kOpenSession, kOpenSessionDescription,
                                objectSchema(std::move(open), {"machine", "folder", "task"})));
  }
  {
    // The block gives these objects a scope of their own, so `send` and `wait` can be declared
    // again further down. Each object is moved into its schema and not used afterwards.
    WireJSON wait = WireJSON::object();
    wait.set("session", property("string", kSessionHandleProperty));
    wait.set("timeoutSeconds", property("number",
                                        "Optional: return sooner than this many seconds. A call never waits "
                                        "longer than about 45 seconds; call again to keep waiting."));
    // Nothing is required, so the schema accepts a call without a session as well.
    out.push_back(catalogueTool(core::VarnelTool::kWait, kWaitDescription, objectSchema(std::move(wait), {})));
    WireJSON send = WireJSON::object();
    send.set("session", property("string", kSessionHandleProperty));
    send.set("text", property("string", "The message."));
    out.push_back(catalogueTool(core::VarnelTool::kSend, kSendDescription,
                                objectSchema(std::move(send), {"session", "text"})));
    WireJSON read = WireJSON::object();
    read.set("session", property("string", kSessionHandleProperty));
    // The default and the upper limit stand only in the text: the schema carries just the type and
    // the description. If the limits change, this sentence has to be changed by hand.
    read.set("last", property("number", "How many recent messages (default 10, at most 50)."));
    out.push_back(catalogueTool(core::VarnelTool::kRead, kReadDescription,
                                objectSchema(std::move(read), {"session"})));
    WireJSON close = WireJSON::object();
    close.set("session", property("string", kSessionHandleProperty));
    out.push_back(catalogueTool(core::VarnelTool::kClose, kCloseDescription,
                                objectSchema(std::move(close), {"session"})));
  }
  if (canOpen) {
    WireJSON send = WireJSON::object();
    send.set("session", property("string", kSessionHandleProperty));
    // Not in the required list, because a call that continues a transfer passes only the session
    // and the handle. The description is thus the one place that says what a first call needs.
    send.set("paths", arrayOfStrings("Absolute paths of files or folders on this PC (or on the from PC)."));
    send.set("from", property("string", "Optional: the name or id of a third PC that has the files."));
    send.set("to", property("string",
                            "Optional: a folder inside that session's folder (relative path) to put the files in."));
    send.set("includeAll", property("boolean", kIncludeAllProperty));
    send.set("transfer", property("string", kTransferProperty));
    out.push_back(catalogueTool(core::VarnelTool::kSendFiles, kSendFilesDescription,
                                objectSchema(std::move(send), {"session"})));
    WireJSON fetch = WireJSON::object();
    fetch.set("session", property("string", kSessionHandleProperty));
    // The paths lie on the other PC, so relative ones count from that session's folder; the send
    // tool asks for absolute paths instead.
    fetch.set("paths", arrayOfStrings("Files or folders on that PC: relative to that session's folder, or absolute."));
    fetch.set("to", property("string",
                             "Optional: a folder inside this session's folder (relative path) to put the files in."));
    fetch.set("includeAll", property("boolean", kIncludeAllProperty));
    fetch.set("transfer", property("string", kTransferProperty));
    out.push_back(catalogueTool(core::VarnelTool::kFetchFiles, kFetchFilesDescription,
                                objectSchema(std::move(fetch), {"session"})));
  }
  if (canOpen) {
    WireJSON run = WireJSON::object();
    run.set("machine", property("string", kMachineProperty));
    run.set("command", property("string",
                                "The command line for that PC's shell (PowerShell on Windows). It "
                                "gets no input: do not run anything that waits for typing."));
    run.set("cwd", property("string",
                            "Optional absolute folder on that PC to run in (~ for its home folder). "
                            "Defaults to the home folder."));
    // Not to be confused with timeoutSeconds of the wait tools: this limit stops the command
    // itself, while the other only ends one call's wait and leaves the command running.
    run.set("timeout", property("number",
                                "Optional time limit in seconds (default 600, at most 3600). The "
                                "command and what it started are stopped after it."));
    out.push_back(catalogueTool(core::VarnelTool::kRun, kRunDescription,
                                objectSchema(std::move(run), {"machine", "command"})));
    // The handle ties the three command tools together: varnel_run returns it, and the wait and
    // stop tools both require it under the same key, `run`.
    WireJSON wait = WireJSON::object();
    wait.set("run", property("string", kRunHandleProperty));
    wait.set("timeoutSeconds", property("number", kShortWaitProperty));
    out.push_back(catalogueTool(core::VarnelTool::kRunWait, kRunWaitDescription,
                                objectSchema(std::move(wait), {"run"})));
    WireJSON stop = WireJSON::object();
    stop.set("run", property("string", kRunHandleProperty));
    out.push_back(catalogueTool(core::VarnelTool::kRunStop, kRunStopDescription,
                                objectSchema(std::move(stop), {"run"})));
    WireJSON put = WireJSON::object();
    put.set("machine", property("string", "The receiving PC's name or id from varnel_list_machines."));
    // What a path refers to depends on `from`: without it, files on this PC, where relative paths
    // are allowed; with it, files on the third PC, where the text asks for absolute ones.
    put.set("paths", arrayOfStrings("Files or folders on this PC: absolute, or relative to this session's folder "
                                    "(~ for the home folder). With from, absolute paths on that PC."));
    // The one place that tells the caller where files land when no folder is given. Relative paths
    // count from the receiving PC's home folder, not from a session's folder, as no session exists
    // there.
    put.set("to", property("string",
                           "Optional folder on the receiving PC: absolute, or relative to its home folder. "
                           "Defaults to Varnel Files/<this PC's name> in its home folder."));
    put.set("from", property("string",
                             "Optional: the name or id of a third PC that has the files; they go straight from "
                             "there."));
    put.set("includeAll", property("boolean", kIncludeAllProperty));
    out.push_back(catalogueTool(core::VarnelTool::kPutFiles, kPutDescription,
                                objectSchema(std::move(put), {"machine", "paths"})));
    // There is no `from` here: `machine` is already the PC the files come from, and the
    // destination is this PC.
    WireJSON get = WireJSON::object();
    get.set("machine", property("string", kMachineProperty));
    get.set("paths", arrayOfStrings("Files or folders on that PC: absolute, or relative to its home folder (~ "
                                    "also means its home folder)."));
    get.set("to", property("string", "Optional folder on this PC: relative to this session's folder, or absolute."));
    get.set("includeAll", property("boolean", kIncludeAllProperty));
    out.push_back(catalogueTool(core::VarnelTool::kGetFiles, kGetDescription,
                                objectSchema(std::move(get), {"machine", "paths"})));
    // One wait tool serves both copy directions, so the text names both sources of the handle. The
    // handle is required, unlike in the session transfer tools, since this tool cannot start a
    // copy.
    WireJSON filesWait = WireJSON::object();
    filesWait.set("transfer", property("string", "The transfer handle returned by varnel_put_files or varnel_get_files."));
    filesWait.set("timeoutSeconds", property("number", kShortWaitProperty));
    out.push_back(catalogueTool(core::VarnelTool::kFilesWait, kFilesWaitDescription,
                                objectSchema(std::move(filesWait), {"transfer"})));
  }
  return out;
}

}  // namespace varnel::kit::MCPServer
