#pragma once
// The node's port features as its clients see them:
//
//   WirePort           one port forward: a TCP port on another machine of the device
//                      network made reachable on a local port of this PC ("ports")
//   WireListeningPort  one TCP port a program of this PC listens on ("listening")
//
// On the wire dates are milliseconds since 1970; the admin port routes and the
// node's `port` command code WirePort with the default options instead (dates as
// seconds since 2001): pass base::CodingOptions{} there.
//
//   WirePort forward{.id = id, .machine = "nodekey:…", .machineName = "Office-PC",
//                    .port = 3000, .localPort = 41000};
//   //
//   {"connections":0,"id":"…","localPort":41000,"machine":"…","machineName":"Office-PC","port":3000}
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/vocabulary/wire_all_cases.h"

namespace varnel::wire {

struct WirePort {
  base::Uuid id{};             // given when the forward is opened; closing names it
  std::string machine{};       // device ID of the machine whose port is forwarded
  std::string machineName{};   // display name of that machine
  std::int64_t port = 0;       // the TCP port on that machine
  std::int64_t localPort = 0;  // the port on 127.0.0.1 of this PC that carries it
  std::optional<std::string> label{};
  std::int64_t connections = 0;          // open now; always written, absent reads as 0
  bool keep = false;                     // stays open without connections; written only when true
  std::optional<base::Date> closesAt{};  // when the node closes it for lack of use

  bool operator==(const WirePort&) const = default;
};

struct WireListeningPort {
  enum class Kind {
    Dev,     // "dev": a development program or a port dev servers use
    System,  // "system": a program of the operating system
    App,     // "app": any other program
  };

  std::int64_t port = 0;
  std::string process{};       // always written; absent reads as ""
  std::string address{};       // always written; absent reads as ""
  std::optional<Kind> kind{};  // read leniently: anything but the three texts is absent

  bool operator==(const WireListeningPort&) const = default;
};

// Raw texts: "dev", "system", "app" (allCases order).
std::span<const base::EnumName<WireListeningPort::Kind>> enumNames(WireListeningPort::Kind);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WirePort&);
base::WireJSON wireEncode(const WirePort&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireListeningPort&);
base::WireJSON wireEncode(const WireListeningPort&, const base::CodingOptions&);

}  // namespace varnel::wire
