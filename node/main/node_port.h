#pragma once
// NodePort: which TCP ports `varnel-node run` tries, in which order, and `run.json`, the
// record through which the node remembers the port it got and tells its own commands and
// the desktop app where it listens.
//
//   auto request = NodePort::request("auto");                    // Request::automatic()
//   auto ports = NodePort::candidates(*request, NodePort::remembered(dataDir));
//   auto bound = NodePort::listen(ports, [&](std::uint16_t p) { return server.start(p); });
//
// Thread safety: pure functions; `remembered`, `writeRunRecord` and `markStopped` block on
// file I/O;
// `listen` runs on its caller's thread and calls `start` there, one port after another.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::kit {

struct NodePort {
  static constexpr std::uint16_t standard = 7780;
  static constexpr std::uint16_t spareFirst = 7781;
  static constexpr std::uint16_t spareLast = 7799;
  static constexpr const char* runFileName = "run.json";

  struct Request {
    bool automatic = false;     // the remembered port, then 7780, then 7781-7799
    std::uint16_t port = standard;  // the one port when not automatic
    static Request fixed(std::uint16_t port) { return {false, port}; }
    static Request automaticChoice() { return {true, standard}; }
    bool operator==(const Request&) const = default;
  };

  // A decimal port 0-65535 (one leading "+", "-" only for zero); else nothing.
  static std::optional<std::uint16_t> parse(std::string_view text);
  // No option: 7780. "auto": automatic. A port number: fixed. Anything else: nothing.
  static std::optional<Request> request(std::optional<std::string_view> option);
  static std::vector<std::uint16_t> candidates(const Request& request,
                                               std::optional<std::int64_t> remembered);
  // The "port" member of run.json when the file is an object of integers.
  static std::optional<std::int64_t> remembered(const std::filesystem::path& dataDirectory);
  // {"port":..,"pid":..} written compactly and atomically.
  static base::Result<void> writeRunRecord(const std::filesystem::path& dataDirectory,
                                           std::uint16_t port, long pid);
  // At a clean stop of the node `pid`: run.json keeps the port (the next `--port auto`
  // starts there again) but no longer names a process, so nobody takes the stopped node,
  // or a later process given its pid, for a running node. A record of another process is
  // left alone. Blocks on file I/O.
  static base::Result<void> markStopped(const std::filesystem::path& dataDirectory, long pid);
  // Whether a start failure means "address already in use".
  static bool isTaken(const base::Error& error);

  using Start = std::function<base::Result<std::uint16_t>(std::uint16_t)>;
  // Tries each candidate in order; a taken port moves on to the next, any other failure
  // (or the last candidate taken) is the result. An empty list fails as taken.
  static base::Result<std::uint16_t> listen(const std::vector<std::uint16_t>& candidates,
                                            const Start& start);
};

}  // namespace varnel::kit
