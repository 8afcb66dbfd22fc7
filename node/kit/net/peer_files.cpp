/*
 * Turns a request for a file piece or a folder list of another PC into an HTTP GET through the
 * local window, and the answer into a pull's outcome. Both readers first resolve the machine with
 * Gateway, and a refusal there ends the call before anything is sent. Folder lists are read whole
 * by `get` and then decoded. File pieces go through `streamPiece`, whose two callbacks share the
 * status, the piece's head and a buffer. The sinks get the head before the bytes whether a piece
 * is passed on or kept first.
 */
#include "node/kit/net/peer_files.h"

#include <charconv>
#include <functional>
#include <map>
#include <variant>

#include "base/result.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "http/client/http_client.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/net_supervisor.h"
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
  // The name can be moved out because `peer` refers into the local `resolved`; the error text
  // above has to read it first.
  return PeerAnswer{answer.releaseValue(), std::move(peer.name)};
}

}  // namespace

// Each function locks the supervisor anew and lets it go when it returns. The two lock separately,
// so if the supervisor goes away between them, one may still answer from it and the other no
// longer.
PeerFiles::Access PeerFiles::through(std::weak_ptr<NetSupervisor> net, std::string secret) {
  return Access{.network = [net] {
                  auto held = net.lock();
                  return held ? held->current() : wire::WireNet::off();
                },
                .window = [net]() -> std::optional<NetWindow> {
                  auto held = net.lock();
                  return held ? held->window() : std::nullopt;
                },
                .secret = std::move(secret)};
}

// The returned function owns its access and machine name, so it may outlive the caller's values.
// It resolves at each piece: a machine that leaves the network between two pieces of a file fails
// the second one.
core::AttachmentPull::Stream PeerFiles::stream(Access access, std::string machine) {
  return [access = std::move(access), machine = std::move(machine)](
             const std::string& path, std::int64_t offset, std::int64_t length,
             const core::AttachmentPull::HeadSink& head,
             const core::AttachmentPull::BytesSink& bytes) -> core::PullOutcome<void> {
    auto resolved = Gateway::resolve(access.network(), access.window(), machine);
    if (auto* refusal = std::get_if<Gateway::Refusal>(&resolved)) return core::PullError::failure(refusal->text);
    const Gateway::Peer& peer = std::get<Gateway::Peer>(resolved);
    // For the path "/a b", offset 0 and length 8388608 the query is
    // length=8388608&offset=0&path=%2Fa%20b: names sorted, the path escaped.
    const std::string target =
        Gateway::peerPath(peer.id, "/api/files/content") +
        Gateway::queryString({{"path", path}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}});
    // Both functions hold `peer` by reference, which works because `streamPiece` calls them before
    // it returns and never keeps them.
    return streamPiece(peer.window, target, access.secret, head, bytes,
                       {.refused = [&](int status, const std::string& text) { return Gateway::reason(status, text, peer.name); },
                        .unreachable = [&](const http::HTTPClientFailure& failure) {
                          return Gateway::unreachable(peer.name, failure.description());
                        }});
  };
}

core::PullOutcome<void> PeerFiles::streamPiece(const NetWindow& window, const std::string& target,
                                               const std::string& secret, const core::AttachmentPull::HeadSink& head,
                                               const core::AttachmentPull::BytesSink& bytes, const Refusals& texts) {
  // Of a refusal only its start is kept: its text is shown only when it is short.
  constexpr std::size_t kRefusalBytes = 65536;
  int status = 0;
  std::optional<core::AttachmentPull::PieceHead> piece;
  bool passing = false;  // the body goes on as it is read
  std::string kept;      // a refusal, or a piece of no declared length
  // The callbacks can answer only true or false, so a sink's error is carried out of the exchange
  // here.
  std::optional<core::PullError> stopped;
  const auto onHead = [&](const http::HTTPClient::Head& answer) {
    status = answer.status;
    // Reading goes on because a refusal's text is in its body. `piece` stays empty, and that marks
    // the refusal from here on.
    if (status != 200 && status != 206) return true;
    piece.emplace();
    // A 200 leaves total and modified unset, even with an ETag. The tag's hash serves only to
    // compare pieces for equality within one run of the program: std::hash may give another number
    // in the next run, and the sign means nothing.
    if (status == 206) {
      if (auto range = answer.headers.find("content-range"); range != answer.headers.end())
        piece->total = core::AttachmentPull::total(range->second);
      // The other node's tag of the file's version: pieces under two tags are of two files.
      if (auto tag = answer.headers.find("etag"); tag != answer.headers.end() && !tag->second.empty())
        piece->modified = static_cast<std::int64_t>(std::hash<std::string>{}(tag->second));
    }
    const auto length = answer.headers.find("content-length");
    if (length == answer.headers.end() || answer.headers.contains("transfer-encoding")) return true;
    const std::string_view digits = length->second;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), piece->length);
    // The whole field must be a number of zero or more. For "12x" from_chars stores 12 but stops
    // at the x, so the body is kept and the 12 is later replaced by the counted size.
    if (error != std::errc() || end != digits.data() + digits.size() || piece->length < 0) return true;
    if (auto headed = head(*piece); headed.isError()) {
      stopped = headed.releaseError();
      return false;
    }
    // Set only after the head was accepted, so `onBody` cannot hand on bytes ahead of it.
    passing = true;
    return true;
  };
  const auto onBody = [&](std::string_view part) {
    if (passing) {
      if (auto handed = bytes(part); handed.isError()) {
        stopped = handed.releaseError();
        return false;
      }
      return true;
    }
    // Tested before appending, so `kept` may pass the bound by one part: 65535 bytes and a part of
    // 16384 make 81919. A piece, unlike a refusal, is kept whole.
    if (!piece && kept.size() >= kRefusalBytes) return false;
    kept.append(part);
    return true;
  };
  auto answer = http::HTTPClient::stream(window.host, window.port, "GET", target, {{"X-Varnel-Mesh", secret}}, "",
                                         Gateway::kWait, onHead, onBody);
  // Asked before the exchange's own result, since a sink's error is the reason the exchange ended
  // and must not be replaced by a text about the connection.
  if (stopped) return std::move(*stopped);
  // Also reached when the link fails after bytes were passed on, so the sinks may already hold
  // part of the piece.
  if (answer.isError()) return core::PullError::failure(texts.unreachable(answer.error()));
  if (!piece) return core::PullError::failure(texts.refused(status, base::text::decodeUtf8Lossy(kept)));
  if (passing) return {};
  piece->length = static_cast<std::int64_t>(kept.size());
  auto headed = head(*piece);
  // An empty piece is told by its head alone, with length 0 and no call of `bytes`.
  if (headed.isError() || kept.empty()) return headed;
  return bytes(kept);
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
    // The status alone is not enough, since a 404 may also mean a missing path: "없는 경로예요" goes on
    // to Gateway::reason below.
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
