/*
 * Signals a recorded pid only after its live start ticks match the record.
 */
#include "node/kit/session/recorded_process.h"

#include <signal.h>

#include "platform/process_start.h"

namespace varnel::kit {

RecordedProcess signalRecordedProcess(const core::ClaudeSessionRecord& record, int signal) {
  // To kill(), zero or a negative pid names a group of processes, not one.
  if (record.pid <= 0) return RecordedProcess::Gone;
  auto ticks = platform::processStartTicks(record.pid);
  if (ticks.isError()) return RecordedProcess::Gone;
  if (record.isSameProcess(ticks.value()) != true) return RecordedProcess::NotTheRecordedProcess;
  if (::kill(record.pid, signal) != 0) return RecordedProcess::Gone;
  return RecordedProcess::Signalled;
}

}  // namespace varnel::kit
