#pragma once
// AccountService: the client of the product's hosted service: its sign-in service (paths
// under /auth/v1/, the publishable key in `apikey`) and its app API (paths under /api/app/,
// Bearer access tokens, Korean messages). A plain value whose only member is its transport;
// every operation builds one request, sends it and turns the answer into the operation's
// record or an AccountFailure. Nothing is kept, retried or logged here: the device-network
// supervisor adds the access token and the remembered addresses and decides about retries.
//
//   AccountService account{AccountHTTP::live(pool, settings)};
//   auto tokens = co_await account.refresh(signIn);          // Result<Tokens, AccountFailure>
//   auto joined = co_await account.connect(access, service, "작업실 PC", std::nullopt);
//
// Addresses: an app call goes to RememberedSignIn::origin of the service address with the
// call's path; a sign-in call to the same construction on the sign-in address. A base address
// that fails that rule sends nothing (the call gives Unexpected without text).
//
// Secrets: tokens, codes and keys reach only the request's header fields and body, never a
// URL; Tokens and Connected print them as <redacted>.
//
// Thread safety: immutable; copy it to any task. The operations are tasks that wait for
// the transport without blocking their executor; any number may run at once.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/account/account_failure.h"
#include "node/kit/account/account_http.h"
#include "node/kit/account/received_row.h"
#include "node/kit/account/remembered_sign_in.h"
#include "node/kit/account/share_calls.h"
#include "base/json/wire_json.h"
#include "node/wire/state/wire_feedback.h"
#include "node/wire/session/wire_session_groups.h"

namespace varnel::kit {

struct AccountService {
  template <class T>
  using Outcome = base::Result<T, AccountFailure>;
  using QueryItems = std::vector<std::pair<std::string, std::string>>;

  static constexpr double kSignInTimeout = 20;
  static constexpr double kAppTimeout = 60;
  static constexpr double kReadWriteTimeout = 30;
  static constexpr double kSignOutTimeout = 8;
  static constexpr double kControlTimeout = 5;
  static constexpr double kDefaultLifetime = 3600;

  // What the sign-in service gives for a refresh or a verified code.
  struct Tokens {
    std::string access;                  // sent as "Bearer " + access by the app calls (secret)
    std::string refresh;                 // to remember for the next renewal (secret)
    double lifetime = kDefaultLifetime;  // seconds the access token lasts, from the answer
    std::optional<std::string> email;    // lower case
    bool operator==(const Tokens&) const = default;
  };

  // The PC may join the account's device network.
  struct Connected {
    std::string invite;              // begins with "varnel1." (secret)
    std::optional<std::string> web;  // relay certificate for browser access (secret)
    std::string email;
    std::string network;
    bool operator==(const Connected&) const = default;
  };
  // The account is a local account: only its e-mail address comes back.
  struct LocalAccount {
    std::string email;
    bool operator==(const LocalAccount&) const = default;
  };
  using Connection = std::variant<Connected, LocalAccount>;

  // This node's relay key for browser access, its id and its operating system's name.
  struct WebRequest {
    std::string key;
    base::Uuid node;
    std::string os;
    bool operator==(const WebRequest&) const = default;
  };

  AccountHTTP http;

  // ---- what every operation shares --------------------------------------------------

  // RememberedSignIn::origin of `base` with `path` and the query items; nothing when the
  // base address fails the rule.
  static std::optional<std::string> supabaseURL(
      std::string_view base, std::string_view path,
      const std::optional<QueryItems>& query = std::nullopt);
  // The sign-in form: POST, 20 s, `apikey` and JSON content, the map as a JSON object.
  static AccountRequest post(std::string url, const std::string& key,
                             const std::map<std::string, std::string>& json);
  // The app form: POST, 60 s, Bearer token, JSON content, "Accept-Language: ko".
  static AccountRequest serviceRequest(std::string url, const std::string& access,
                                       const std::map<std::string, std::string>& json);
  // The failure a non-200 answer of the app API stands for, from its status and its error
  // answer {"error": {"code", "message"}}.
  static AccountFailure serviceFailure(int status, std::string_view body);
  // The error answer's "code", or nothing.
  static std::optional<std::string> errorCode(std::string_view body);

  // ---- sign-in tokens -----------------------------------------------------------------

  // POST /auth/v1/token?grant_type=refresh_token with the remembered refresh token.
  base::Task<Outcome<Tokens>> refresh(RememberedSignIn signIn) const;
  // POST /auth/v1/verify {"type": "magiclink", "token_hash": code}.
  base::Task<Outcome<Tokens>> verify(std::string code, std::string supabase, std::string key) const;
  // POST /auth/v1/logout?scope=local with the access token; the answer is not examined and
  // nothing fails (returns after 8 s at most).
  base::Task<void> endSession(std::string access, std::string supabase, std::string key) const;
  // Sends a sign-in request and reads the token answer. Only 400, 401 and 403 mean the token
  // or code was refused (SignIn); 408, 429 and 5xx are Unavailable; any other status (404,
  // 407, redirects, 2xx other than 200) is Unexpected without text, so a proxy's or a moved
  // service's answer never ends a sign-in.
  base::Task<Outcome<Tokens>> tokens(AccountRequest request) const;

  // ---- device connection, hand-off, control check ------------------------------------

  // POST /api/app/connect {"device", and with `web` "key", "node" (upper-case UUID), "os"}.
  base::Task<Outcome<Connection>> connect(std::string access, std::string service,
                                          std::string device, std::optional<WebRequest> web) const;
  // POST /api/app/handoff {"next"}: a one-time signed-in link, accepted only on the service
  // address's own origin (same scheme, host ignoring case, port) and without a user name.
  base::Task<Outcome<std::string>> handoff(std::string access, std::string service,
                                           std::string next) const;
  // GET <address>/health (5 s, no header fields): true exactly for status 200.
  base::Task<bool> controlAnswers(std::string address) const;
  // The URL the control check probes, or nothing for an address it never asks.
  static std::optional<std::string> controlHealthURL(std::string_view address);

  // ---- shares received from other accounts (account_guest_shares.cpp) -------------------

  // GET /api/app/shares/received (30 s): the rows that decode (ReceivedRow::list); a body
  // that is no list is Unexpected without text.
  base::Task<Outcome<std::vector<ReceivedRow>>> receivedShares(std::string access, std::string service) const;
  // POST /api/app/shares/pass {"key"} (60 s): the passes with both "node" and "cert"
  // non-empty, in the service's order.
  base::Task<Outcome<std::vector<SharePass>>> sharePasses(std::string access, std::string service,
                                                          std::string key) const;
  // DELETE /api/app/shares/received/<id in lower case> (30 s). An id that is no UUID is
  // BadRequest without a request; a 404 "notFound" counts as left.
  base::Task<Outcome<std::monostate>> leaveReceived(std::string access, std::string service, std::string id) const;
  // The app read-and-write form: `method`, 30 s, Bearer token, "Accept-Language: ko", no body.
  static AccountRequest readWriteRequest(std::string url, std::string method, const std::string& access);
  // ---- the owner's share calls (account_shares.cpp) -----------------------------------

  // POST /api/app/shares/lookup {"email"} (the app form): the account behind the address.
  // 429 is Refused "limit"; a 403 with a recipient reason is Refused with it; the answer's
  // account must be a UUID (given back in lower case).
  base::Task<base::Result<ShareLookup, ShareLookupFailure>> lookupShare(std::string access,
                                                                        std::string service,
                                                                        std::string email) const;
  // PUT /api/app/shares with the session's whole list (30 s). A 4xx the mapping can only
  // call Unexpected is BadRequest: the service refused what was sent.
  base::Task<Outcome<ShareSyncReply>> putShares(std::string access, std::string service,
                                                ShareSync sync) const;
  // GET /api/app/shares?node=<id> (30 s): every share the service holds for the node.
  base::Task<Outcome<OwnerShares>> ownerShares(std::string access, std::string service,
                                               std::string node) const;
  // ---- pushes (account_app_calls.cpp) -------------------------------------------------

  // What the service did with a push or a seen mark: it took it (`phones` reached, 0 when it
  // did not say), or it has no push delivery set up.
  struct PushReply {
    enum class Kind { Sent, NotConfigured };
    Kind kind = Kind::Sent;
    std::int64_t phones = 0;
    bool operator==(const PushReply&) const = default;
  };
  static constexpr double kPushTimeout = 20;
  // Writes one line about an answer (its status, the phones it reached, its error code);
  // never anything of the body the node sent.
  using Note = std::function<void(std::string)>;

  // POST /api/app/push with the push's body (built by the push area; a JSON object). 20 s,
  // "Accept-Language: ko". 200 → Sent; 503 with the code "notConfigured" → NotConfigured;
  // any other status → serviceFailure. `note` gets the answer's log line.
  base::Task<Outcome<PushReply>> push(std::string access, std::string service, base::WireJSON body,
                                      Note note) const;
  // POST /api/app/push {"node" (lower case), "kind": "seen", "id"}: the phones may clear that
  // notice. 200 → Sent with 0; 503 (whatever its body) → NotConfigured; else serviceFailure.
  base::Task<Outcome<PushReply>> pushSeen(std::string access, std::string service, base::Uuid node,
                                          std::string id, Note note) const;

  // ---- session groups (account_app_calls.cpp) ------------------------------------------

  // What a save of the groups gave: stored (with the new version), refused because another
  // device saved first (the service's current groups), or refused as invalid (the text).
  struct GroupsSave {
    struct Saved {
      wire::WireSessionGroups groups;
      bool operator==(const Saved&) const = default;
    };
    struct Conflict {
      wire::WireSessionGroups current;
      bool operator==(const Conflict&) const = default;
    };
    struct Rejected {
      std::string message;
      bool operator==(const Rejected&) const = default;
    };
    std::variant<Saved, Conflict, Rejected> value;
    bool operator==(const GroupsSave&) const = default;
  };

  // GET /api/app/groups (30 s).
  base::Task<Outcome<wire::WireSessionGroups>> groups(std::string access, std::string service) const;
  // PUT /api/app/groups {"baseVersion", "groups"} (30 s): 200 saved, 409 conflict with
  // "current", 400 rejected with the service's message (or the wire's kListRefused).
  base::Task<Outcome<GroupsSave>> saveGroups(std::string access, std::string service,
                                             std::vector<wire::WireSessionGroups::Group> groups,
                                             std::int64_t baseVersion) const;

  // ---- feedback (account_app_calls.cpp) -------------------------------------------------

  // The outcome of one feedback send, as the client is told it.
  struct FeedbackOutcome {
    bool ok = false;
    std::optional<std::string> code;
    std::optional<std::string> message;
    // A failure of the call as the client reads it (its code, and for the failures without
    // a code of their own the Korean text).
    static FeedbackOutcome of(const Outcome<FeedbackOutcome>& result);
    bool operator==(const FeedbackOutcome&) const = default;
  };
  // POST /api/app/feedback {"kind", "body", "platform", "appVersion"?, "os"?} (20 s, no
  // "Accept-Language"): 2xx ok; an error code other than "signIn" and "suspended" comes back
  // as the outcome's code and message; the rest through serviceFailure.
  base::Task<Outcome<FeedbackOutcome>> feedback(std::string access, std::string service,
                                                wire::WireFeedback feedback) const;
};

std::ostream& operator<<(std::ostream& out, const AccountService::Tokens& tokens);
std::ostream& operator<<(std::ostream& out, const AccountService::Connected& connected);
std::ostream& operator<<(std::ostream& out, const AccountService::LocalAccount& local);

}  // namespace varnel::kit
