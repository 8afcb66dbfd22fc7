/*
 * Turns the `--port` option into an ordered list of ports, tries them one by one through a
 * caller's start function, and keeps the result in `run.json`. `request` feeds `candidates`, which
 * also takes the port that `remembered` reads back, and `listen` walks the list. `readRunRecord`
 * is the one reader of the file, so `remembered` and `markStopped` agree on which records count.
 * The file is the only state kept between calls.
 */
#include "node/main/node_port.h"

#include <unistd.h>

#include <cerrno>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

std::optional<std::uint16_t> NodePort::parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed. Ten digits stay far below the 64-bit limit, so the loop
  // cannot overflow; leading zeros pass as long as they fit in that length.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 65535 || (negative && value != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<NodePort::Request> NodePort::request(std::optional<std::string_view> option) {
  if (!option) return Request::fixed(standard);
  if (*option == "auto") return Request::automaticChoice();
  if (auto port = parse(*option)) return Request::fixed(*port);
  return std::nullopt;
}

std::vector<std::uint16_t> NodePort::candidates(const Request& request,
                                                std::optional<std::int64_t> remembered) {
  if (!request.automatic) return {request.port};
  std::vector<std::uint16_t> out;
  // The range check makes the cast lossless and drops a port such as 8000 that lies outside the
  // automatic range. With 7790 remembered the list is 7790, then 7780 to 7789, then 7791 to 7799:
  // still 20 ports, none twice.
  if (remembered && *remembered >= standard && *remembered <= spareLast)
    out.push_back(static_cast<std::uint16_t>(*remembered));
  for (std::uint32_t port = standard; port <= spareLast; ++port)
    if (out.empty() || out.front() != port) out.push_back(static_cast<std::uint16_t>(port));
  return out;
}

namespace {

struct RunRecord {
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> pid;
};

// run.json as an object of integers; nothing when it is missing or anything else.
std::optional<RunRecord> readRunRecord(const std::filesystem::path& file) {
  auto read = platform::readStateFile(file);
  if (read.isError() || !read.value()) return std::nullopt;
  auto parsed = base::WireJSON::parse(*read.value());
  if (parsed.isError()) return std::nullopt;
  const auto* members = parsed.value().objectValue();
  if (!members) return std::nullopt;
  RunRecord record;
  for (const auto& member : *members) {
    auto value = member.value.integerValue();
    // Every member must be an integer number, as a map of integers reads it.
    const auto* number = member.value.numberPayload();
    // One member that is not an exact integer voids the whole record, even under a key nobody
    // reads here.
    if (!value || !number || !number->hasExact) return std::nullopt;
    if (member.key == "port") record.port = *value;
    if (member.key == "pid") record.pid = *value;
  }
  return record;
}

}  // namespace

std::optional<std::int64_t> NodePort::remembered(const std::filesystem::path& dataDirectory) {
  auto record = readRunRecord(dataDirectory / runFileName);
  if (!record) return std::nullopt;
  std::optional<std::int64_t> port = record->port;
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return port;
}

base::Result<void> NodePort::markStopped(const std::filesystem::path& dataDirectory, long pid) {
  const auto file = dataDirectory / runFileName;
  auto record = readRunRecord(file);
  // An empty `pid` also differs from the given one, so a record that is already marked stopped is
  // left as it is and a second call changes nothing.
  if (!record || record->pid != pid) return {};
  // Without a port there is nothing worth keeping, so the file goes. ENOENT is no failure, as the
  // file may have gone since it was read.
  if (!record->port) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Error::fromErrno("unlink", errno);
    return {};
  }
  base::WireJSON stopped = base::WireJSON::object();
  stopped.set("port", base::WireJSON::integer(*record->port));
  auto bytes = base::writeJson(stopped);
  if (bytes.isError()) return base::Error::fromMessage(bytes.error().message);
  return base::requireReplaced(platform::replaceStateFile(file, bytes.value(), platform::FileSecrecy::Shared));
}

base::Result<void> NodePort::writeRunRecord(const std::filesystem::path& dataDirectory,
                                            std::uint16_t port, long pid) {
  base::WireJSON record = base::WireJSON::object();
  record.set("port", base::WireJSON::integer(port));
  record.set("pid", base::WireJSON::integer(pid));
  auto bytes = base::writeJson(record);
  if (bytes.isError()) return base::Error::fromMessage(bytes.error().message);
  return base::requireReplaced(platform::replaceStateFile(dataDirectory / runFileName, bytes.value(), platform::FileSecrecy::Shared));
}

bool NodePort::isTaken(const base::Error& error) { return error.code() == EADDRINUSE; }

base::Result<std::uint16_t> NodePort::listen(const std::vector<std::uint16_t>& candidates,
                                             const Start& start) {
  if (candidates.empty()) return base::Error::fromErrno("bind", EADDRINUSE);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto started = start(candidates[i]);
    if (started.isOk()) return started;
    // Only a taken port with another candidate behind it moves on. The last candidate's error is
    // returned as it came.
    if (isTaken(started.error()) && i + 1 < candidates.size()) continue;
    return started;
  }
  return base::Error::fromErrno("bind", EADDRINUSE);  // not reached
}

}  // namespace varnel::kit
