#pragma once
// signalRecordedProcess: signals the agent process a session record names (the agent's
// `~/.claude/sessions/<pid>.json`), but only while that pid still is the recorded
// process. A record outlives its process when the agent dies hard; the pid may by then
// belong to anything else, so the process's start time (field 22 of /proc/<pid>/stat)
// must equal the record's "procStart" ticks before a signal is sent. A record without
// start ticks is never acted on.
//
//   if (signalRecordedProcess(record, SIGTERM) == RecordedProcess::Signalled) ...
//
// Thread safety: stateless; reads procfs (blocking I/O, short): call off an actor.

#include "node/core/transcript/claude_session_record.h"

namespace varnel::kit {

enum class RecordedProcess { Signalled, NotTheRecordedProcess, Gone };

RecordedProcess signalRecordedProcess(const core::ClaudeSessionRecord& record, int signal);

}  // namespace varnel::kit
