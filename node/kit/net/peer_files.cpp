#include "node/kit/net/peer_files.h"

#include <variant>

#include "base/text/whitespace.h"
#include "node/kit/net/gateway.h"
#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit {

namespace {

// The answer of a PC whose node has no tree route.
constexpr std::string_view kNoTreeRoute = "없는 API예요";

}  // namespace

base::Result<http::HTTPClient::Response, std::string> PeerFiles::get(const Access& access, const std::string& machine,
                                                                     const std::string& action,
                                                                     const std::map<std::string, std::string>& query) {
  auto resolved = Gateway::resolve(access.network(), access.window(), machine);
  if (auto* refusal = std::get_if<Gateway::Refusal>(&resolved)) return refusal->text;
  const Gateway::Peer& peer = std::get<Gateway::Peer>(resolved);
  auto answer = http::HTTPClient::send(peer.window.host, peer.window.port, "GET",
                                       Gateway::peerPath(peer.id, "/api/files/" + action) + Gateway::queryString(query),
                                       {{"X-Varnel-Mesh", access.secret}}, "", Gateway::kWait);
  if (answer.isError()) return Gateway::unreachable(peer.name, answer.error().description());
  return answer.releaseValue();
}

core::AttachmentPull::Read PeerFiles::reader(Access access, std::string machine) {
  return [access = std::move(access), machine = std::move(machine)](
             const std::string& path, std::int64_t offset,
             std::int64_t length) -> core::PullOutcome<core::AttachmentPull::Piece> {
    auto answer = get(access, machine, "content",
                      {{"path", path}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}});
    if (answer.isError()) return core::PullError::failure(answer.releaseError());
    http::HTTPClient::Response& got = answer.value();
    if (got.status == 200) return core::AttachmentPull::Piece{std::move(got.body), std::nullopt, std::nullopt};
    if (got.status == 206) {
      std::optional<std::int64_t> total;
      if (auto range = got.headers.find("content-range"); range != got.headers.end())
        total = core::AttachmentPull::total(range->second);
      return core::AttachmentPull::Piece{std::move(got.body), total, std::nullopt};
    }
    return core::PullError::failure(
        Gateway::reason(got.status, got.text(), Gateway::machineName(access.network(), machine)));
  };
}

core::AttachmentPull::ReadTree PeerFiles::treeReader(Access access, std::string machine, bool all) {
  return [access = std::move(access), machine = std::move(machine),
          all](const std::string& path) -> core::PullOutcome<wire::WireFolderTree> {
    std::map<std::string, std::string> query = {{"path", path}};
    if (all) query["all"] = "1";
    auto answer = get(access, machine, "tree", query);
    if (answer.isError()) return core::PullError::failure(answer.releaseError());
    const http::HTTPClient::Response& got = answer.value();
    const std::string name = Gateway::machineName(access.network(), machine);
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
