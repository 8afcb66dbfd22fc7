#include "node/kit/copy/remote_copy_io.h"

#include <functional>

#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/kit/copy/copy_results.h"
#include "node/kit/net/gateway.h"
#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit::RemoteCopyIO {

namespace {

constexpr std::size_t kShortBody = 300;  // characters

}  // namespace

base::Result<http::HTTPClient::Response, std::string> get(const PeerFiles::Access& access, const std::string& machine,
                                                          const std::string& name, const std::string& action,
                                                          const std::map<std::string, std::string>& query) {
  const std::optional<NetWindow> window = access.window ? access.window() : std::nullopt;
  if (!window) return std::string(kNotConnected);
  // A machine the record does not list never becomes a window path.
  if (!access.network || !Gateway::isKnownPeer(access.network(), machine)) return "could not reach " + name;
  auto answer = http::HTTPClient::send(window->host, window->port, "GET",
                                       Gateway::peerPath(machine, "/api/files/" + action) + Gateway::queryString(query),
                                       {{"X-Varnel-Mesh", access.secret}}, "", Gateway::kWait);
  if (answer.isError()) return "could not reach " + name;
  return answer.releaseValue();
}

core::AttachmentPull::Stream peerStream(PeerFiles::Access access, std::string machine, std::string name) {
  return [access = std::move(access), machine = std::move(machine), name = std::move(name)](
             const std::string& path, std::int64_t offset, std::int64_t length,
             const core::AttachmentPull::HeadSink& head,
             const core::AttachmentPull::BytesSink& bytes) -> core::PullOutcome<void> {
    const std::optional<NetWindow> window = access.window ? access.window() : std::nullopt;
    if (!window) return core::PullError::failure(std::string(kNotConnected));
    // A machine the record does not list never becomes a window path.
    if (!access.network || !Gateway::isKnownPeer(access.network(), machine))
      return core::PullError::failure("could not reach " + name);
    const std::string target = Gateway::peerPath(machine, "/api/files/content") +
                               Gateway::queryString({{"path", path},
                                                     {"offset", std::to_string(offset)},
                                                     {"length", std::to_string(length)},
                                                     {"scope", "shell"}});
    return PeerFiles::streamPiece(
        *window, target, access.secret, head, bytes,
        {.refused = [&](int status, const std::string& text) { return reason(status, text, name); },
         .unreachable = [&](const http::HTTPClientFailure&) { return "could not reach " + name; }});
  };
}

core::AttachmentPull::ReadTree peerTreeReader(PeerFiles::Access access, std::string machine, std::string name,
                                              bool all) {
  return [access = std::move(access), machine = std::move(machine), name = std::move(name),
          all](const std::string& path) -> core::PullOutcome<wire::WireFolderTree> {
    std::map<std::string, std::string> query = {{"path", path}, {"scope", "shell"}};
    if (all) query["all"] = "1";
    auto answer = get(access, machine, name, "tree", query);
    if (answer.isError()) return core::PullError::failure(answer.releaseError());
    const http::HTTPClient::Response& got = answer.value();
    if (got.status == 200) {
      auto tree = wire::decodeWire<wire::WireFolderTree>(got.body);
      if (tree.isError()) return core::PullError::failure(name + " sent a folder list Varnel could not read");
      return tree.releaseValue();
    }
    return core::PullError::failure(reason(got.status, got.text(), name));
  };
}

std::string reason(int status, std::string_view body, std::string_view name) {
  if (status == 502 || status == 404)
    return "could not reach " + std::string(name) + " (HTTP " + std::to_string(status) + ")";
  const std::string text(base::text::trimmingWhitespaceAndNewlines(body));
  if (!text.empty() && base::text::graphemeCount(text) < kShortBody && CopyResults::holdsHangulSyllable(text))
    return text;
  return std::string(name) + " answered HTTP " + std::to_string(status);
}

}  // namespace varnel::kit::RemoteCopyIO
