#pragma once
// AdminCall: one request of a short `varnel-node` command (pair, import, join, invite,
// rename, control) to the running node's admin routes over the loopback. The node is found
// the way every such command finds it: the port given with --port, else the one in run.json,
// else 7780. The admin secret goes only to a listener that belongs to
// this account: another user's program on that port would otherwise receive the key to
// this node.
//
//   auto called = AdminCall::send(dataDir, given, "POST", "/api/admin/pair-code", {}, "", 60);
//   if (called.isError()) fail(called.error().text);
//   use(called.value().response.status, called.value().response.body);
//
// Thread safety: no state; blocks (file reads, /proc, one loopback request). Call from a
// command's main thread, never from an executor.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client/http_client.h"

namespace varnel::kit {

struct AdminCallFailure {
  enum class Kind {
    NoSecret,         // admin.secret cannot be read: the node never ran on this folder
    Unreachable,      // nothing listens, no connection, a write or read error, a time-out
    ForeignListener,  // the port's listener belongs to another account: nothing was sent
  };
  Kind kind = Kind::Unreachable;
  std::string text;  // one Korean line
  bool operator==(const AdminCallFailure&) const = default;
};

namespace AdminCall {

// The port the command calls: `given`, else run.json's "port" when it is one of 0-65535,
// else 7780. Reads run.json.
std::uint16_t port(const std::filesystem::path& dataDirectory, std::optional<std::uint16_t> given);

// "노드(포트 <port>)에 연결하지 못했어요. varnel-node run으로 켜져 있는지 확인해 주세요."
std::string unreachableText(std::uint16_t port);
// "노드를 한 번 켠 뒤에 다시 해 주세요. (찾아본 데이터 폴더: <folder>)": no admin.secret
// there. A node running on another data folder (another VARNEL_NODE_DIR) is not this one.
std::string noSecretText(const std::filesystem::path& dataDirectory);

struct Answer {
  std::uint16_t port = 0;  // the port called
  http::HTTPClient::Response response;
};

// Reads the secret, picks the port, checks the listener's owner, then sends `method` and
// `target` to 127.0.0.1 with X-Varnel-Admin and `headers`; `timeout` bounds each wait for
// data. Any answer the node gives is an Answer, whatever its status.
base::Result<Answer, AdminCallFailure> send(const std::filesystem::path& dataDirectory,
                                            std::optional<std::uint16_t> given,
                                            const std::string& method, const std::string& target,
                                            std::map<std::string, std::string> headers,
                                            std::string_view body, double timeout);

}  // namespace AdminCall
}  // namespace varnel::kit
