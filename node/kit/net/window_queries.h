#pragma once
// The questions the node asks of its own `varnel-net join` through the helper's loopback
// local window, each one HTTP exchange on a fresh connection carrying the run's mesh secret
// in X-Varnel-Mesh: this PC's mesh status (GET /status), the share client's window (GET and
// PUT /shares), and two questions relayed to another PC's node under /peer/<id>: its name
// (/api/info) and its LAN interfaces (/api/power/info). Also whether a control server
// answers at all (GET <url>/health).
//
//   auto status = WindowStatus::fetch(window, mark.secret());   // the failure's text on error
//   auto name = PeerInfo::name("n2", window, mark.secret());    // a valid node name or nothing
//
// Only status 200 counts as an answer; any other is unreadable ("답을 읽지 못했어요"), as is
// a head over 64 KiB. A wait for data longer than the query's time-out is a time-out.
//
// Thread safety: stateless; every call blocks its thread (run them on the blocking pool,
// never on an executor) and may run on many threads at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/result.h"
#include "http/client/http_client.h"
#include "node/kit/net/join_watchdog.h"
#include "node/kit/net/net_records.h"
#include "node/wire/net/wire_lan.h"

namespace varnel::kit {

namespace WindowQuery {
inline constexpr double kStatusTimeout = 5;
inline constexpr double kPeerTimeout = 10;
inline constexpr double kShareTimeout = 5;
inline constexpr double kPassesTimeout = 15;
inline constexpr double kHealthTimeout = 5;
inline constexpr double kLogoutTimeout = 10;
inline constexpr const char* kMeshHeader = "X-Varnel-Mesh";

// One exchange with the window: the body of a 200 answer, else the exchange's failure (a
// status other than 200 is `Malformed`).
http::HTTPClient::Outcome<std::string> exchange(const NetWindow& window, const std::string& secret,
                                                const std::string& method, const std::string& target,
                                                std::map<std::string, std::string> headers,
                                                std::string_view body, double timeout);
// POST /logout: the window tells the control server that this PC leaves. The answer's
// status, or nothing when the window did not answer within 10 s.
std::optional<int> logout(const NetWindow& window, const std::string& secret);
}  // namespace WindowQuery

// GET /status: how the mesh looks from this PC.
struct WindowStatus {
  struct Peer {
    std::string id;
    std::string hostname;
    std::optional<std::string> os;
    bool online = false;
    std::optional<bool> direct;
    std::optional<std::string> relay;
    std::optional<std::string> hardware;
    bool operator==(const Peer&) const = default;
  };

  std::string id;
  std::string hostname;
  std::optional<std::string> user;
  std::vector<Peer> peers;
  std::optional<JoinWatchdog::Control> control;
  bool operator==(const WindowStatus&) const = default;

  // The decoder's description when the body is no such record (one bad peer spoils it all).
  static base::Result<WindowStatus, std::string> decode(std::string_view body);
  // The exchange's failure text ("127.0.0.1:9에 연결하지 못했어요", "5초 동안 답이 없어요", ...)
  // or the decoder's.
  static base::Result<WindowStatus, std::string> fetch(const NetWindow& window, const std::string& secret);
};

// A peer's hardware tag as the mesh reports it, when it is one: 32 digits of 0-9 and a-f.
bool isHardwareTag(std::string_view tag);

// One owner node that this PC's share passes reach, as the share client reports it.
struct SharedNodeStatus {
  std::string node;
  std::string owner;
  bool online = false;
  std::int64_t exp = 0;
  bool operator==(const SharedNodeStatus&) const = default;
};

// GET /shares: the share client's public key and what its passes reach.
struct ShareWindow {
  std::string key;
  std::vector<SharedNodeStatus> shares;
  bool operator==(const ShareWindow&) const = default;

  static std::optional<ShareWindow> fetch(const NetWindow& window, const std::string& secret);
  // PUT /shares with {"passes": [...]} (in the given order; an empty list withdraws them
  // all): the share client's list after it took them.
  static std::optional<std::vector<SharedNodeStatus>> setPasses(const NetWindow& window, const std::string& secret,
                                                                const std::vector<std::string>& passes);
};

namespace PeerInfo {
// "/peer/" + the id with only letters, marks and numbers left as they are, + "/api/info";
// nothing for an id that is not UTF-8.
std::optional<std::string> namePath(std::string_view id);
// The gateway's peer path: "/peer/" + the id with only A-Z, a-z, 0-9, "-", ".", "_" and "~"
// left as they are, + rest.
std::string lanPath(std::string_view id, std::string_view rest);
// The peer node's name when it is a valid node name (trimmed), else nothing.
std::optional<std::string> name(std::string_view id, const NetWindow& window, const std::string& secret);
// The peer node's LAN interfaces as its power side lists them.
std::optional<std::vector<wire::WireLAN>> lan(std::string_view id, const NetWindow& window,
                                             const std::string& secret);
}  // namespace PeerInfo

// Whether the control server at `url` answers GET <url's path>/health with 200 within 5 s
// (proxies from `environment`, as for every call to a server off this PC).
bool controlAnswers(const std::string& url, const std::map<std::string, std::string>& environment);

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, JoinWatchdog::Control& out);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WindowStatus::Peer& out);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WindowStatus& out);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, SharedNodeStatus& out);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, ShareWindow& out);

}  // namespace varnel::kit
