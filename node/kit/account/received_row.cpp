/*
 * Reads two JSON answers into plain structs: the list of shares received and the list of passes.
 * They differ in how they meet a bad element: ReceivedRow::list drops that row and keeps the rest,
 * while SharePass::answer refuses the whole body. In both, no value means the body was not of the
 * expected form, and an empty vector means a well-formed answer with no usable entries. The stream
 * operators leave out or hide what should not be printed.
 */
#include "node/kit/account/received_row.h"

#include <ostream>

#include "base/json/wire_json.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

// Gives a pointer so that a missing text can be told from an empty one. Callers copy the text
// before the parsed document goes out of scope.
const std::string* rowText(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  return value ? value->stringValue() : nullptr;
}

std::optional<ReceivedRow> rowOf(const WireJSON& element) {
  if (!element.isObject()) return std::nullopt;
  const std::string* id = rowText(element, "id");
  const std::string* owner = rowText(element, "owner");
  const std::string* node = rowText(element, "node");
  const std::string* machine = rowText(element, "machine");
  const std::string* session = rowText(element, "session");
  const std::string* title = rowText(element, "title");
  const std::string* role = rowText(element, "role");
  const std::string* state = rowText(element, "state");
  // An empty text passes this test, so a share may have an empty title.
  if (!id || !owner || !node || !machine || !session || !title || !role || !state) return std::nullopt;
  const auto sessionID = base::Uuid::parse(*session);
  // Strict here, unlike the wire's lenient reading: a role this node does not know is no
  // share it can show.
  const auto roleValue = base::enumFromRaw<wire::WireShareRole>(*role);
  const auto stateValue = base::enumFromRaw<wire::WireShareState>(*state);
  if (!sessionID || !roleValue || !stateValue) return std::nullopt;
  // The id and node must parse as UUIDs but are stored as the text received; only the session is
  // kept in its parsed form.
  if (!base::Uuid::parse(*id) || !base::Uuid::parse(*node)) return std::nullopt;
  return ReceivedRow{.id = *id,
                     .owner = *owner,
                     .node = *node,
                     .machine = *machine,
                     .session = *sessionID,
                     .title = *title,
                     .role = *roleValue,
                     .state = *stateValue};
}

}  // namespace

// An answer with an empty "shares" array gives an empty vector, and one without the array gives
// nothing, so a caller can tell "no shares" from "no answer".
std::optional<std::vector<ReceivedRow>> ReceivedRow::list(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  // Points into parsed, which therefore has to live until the loop is done.
  const WireJSON* shares = parsed.value()["shares"];
  if (!shares || !shares->arrayValue()) return std::nullopt;
  std::vector<ReceivedRow> rows;
  for (const WireJSON& element : *shares->arrayValue())
    if (auto row = rowOf(element)) rows.push_back(std::move(*row));
  return rows;
}

// Copies the row into its wire form. The row holds no presence information, so online starts as
// false.
wire::WireReceivedShare ReceivedRow::received() const {
  return wire::WireReceivedShare{.id = id,
                                 .owner = owner,
                                 .node = node,
                                 .machine = machine,
                                 .session = session,
                                 .title = title,
                                 .role = role,
                                 .state = state,
                                 .online = false};
}

std::optional<std::vector<SharePass>> SharePass::answer(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON* passes = parsed.value()["passes"];
  if (!passes || !passes->arrayValue()) return std::nullopt;
  std::vector<SharePass> out;
  for (const WireJSON& element : *passes->arrayValue()) {
    // One malformed pass ends the reading, and the passes gathered so far are discarded with it.
    if (!element.isObject()) return std::nullopt;
    const std::string* node = rowText(element, "node");
    const std::string* cert = rowText(element, "cert");
    if (!node || !cert) return std::nullopt;
    out.push_back(SharePass{.node = *node, .cert = *cert});
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReceivedRow& row) {
  // Machine and title are not printed.
  return out << "ReceivedRow{id: " << row.id << ", owner: " << row.owner << ", node: " << row.node
             << ", session: " << row.session.text() << ", role: " << base::rawValue(row.role)
             << ", state: " << base::rawValue(row.state) << "}";
}

std::ostream& operator<<(std::ostream& out, const SharePass& pass) {
  // The node is enough to tell passes apart in a log without printing the certificate.
  return out << "SharePass{node: " << pass.node << ", cert: <redacted>}";
}

}  // namespace varnel::kit
