/*
 * Asks the node on the loopback port who it is and how many sessions are working, and turns the
 * replies into plain values. Every request goes through nodeHttpRequest; judgeInfo and busyCount
 * are pure readers of a reply, so they can be tested without a socket. The id match and the check
 * on the listener's account are separate steps, and the admin secret is read from disk and sent
 * only in busySessions, after its own account check. No state is kept between calls.
 */
#include "desktop/local_node/node_http.h"

#include <unistd.h>

#include <cmath>
#include <map>

#include "base/json/wire_json.h"
#include "desktop/local_node/node_files.h"
#include "platform/process_table.h"

namespace varnel::desktop {
namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<HttpAnswer, http::HTTPClientFailure> nodeHttpRequest(
    std::uint16_t port, std::string_view method, std::string_view path,
    const std::optional<std::string>& secret) {
  std::map<std::string, std::string> headers;
  if (secret) headers["X-Varnel-Admin"] = *secret;
  auto answer = http::HTTPClient::send("127.0.0.1", port, std::string(method), std::string(path),
                                       headers, "", 5.0, kAnswerLimit);
  if (answer.isError()) return answer.error();
  const int status = answer.value().status;
  // Checked before the narrowing cast: 70000 would otherwise wrap to 4464 and look like a real
  // status.
  if (status < 0 || status > 65535) return http::HTTPClientFailure::malformed();
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(answer.value().body)};
}

TwoLanguageText failureText(const http::HTTPClientFailure& failure) {
  using Kind = http::HTTPClientFailure::Kind;
  std::string english;
  switch (failure.kind) {
    case Kind::Connect:
      english = "couldn't connect to " + failure.target;
      break;
    case Kind::Timeout:
      // The fraction is cut off, so a limit of 5.0 reads "5 s".
      english = "no answer for " +
                std::to_string(static_cast<long long>(std::trunc(failure.seconds))) + " s";
      break;
    case Kind::Closed:
      english = "the connection closed during the answer";
      break;
    case Kind::Malformed:
      english = "couldn't read the answer";
      break;
    case Kind::Socket:
      english = failure.socket.operation + " failed (error " +
                std::to_string(failure.socket.code) + ")";
      break;
  }
  return {failure.description(), english};
}

ProbeKind judgeInfo(const HttpAnswer& answer, const std::optional<std::string>& expectedId,
                    std::optional<std::string>* version) {
  // A status other than 200 counts as no node at all, while a 200 with an unusable body counts as
  // some other program.
  if (answer.status != 200) return ProbeKind::None;
  auto parsed = base::WireJSON::parse(answer.body);
  if (parsed.isError()) return ProbeKind::Other;
  const base::WireJSON* id = parsed.value()["nodeID"];
  if (!id || !id->stringValue()) return ProbeKind::Other;
  // Without an id from node.json nothing can be ours, even when the answer carries a valid nodeID.
  if (!expectedId || !equalIgnoringAsciiCase(*expectedId, *id->stringValue()))
    return ProbeKind::Other;
  // Reached only after the ids match; on every other path the caller's version stays as it was.
  if (version) {
    const base::WireJSON* text = parsed.value()["version"];
    if (text && text->stringValue()) *version = *text->stringValue();
  }
  return ProbeKind::Ours;
}

NodeProbe identifyNode(const std::filesystem::path& dataDir) {
  NodeProbe probe;
  probe.port = rememberedPort(dataDir);
  // No secret goes along, because at this point it is not known whose program holds the port.
  auto answer = nodeHttpRequest(probe.port, "GET", "/api/info", std::nullopt);
  if (answer.isError()) return probe;
  probe.kind = judgeInfo(answer.value(), readExpectedNodeId(dataDir), &probe.version);
  // node.json is readable by every account, so its id proves nothing: another account's
  // program on the port while the node is off would be sent the admin secret and have its
  // page shown as the node's.
  if (probe.kind == ProbeKind::Ours && !platform::listenerOwnedBy(probe.port, ::getuid())) {
    probe.kind = ProbeKind::Other;
    probe.version.reset();
  }
  return probe;
}

std::optional<std::int64_t> busyCount(std::string_view body) {
  auto parsed = base::WireJSON::parse(body);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* value = parsed.value()["busy"];
  // "running" stands in only when "busy" is absent. A "busy" that is present but unusable ends in
  // nothing: {"busy":-1,"running":5} gives no count, not 5.
  if (!value) value = parsed.value()["running"];
  if (!value) return std::nullopt;
  const auto* number = value->numberPayload();
  if (!number || !number->hasExact || number->exact < 0) return std::nullopt;
  return number->exact;
}

std::optional<std::int64_t> busySessions(const std::filesystem::path& dataDir, std::uint16_t port) {
  auto secret = readAdminSecret(dataDir);
  // The owner check must come before the request, since the request itself hands over the secret.
  if (!secret || !platform::listenerOwnedBy(port, ::getuid())) return std::nullopt;
  auto answer = nodeHttpRequest(port, "GET", "/api/admin/sessions", secret);
  if (answer.isError() || answer.value().status != 200) return std::nullopt;
  return busyCount(answer.value().body);
}

}  // namespace varnel::desktop
