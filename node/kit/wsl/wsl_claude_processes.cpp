#include "node/kit/wsl/wsl_claude_processes.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/files/atomic_file.h"
#include "base/text/whitespace.h"

namespace varnel::kit {

namespace {

constexpr double kScriptTimeout = 10;

std::string_view processesSignalName(ClaudeStopStep step) {
  switch (step) {
    case ClaudeStopStep::interrupt:
      return "INT";
    case ClaudeStopStep::terminate:
      return "TERM";
    case ClaudeStopStep::kill:
      return "KILL";
  }
  return "TERM";
}

}  // namespace

std::optional<WSLDistros::Output> WSLClaudeProcesses::shell(
    std::string_view script, const std::vector<std::string>& extra) const {
  if (!run) return std::nullopt;
  std::vector<std::string> arguments = {"-d", distro, "--exec", "/bin/sh", "-c",
                                        std::string(script)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return run(arguments, kScriptTimeout);
}

std::set<std::int32_t> WSLClaudeProcesses::alive(const std::vector<std::int32_t>& pids) const {
  std::vector<std::int32_t> asked;
  for (std::int32_t pid : pids)
    if (pid >= 1) asked.push_back(pid);
  if (asked.empty()) return {};
  std::string joined;
  for (std::int32_t pid : asked) {
    if (!joined.empty()) joined += ",";
    joined += std::to_string(pid);
  }
  auto output = shell(core::WSLScripts::alive(), {joined});
  if (!output) return {};
  std::set<std::int32_t> out;
  for (std::int32_t pid : core::WSLOutput::pids(output->bytes))
    if (std::find(asked.begin(), asked.end(), pid) != asked.end()) out.insert(pid);
  return out;
}

bool WSLClaudeProcesses::isAlive(std::int32_t pid) const {
  if (pid < 1) return false;
  auto output = shell(core::WSLScripts::isAlive(), {std::to_string(pid)});
  return output && output->status == 0;
}

std::optional<core::ClaudeProcessFacts> WSLClaudeProcesses::facts(std::int32_t pid) const {
  if (pid < 1) return std::nullopt;
  auto output = shell(core::WSLScripts::facts(), {std::to_string(pid)});
  if (!output || output->status != 0) return std::nullopt;
  return core::WSLOutput::facts(output->bytes);
}

std::optional<std::uint64_t> WSLClaudeProcesses::startTicks(std::int32_t pid) const {
  if (pid < 1) return std::nullopt;
  auto output = shell(core::WSLScripts::startTicks(), {std::to_string(pid)});
  if (!output || output->status != 0) return std::nullopt;
  const std::string text(
      base::text::trimmingWhitespaceAndNewlines(core::WSLOutput::text(output->bytes)));
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return ticks;
}

bool WSLClaudeProcesses::send(ClaudeStopStep step,
                              const core::ClaudeSessionRecord& record) const {
  const std::int32_t pid = record.pid;
  if (pid < 1) return false;
  std::optional<std::uint64_t> ticks = record.processStartTicks;
  if (!ticks) {
    if (!record.processStart) return false;
    // Ticks first, then the date: a pid reused between the two shows a start that
    // matches neither, and the signal script compares the ticks once more.
    ticks = startTicks(pid);
    if (!ticks) return false;
    auto known = facts(pid);
    if (!known || !known->startedAt) return false;
    const auto same = record.isSameProcess(base::Date::fromSecondsSince1970(*known->startedAt),
                                           [](base::Date) { return std::int64_t(0); });
    if (same != true) return false;
  }
  auto output = shell(core::WSLScripts::sendIfSame(),
                      {std::to_string(pid), std::string(processesSignalName(step)),
                       std::to_string(*ticks)});
  return output && output->status == 0;
}

std::vector<core::ClaudeSessionRecord> WSLClaudeProcesses::records(
    const std::filesystem::path& folder) const {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return {};
  std::vector<std::filesystem::path> files;
  for (const auto& item : listing)
    if (item.path().filename().string().ends_with(".json")) files.push_back(item.path());
  std::vector<core::ClaudeSessionRecord> parsed;
  for (const auto& file : files) {
    auto bytes = base::readWholeFile(file);
    if (bytes.isError()) continue;
    if (auto record = core::TranscriptParser::sessionRecord(bytes.value()))
      parsed.push_back(std::move(*record));
  }
  if (parsed.empty()) return {};
  std::vector<std::int32_t> pids;
  for (const auto& record : parsed) pids.push_back(record.pid);
  const std::set<std::int32_t> live = alive(pids);
  std::vector<core::ClaudeSessionRecord> out;
  for (auto& record : parsed)
    if (live.count(record.pid)) out.push_back(std::move(record));
  return out;
}

}  // namespace varnel::kit
