/*
 * Turns signed certificate texts into maps keyed by node id, and rewrites a relay's node address
 * into its client address. checkPasses is strict: one bad pass refuses the set. listedNodes is
 * lenient: it takes the map checkPasses built and drops list entries that do not verify or match.
 * Case folding merges duplicate passes only; the returned map and the lookup in listedNodes use
 * the exact spelling.
 */
#include "net/relay/pass_set.h"

#include <unicode/uchar.h>

#include <optional>

#include "base/text/utf8.h"

namespace varnel::net {
namespace {

// Simple (one-to-one) case folding of each scalar, as node ids are compared.
std::string simpleFolded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const base::text::Scalar scalar = base::text::decodeScalar(text, at);
    base::text::appendUtf8(out, static_cast<char32_t>(
                                    u_foldCase(static_cast<UChar32>(scalar.value), U_FOLD_CASE_DEFAULT)));
    // Always moves on by at least one byte, so a decoded length of zero cannot loop forever.
    at += scalar.length == 0 ? 1 : scalar.length;
  }
  return out;
}

}  // namespace

std::string foldedNodeId(std::string_view nodeId) { return simpleFolded(nodeId); }

RelayResult<std::map<std::string, Cert>> checkPasses(const std::vector<std::string>& texts,
                                                     const Key32& serviceKey,
                                                     const Key32& shareKey, UnixSeconds now) {
  if (texts.size() > kMaxSharePasses) {
    return RelayError::other("통행증이 너무 많아요 (" + std::to_string(texts.size()) + "개, " +
                             std::to_string(kMaxSharePasses) + "개까지)");
  }
  std::map<std::string, Cert> byFolded;  // folded node id → pass
  std::string account;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string number = std::to_string(i + 1) + "번째 통행증";
    auto verified = verifyShare(texts[i], serviceKey, now);
    if (verified.isError()) return RelayError::prefixed(number + ": ", verified.error());
    Cert pass = verified.releaseValue();
    if (pass.publicKey != shareKey) {
      return RelayError::other(number + " (" + pass.node +
                               "): 이 PC의 공유 키로 받은 통행증이 아니에요");
    }
    // The first pass has no earlier account to match; from then on each pass must name the same
    // one.
    if (i > 0 && pass.sub != account) {
      return RelayError::other(number + " (" + pass.node + "): 받은 사람이 다른 통행증이 섞였어요");
    }
    account = pass.sub;
    const std::string folded = simpleFolded(pass.node);
    auto kept = byFolded.find(folded);
    // With "Node-A" expiring at 1800000005 and then "node-a" at 1800000009, both fold to "node-a";
    // 5 >= 9 fails, so the second replaces the first. Equal expiries keep the first.
    if (kept != byFolded.end() && kept->second.exp >= pass.exp) continue;
    byFolded[folded] = std::move(pass);
  }
  std::map<std::string, Cert> result;
  for (auto& [folded, pass] : byFolded) {
    // Copied, because the pass that owns the string is moved in the next statement. Different
    // folded keys imply different spellings, so emplace drops nothing.
    std::string node = pass.node;
    result.emplace(std::move(node), std::move(pass));
  }
  return result;
}

std::map<std::string, Cert> listedNodes(const std::vector<std::string>& certTexts,
                                        const std::map<std::string, Cert>& passes,
                                        const Key32& serviceKey) {
  std::map<std::string, Cert> reachable;
  for (const std::string& text : certTexts) {
    auto cert = verifyNode(text, serviceKey);
    if (cert.isError()) continue;
    auto pass = passes.find(cert.value().node);
    if (pass == passes.end() || cert.value().sub != pass->second.owner) continue;
    std::string node = cert.value().node;  // before the certificate is moved out
    reachable.insert_or_assign(std::move(node), cert.releaseValue());
  }
  return reachable;
}

std::string clientUrl(std::string_view nodeUrl) {
  std::size_t pathStart = 0;
  if (const std::size_t scheme = nodeUrl.find("://"); scheme != std::string_view::npos) {
    pathStart = nodeUrl.find_first_of("/?#", scheme + 3);
    if (pathStart == std::string_view::npos) pathStart = nodeUrl.size();
  }
  std::size_t pathEnd = nodeUrl.find_first_of("?#", pathStart);
  if (pathEnd == std::string_view::npos) pathEnd = nodeUrl.size();
  std::string_view path = nodeUrl.substr(pathStart, pathEnd - pathStart);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 5 && path.substr(path.size() - 5) == "/node") path.remove_suffix(5);
  std::string out(nodeUrl.substr(0, pathStart));
  out += path;
  out += "/client";
  out += nodeUrl.substr(pathEnd);
  return out;
}

}  // namespace varnel::net
