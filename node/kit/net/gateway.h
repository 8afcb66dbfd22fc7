#pragma once
// Gateway: what every way of reaching another PC through varnel-net's local window shares:
// the window path of a peer, the query string, the failure texts, the machine's name, and
// the check that a machine id a client gave names a machine of the network before it goes
// into a window path (a client's text must never pick the window's own routes).
//
//   auto peer = Gateway::resolve(net->current(), net->window(), machine);
//   if (auto* refusal = std::get_if<Gateway::Refusal>(&peer)) answer(refusal->status, refusal->text);
//   Gateway::peerPath(id, "/api/files/content") + Gateway::queryString({{"path", "/a b"}});
//   // "/peer/<id>/api/files/content?path=%2Fa%20b"
//
// Percent-encoding keeps only the unreserved set of URIs (letters, digits, "-", ".", "_",
// "~") and writes every other byte as "%" and two upper-case hex digits.
//
// Thread safety: pure functions of plain values.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/kit/net/net_records.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit::Gateway {

inline constexpr std::string_view kNotJoined = "기기 네트워크에 들어가 있지 않아요";
inline constexpr std::string_view kNoChaining = "기기 네트워크 요청은 다른 기기로 잇지 않아요";
inline constexpr std::string_view kUnknownName = "다른 기기";
// A machine id that names no machine of the network, answered as the window answers it.
inline constexpr std::string_view kUnknownMachine = "기기 네트워크에 없는 기기예요";
inline constexpr int kUnknownMachineStatus = 404;
// Each wait for the window's data, in seconds.
inline constexpr double kWait = 40;

std::string percentEncode(std::string_view text);
// "/peer/" + the encoded machine id + `rest` unchanged.
std::string peerPath(std::string_view machine, std::string_view rest);
// "" for no pairs; else "?" and the pairs sorted by key, keys and values encoded, "&" between.
std::string queryString(const std::map<std::string, std::string>& query);
// The user's text for a failed answer of another PC: a trimmed empty body gives
// name + "에 닿지 못했어요 (HTTP <status>)"; a 404 or 502 body (the helper's or the other
// node's own sentence) is the text; any other gives name + "에 닿지 못했어요: " + body.
std::string reason(int status, std::string_view body, std::string_view name);
// name + "에 닿지 못했어요: " + why (a connection or I/O failure).
std::string unreachable(std::string_view name, std::string_view why);
// The network's name of the machine, "다른 기기" when it has none.
std::string machineName(const wire::WireNet& net, std::string_view machine);
// Whether `machine` is the id of a machine the network record lists.
bool isKnownPeer(const wire::WireNet& net, std::string_view machine);

// A machine reachable through the window now.
struct Peer {
  std::string id;
  std::string name;
  NetWindow window;
  bool operator==(const Peer&) const = default;
};
struct Refusal {
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};
// No window: 502 kNotJoined. A machine the record does not list: kUnknownMachineStatus
// kUnknownMachine. Else the peer with its name.
std::variant<Peer, Refusal> resolve(const wire::WireNet& net, const std::optional<NetWindow>& window,
                                    std::string_view machine);

// The file action of a request (the raw, still encoded path after "/api/files/") as it
// goes into a window path: every segment decoded and encoded anew. Nothing for an empty
// action or segment, a "." or ".." segment, an encoded "/" (so a request cannot climb out
// of the peer's file routes), or an escape that does not decode.
std::optional<std::string> fileAction(std::string_view rawAction);

}  // namespace varnel::kit::Gateway
