#pragma once
// HookRouter: what the node answers to one hook or status-line request of an
// agent session (POST /hook/<route id>, POST /statusline/<route id>, header
// X-Varnel-Token) and which message goes on to the session's lane.
//
//   auto routed = HookRouter::route(request, runSecret);
//   // routed.status 200 and routed.message set; else a refusal with an empty body
//
// Every session has its own token (HookToken::forRoute of the run secret and the
// route id): a token is right only for the route it was made for, so a session
// cannot post as another one. A path that names no route therefore has no right
// token and is refused with 401, like a wrong token.
//
// Thread safety: pure functions and plain values; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/wire_json.h"
#include "base/one_of.h"
#include "base/uuid.h"
#include "node/core/agent/hook_envelope.h"

namespace varnel::core {

// One routed hook, status line, or the end of a held request.
struct RoutedMessage {
  struct Payload : base::OneOf<Payload> {
    struct Hook {
      HookEnvelope envelope;
      bool operator==(const Hook&) const = default;
    };
    struct StatusLine {
      base::WireJSON value;  // the agent's status-line object, as sent
      bool operator==(const StatusLine&) const = default;
    };
    // A held request ended without an answer from the node.
    struct RequestClosed {
      bool operator==(const RequestClosed&) const = default;
    };
    std::variant<Hook, StatusLine, RequestClosed> value;

    Payload() : value(RequestClosed{}) {}
    template <class Case>
    requires std::is_constructible_v<decltype(value), Case&&> Payload(Case&& c)  // NOLINT
        : value(std::forward<Case>(c)) {}
    bool operator==(const Payload&) const = default;
  };

  base::Uuid routeID;
  Payload payload;
  std::optional<base::Uuid> requestID;  // held requests and their RequestClosed

  RoutedMessage holding(const base::Uuid& id) const {
    RoutedMessage copy = *this;
    copy.requestID = id;
    return copy;
  }
  bool operator==(const RoutedMessage&) const = default;
};

namespace HookRouter {

// The parts of an HTTP request the router reads. Header names are lower case;
// the path comes without its query.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
};

struct Routed {
  int status = 0;
  std::string body;                      // empty for every answer the router gives
  std::optional<RoutedMessage> message;  // present exactly when status is 200
};

// Checks, the first failing one deciding: method POST (405); the token header
// equal, in constant time, to the token of the route named by the path's second
// piece (401, also when there is no route); exactly two path pieces (404); the
// first piece "hook" with a hook body (400) or "statusline" with any JSON (400);
// any other first piece 404.
Routed route(const Request& request, std::string_view runSecret);

// The checks of `route` that come before the body (method, token, path pieces): the
// status that refuses the request, or 0 with the route the path names. A body is worth
// reading only once these pass.
struct Admission {
  int status = 0;
  base::Uuid route;
};
Admission admit(const Request& request, std::string_view runSecret);

// True for a permission request: its connection is held until the user decides.
bool holdsResponse(const RoutedMessage& message);

}  // namespace HookRouter
}  // namespace varnel::core
