#pragma once
// HelperChannel: runs the power setup's helper as a child and talks to it over its
// standard streams, the one private channel between the node and the helper: the node
// writes frames on the child's standard input (a 32-bit little-endian byte count, then the
// bytes), the helper answers with text lines on its standard output.
//
// The password frame is written straight from the SecretBytes' locked memory while its
// lock is held, and the secret is wiped right after; it never passes through a string, an
// argument list or an environment.
//
//   auto run = HelperChannel::run(spawner, {.program = "/usr/bin/pkexec",
//                                            .arguments = {"/usr/bin/varnel-node", "power-helper"}},
//                                  jobJSON, secret);
//   if (run.end == HelperEnd::Finished && run.status == 126) ...    // pkexec: declined
//
// Threading contract: stateless; run() blocks its thread for at most the write limits,
// `readLimit` and `exitWait` together (a blocking-pool thread or a command line, never an
// actor).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/power/secret_bytes.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {

struct HelperCommand {
  std::string program;  // an absolute path
  std::vector<std::string> arguments;
  std::chrono::milliseconds writeLimit{30'000};  // per frame
  std::chrono::milliseconds readLimit{600'000};  // for the whole answer
  std::chrono::milliseconds exitWait{10'000};    // after the answer ended
};

enum class HelperEnd {
  Finished,     // the answer was read (to its end or to the read limit)
  StartFailed,  // the program could not be started (`error` holds errno)
  WriteFailed,  // a frame could not be written whole within its limit
};

struct HelperRun {
  HelperEnd end = HelperEnd::StartFailed;
  int error = 0;        // errno of the failed start or write
  int status = -1;      // the child's shell exit code, -1 while it still ran at the end
  std::string output;   // everything it wrote on standard output
};

struct HelperChannel {
  // Frames: `frames` in order, then the secret's bytes (an empty frame when there is no
  // secret). Always wipes the secret before returning.
  static HelperRun run(ProcessSpawner& spawner, const HelperCommand& command,
                       std::span<const std::string> frames,
                       const std::shared_ptr<SecretBytes>& secret);

  // The frame header of `size` bytes: 4 bytes, little-endian.
  static std::string frameHeader(std::uint32_t size);
};

}  // namespace varnel::platform
