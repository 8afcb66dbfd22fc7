#pragma once
// ShareAudit: one Korean line for the node log per share event (a guest added, removed or
// leaving, a role change, a guest connecting, typing or answering). The line names the
// session and the account by their first 8 characters only: never a name or an e-mail.
//
//   ShareAudit::line(ShareAudit::Add{.session = s, .account = "C0FFEE00-…", .role = Write})
//     // "공유 감사: 추가 세션 9A8B7C6D 계정 c0ffee00 쓰기"
//
// Callers write the line at INFO. Thread safety: pure functions.

#include <string>
#include <variant>

#include "base/uuid.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit {

struct ShareAudit {
  static constexpr std::string_view kPrefix = "공유 감사: ";

  struct Add {
    base::Uuid session;
    std::string account;
    wire::WireShareRole role = wire::WireShareRole::Read;
  };
  struct RoleChange {
    base::Uuid session;
    std::string account;
    wire::WireShareRole role = wire::WireShareRole::Read;  // the new role
  };
  // The owner removed the guest, the session's shares ended, or the service dropped it.
  struct Remove {
    base::Uuid session;
    std::string account;
  };
  // The guest left, here or on the service's side.
  struct Leave {
    base::Uuid session;
    std::string account;
  };
  struct GuestConnect {
    std::string account;
  };
  struct GuestSend {
    base::Uuid session;
    std::string account;
  };
  struct GuestAnswer {
    base::Uuid session;
    std::string account;
    std::string answer;
  };
  using Event = std::variant<Add, RoleChange, Remove, Leave, GuestConnect, GuestSend, GuestAnswer>;

  static std::string line(const Event& event);
};

}  // namespace varnel::kit
