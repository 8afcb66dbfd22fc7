#pragma once
// TranscriptParser: turns the lines and records of a Claude Code JSONL transcript
// into TranscriptEntry values, reads a record's side-chain flag and time, and
// summarises a whole transcript.
//
// Where the input comes from: the transcript tail, reader, window and search hand
// over single lines (raw bytes without the line feed); the outside-session scan
// hands over lists of lines. Nothing here reads files.
//
//   auto entries = TranscriptParser::parseLine(
//       R"({"type":"user","uuid":"u1","message":{"content":"hi"}})");
//   // one entry: TranscriptEntry::UserText{.id = "u1", .text = "hi"}
//
// Lines that are not JSON give one Malformed entry; record types, attachment
// kinds, block types and members the parser does not know give nothing, so a
// newer Claude Code never makes a line fail.
//
// Thread safety: pure functions over immutable tables; safe from any thread at
// the same time.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/wire_json.h"
#include "node/core/agent/transcript_entry.h"

namespace varnel::core {

namespace TranscriptParser {

// Record types whose lines are dropped before any JSON parsing: bulky request
// dumps and bookkeeping the chat never shows ("ai-title" still reaches the
// summary, which parses every line itself).
inline constexpr std::array<std::string_view, 7> noiseTypes{
    "api-request-blob", "api-request", "api-request-shape", "atis-latch",
    "last-prompt",      "mode",        "ai-title"};

// The whole text of a user text block that marks an interruption.
inline constexpr std::array<std::string_view, 2> interruptMarkers{
    "[Request interrupted by user]", "[Request interrupted by user for tool use]"};

// System record subtypes that end a turn.
inline constexpr std::array<std::string_view, 2> turnEndSubtypes{"turn_duration",
                                                                 "stop_hook_summary"};

// Assistant stop reasons after which the turn is finished.
inline constexpr std::array<std::string_view, 4> finishedStopReasons{
    "end_turn", "stop_sequence", "max_tokens", "refusal"};

// The members of a record that are built while parsing (20 top-level keys, some
// narrowed to the members read); everything else is skipped without building it,
// however large. Built once; immutable.
const base::WireJSON::Fields& recordFields();

// The entries of one line (its raw bytes, without the line feed). Nothing for a
// noise record, an empty or blank line, or a record that carries nothing the chat
// shows; one Malformed entry for a line that is not a JSON value. Invalid UTF-8 is
// repaired (each ill-formed subpart becomes U+FFFD) before giving up on a line.
std::vector<TranscriptEntry> parseLine(std::string_view line);

// The entries of one parsed record.
std::vector<TranscriptEntry> parseRecord(const base::WireJSON& record);

// True when the line (raw bytes or text) is a noise record: it begins with
// {"type":" followed by one of noiseTypes and a double quote. Looks at no more than
// the first 49 bytes.
bool isNoise(std::string_view line);

struct RecordMeta {
  bool sidechain = false;  // the record belongs to a subagent's side chain
  std::optional<base::Date> at;  // its "timestamp", when it is a readable ISO 8601 date
  bool operator==(const RecordMeta&) const = default;
};
RecordMeta meta(const base::WireJSON& record);

// The TaskNotification entries of every complete "<task-notification>" in the
// text (a missing closing tag ends it at the end of the text), in text order.
// Notices without a known status or without a task id are skipped.
std::vector<TranscriptEntry> taskNotices(std::string_view text);

// Folds transcript lines into a summary, in order; a second call with later lines
// of the same transcript continues the fold. Blank lines and lines that are not
// JSON are skipped.
void summarize(std::span<const std::string> lines, TranscriptSummary& summary);
// The summary of the lines, starting from one with every field absent.
TranscriptSummary summary(std::span<const std::string> lines);

}  // namespace TranscriptParser

}  // namespace varnel::core
