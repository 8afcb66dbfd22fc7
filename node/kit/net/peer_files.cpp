#include "node/kit/net/peer_files.h"

#include <functional>
#include <map>
#include <variant>

#include "base/result.h"
#include "base/text/whitespace.h"
#include "http/client/http_client.h"
#include "node/kit/net/gateway.h"
#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit {

namespace {

// The answer of a PC whose node has no tree route.
constexpr std::string_view kNoTreeRoute = "없는 API예요";

// An answer of another PC with that PC's name, as the network named it for the request.
struct PeerAnswer {
  http::HTTPClient::Response response;
  std::string name;
};

// One GET of /peer/<machine>/api/files/<action> with the query; the failure's text.
base::Result<PeerAnswer, std::string> get(const PeerFiles::Access& access, const std::string& machine,
                                      const std::string& action, const std::map<std::string, std::string>& query) {
  auto resolved = Gateway::resolve(access.network(), access.window(), machine);
  if (auto* refusal = std::get_if<Gateway::Refusal>(&resolved)) return refusal->text;
  Gateway::Peer& peer = std::get<Gateway::Peer>(resolved);
  auto answer = http::HTTPClient::send(peer.window.host, peer.window.port, "GET",
                                       Gateway::peerPath(peer.id, "/api/files/" + action) + Gateway::queryString(query),
                                       {{"X-Varnel-Mesh", access.secret}}, "", Gateway::kWait);
  if (answer.isError()) return Gateway::unreachable(peer.name, answer.error().description());
  return PeerAnswer{answer.releaseValue(), std::move(peer.name)};
}

}  // namespace

core::AttachmentPull::Read PeerFiles::reader(Access access, std::string machine) {
  return [access = std::move(access), machine = std::move(machine)](
             const std::string& path, std::int64_t offset,
             std::int64_t length) -> core::PullOutcome<core::AttachmentPull::Piece> {
    auto answer = get(access, machine, "content",
                      {{"path", path}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}});
    if (answer.isError()) return core::PullError::failure(answer.releaseError());
    http::HTTPClient::Response& got = answer.value().response;
    if (got.status == 200) return core::AttachmentPull::Piece{std::move(got.body), std::nullopt, std::nullopt};
    if (got.status == 206) {
      std::optional<std::int64_t> total;
      if (auto range = got.headers.find("content-range"); range != got.headers.end())
        total = core::AttachmentPull::total(range->second);
      // The other node's tag of the file's version: pieces under two tags are of two files.
      std::optional<std::int64_t> version;
      if (auto tag = got.headers.find("etag"); tag != got.headers.end() && !tag->second.empty())
        version = static_cast<std::int64_t>(std::hash<std::string>{}(tag->second));
      return core::AttachmentPull::Piece{std::move(got.body), total, version};
    }
    return core::PullError::failure(Gateway::reason(got.status, got.text(), answer.value().name));
  };
}

core::AttachmentPull::ReadTree PeerFiles::treeReader(Access access, std::string machine, bool all) {
  return [access = std::move(access), machine = std::move(machine),
          all](const std::string& path) -> core::PullOutcome<wire::WireFolderTree> {
    std::map<std::string, std::string> query = {{"path", path}};
    if (all) query["all"] = "1";
    auto answer = get(access, machine, "tree", query);
    if (answer.isError()) return core::PullError::failure(answer.releaseError());
    const http::HTTPClient::Response& got = answer.value().response;
    const std::string& name = answer.value().name;
    const std::string text = got.text();
    if (got.status == 404 && base::text::trimmingWhitespaceAndNewlines(text) == kNoTreeRoute)
      return core::PullError::failure(name + "의 Varnel가 오래돼 폴더를 가져올 수 없어요. 그 PC를 업데이트해 주세요");
    if (got.status == 200) {
      auto tree = wire::decodeWire<wire::WireFolderTree>(got.body);
      if (tree.isError()) return core::PullError::failure(name + "이 알 수 없는 폴더 목록을 보냈어요");
      return tree.releaseValue();
    }
    return core::PullError::failure(Gateway::reason(got.status, text, name));
  };
}

}  // namespace varnel::kit
