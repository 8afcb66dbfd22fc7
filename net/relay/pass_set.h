#pragma once
// The share client's rules for its passes: which set of share passes it may hold
// (`checkPasses`), which nodes of a relay's "nodes" list it may reach with them
// (`listedNodes`), and the relay's client address from its node address (`clientUrl`).
//
//   auto passes = checkPasses(texts, serviceKey, sharePublicKey, now);   // by node id
//   auto reachable = listedNodes(listCertTexts, passes.value(), serviceKey);
//
// Thread safety: pure functions.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/relay/cert.h"
#include "net/relay/primitives.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

inline constexpr std::size_t kMaxSharePasses = 64;

// Checks a whole set of pass texts, in order: at most 64; each a valid share pass for
// `shareKey`, all for the same receiving account. Passes whose node ids differ only in
// letter case (simple case folding) count as one: the later `exp` is kept, the first
// given on a tie. The first failure fails the set ("3번째 통행증: …", "3번째 통행증 (n1):
// …"), keeping the certificate error's kind. The result maps each node id, as spelled in
// its pass, to the pass.
RelayResult<std::map<std::string, Cert>> checkPasses(const std::vector<std::string>& texts,
                                                     const Key32& serviceKey,
                                                     const Key32& shareKey, UnixSeconds now);

// The node certificates of a "nodes" list that the passes reach: each valid node
// certificate whose `node` has a pass under exactly that id and whose `sub` is that pass's
// `owner`. Others are skipped; a later entry for a node replaces an earlier one.
std::map<std::string, Cert> listedNodes(const std::vector<std::string>& certTexts,
                                        const std::map<std::string, Cert>& passes,
                                        const Key32& serviceKey);

// A node id with simple case folding, as passes compare node ids.
std::string foldedNodeId(std::string_view nodeId);

// The relay's client address: the node address with trailing "/" and a final "/node" taken
// off its path and "/client" appended; query and fragment kept. Text that is not a URL is
// treated as a path.
std::string clientUrl(std::string_view nodeUrl);

}  // namespace varnel::net
