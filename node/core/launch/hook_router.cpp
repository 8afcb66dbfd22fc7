/*
 * Decides the answer to one agent request in two stages: admit() judges method, token and path
 * without touching the body, then route() decodes the body by the first path piece. A refusal
 * carries a status and no message; a success carries 200 and the message for the session's lane.
 */
#include "node/core/launch/hook_router.h"

#include <vector>

#include "base/text/pieces.h"
#include "node/core/launch/hook_response.h"
#include "node/core/launch/hook_token.h"

namespace varnel::core::HookRouter {
namespace {

Routed refused(int status) { return Routed{status, {}, std::nullopt}; }

}  // namespace

Admission admit(const Request& request, std::string_view runSecret) {
  if (request.method != "POST") return Admission{405, {}};
  const auto header = request.headers.find("x-varnel-token");
  if (header == request.headers.end()) return Admission{401, {}};
  const std::vector<std::string_view> pieces = base::text::nonEmptyPieces(request.path, '/');
  // "/hook/<id>" splits into "hook" and the id; the size is tested first because a shorter path
  // has no pieces[1].
  const std::optional<base::Uuid> routeID =
      pieces.size() >= 2 ? base::Uuid::parse(pieces[1]) : std::nullopt;
  // The missing route must be tested first, as the right side dereferences it.
  if (!routeID || !HookToken::matches(HookToken::forRoute(runSecret, *routeID), header->second)) {
    return Admission{401, {}};
  }
  // Comes after the token check, so "/hook/<id>/more" gives 404 with the right token but 401 with
  // a wrong one.
  if (pieces.size() != 2) return Admission{404, {}};
  return Admission{0, *routeID};
}

Routed route(const Request& request, std::string_view runSecret) {
  const Admission admitted = admit(request, runSecret);
  if (admitted.status != 0) return refused(admitted.status);
  const std::vector<std::string_view> pieces = base::text::nonEmptyPieces(request.path, '/');
  // pieces[0] exists: admit() let through exactly two pieces.
  if (pieces[0] == "hook") {
    auto envelope = HookEnvelope::decode(request.body);
    if (envelope.isError()) return refused(400);
    return Routed{200, std::string(HookResponse::kAcknowledge),
                  RoutedMessage{admitted.route, RoutedMessage::Payload::Hook{std::move(envelope).value()},
                                std::nullopt}};
  }
  if (pieces[0] == "statusline") {
    auto value = base::WireJSON::parse(request.body);
    if (value.isError()) return refused(400);
    return Routed{
        200,
        {},
        RoutedMessage{admitted.route, RoutedMessage::Payload::StatusLine{std::move(value).value()},
                      std::nullopt}};
  }
  return refused(404);
}

bool holdsResponse(const RoutedMessage& message) {
  const auto* hook = message.payload.as<RoutedMessage::Payload::Hook>();
  return hook && hook->envelope.event.is<HookEvent::PermissionRequest>();
}

}  // namespace varnel::core::HookRouter
