/*
 * Makes one admin request in a fixed order: load the secret, pick the port, require a listener,
 * check its owner, and only then add the secret and send. Each failing step returns at once with
 * its kind and a text for the user. HTTP statuses are not judged here.
 */
#include "node/main/admin_call.h"

#include <unistd.h>

#include "node/kit/access/admin_secret.h"
#include "node/main/node_port.h"
#include "platform/process_table.h"

namespace varnel::kit {

std::uint16_t AdminCall::port(const std::filesystem::path& dataDirectory,
                              std::optional<std::uint16_t> given) {
  // A given port wins without reading run.json, and even 0 is taken as given.
  if (given) return *given;
  // A remembered port is one of 0-65535; anything else in run.json is no port.
  if (auto remembered = NodePort::remembered(dataDirectory))
    return static_cast<std::uint16_t>(*remembered);
  return NodePort::standard;
}

std::string AdminCall::noSecretText(const std::filesystem::path& dataDirectory) {
  return "노드를 한 번 켠 뒤에 다시 해 주세요. (찾아본 데이터 폴더: " + dataDirectory.string() + ")";
}

std::string AdminCall::unreachableText(std::uint16_t port) {
  return "노드(포트 " + std::to_string(port) +
         ")에 연결하지 못했어요. varnel-node run으로 켜져 있는지 확인해 주세요.";
}

base::Result<AdminCall::Answer, AdminCallFailure> AdminCall::send(
    const std::filesystem::path& dataDirectory, std::optional<std::uint16_t> given,
    const std::string& method, const std::string& target,
    std::map<std::string, std::string> headers, std::string_view body, double timeout) {
  const std::optional<std::string> secret = AdminSecret::load(dataDirectory);
  if (!secret)
    return AdminCallFailure{AdminCallFailure::Kind::NoSecret, noSecretText(dataDirectory)};
  const std::uint16_t called = port(dataDirectory, given);
  const AdminCallFailure unreachable{AdminCallFailure::Kind::Unreachable, unreachableText(called)};
  // Nothing listening is simply no node running; only a listener there may be someone
  // else's.
  if (platform::listeners(called).empty()) return unreachable;
  if (!platform::listenerOwnedBy(called, ::getuid()))
    return AdminCallFailure{AdminCallFailure::Kind::ForeignListener,
                            "포트 " + std::to_string(called) +
                                "에서 듣는 프로그램이 이 계정의 노드가 아니라서 관리 비밀을 보내지 "
                                "않았어요."};
  // Set after the caller's headers, so it replaces an entry with this exact key. `headers` is a
  // copy, so the secret never enters the caller's map.
  headers["X-Varnel-Admin"] = *secret;
  auto response =
      http::HTTPClient::send("127.0.0.1", called, method, target, headers, body, timeout);
  // A time-out also ends here, after the request may have gone out, so Unreachable does not prove
  // that the node did nothing.
  if (response.isError()) return unreachable;
  // The port is returned as well because the caller may have given none.
  return Answer{called, response.releaseValue()};
}

}  // namespace varnel::kit
