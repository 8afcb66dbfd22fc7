#pragma once
// The loopback HTTP client to this PC's node: one short HTTP/1.1 request per connection to
// 127.0.0.1 by the http library's plain client (`http::HTTPClient`), and the probes built
// on it.
//
//   auto answer = nodeHttpRequest(7780, "POST", "/api/admin/pair-code", secret);
//   NodeProbe probe = identifyNode(locations.dataDir);   // ours, other or none
//
// Limits: each wait for the node (the connect, each read) 5 s, and an answer of at most
// 1 MiB (a peer on the port that streams without end fails the request instead of filling
// the app's memory).
//
// Threading contract: no shared state; every function blocks on the network: worker
// threads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/i18n/i18n.h"
#include "http/client/http_client.h"

namespace varnel::desktop {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

inline constexpr std::size_t kAnswerLimit = 1024 * 1024;

// Fails as the client does: no connection, no answer in time, a closed or unreadable answer
// (also one past kAnswerLimit), or the socket's own error.
base::Result<HttpAnswer, http::HTTPClientFailure> nodeHttpRequest(
    std::uint16_t port, std::string_view method, std::string_view path,
    const std::optional<std::string>& secret);
// The failure as the UI says it (the Korean text is the client's own).
TwoLanguageText failureText(const http::HTTPClientFailure& failure);

enum class ProbeKind { Ours, Other, None };
struct NodeProbe {
  ProbeKind kind = ProbeKind::None;
  std::uint16_t port = 0;
  std::optional<std::string> version;  // ours only
};

// GET /api/info on run.json's port, its "nodeID" compared with node.json's "id" (ASCII
// case ignored); ours only when the listener is also this account's. Never fails: errors
// fold into none (nothing answers) or other.
NodeProbe identifyNode(const std::filesystem::path& dataDir);
// The judgement on an /api/info answer, given node.json's id.
ProbeKind judgeInfo(const HttpAnswer& answer, const std::optional<std::string>& expectedId,
                    std::optional<std::string>* version);

// The node's working sessions: "busy", or "running" when "busy" is absent; nothing when the
// node cannot tell. busySessions sends the admin secret only to a listener of this account.
std::optional<std::int64_t> busyCount(std::string_view body);
std::optional<std::int64_t> busySessions(const std::filesystem::path& dataDir, std::uint16_t port);

}  // namespace varnel::desktop
