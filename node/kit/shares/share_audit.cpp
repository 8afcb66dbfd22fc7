/*
 * Turns a share event into one log line by visiting the variant and handing its fields to a single
 * builder, which keeps word order and shortening the same for every kind. The visitor has no
 * catch-all, so a new event type does not compile until it gets a line here.
 */
#include "node/kit/shares/share_audit.h"

#include <optional>

#include "base/overloaded.h"
#include "base/text/case_mapping.h"
#include "base/text/utf8.h"

namespace varnel::kit {

namespace {

// The first `count` scalars of the text (the whole text when shorter).
std::string leading(std::string_view text, std::size_t count) {
  // A byte offset that moves by whole scalars, so the cut never lands inside a multi-byte
  // character. This matters because an account is free text.
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken)
    end += base::text::decodeScalar(text, end).length;
  return std::string(text.substr(0, end));
}

// Every role other than Write reads as 읽기.
std::string_view roleWord(wire::WireShareRole role) {
  return role == wire::WireShareRole::Write ? "쓰기" : "읽기";
}

// Only the account is lower-cased; the session keeps the upper case of its UUID text. An empty
// tail adds no trailing space.
std::string build(std::string_view word, const std::optional<base::Uuid>& session,
                  std::string_view account, std::string_view tail) {
  std::string line(ShareAudit::kPrefix);
  line += word;
  line += ' ';
  if (session) {
    line += "세션 ";
    line += leading(session->text(), 8);
    line += ' ';
  }
  line += "계정 ";
  line += leading(base::text::lowercased(account), 8);
  if (!tail.empty()) {
    line += ' ';
    line += tail;
  }
  return line;
}

}  // namespace

std::string ShareAudit::line(const Event& event) {
  return std::visit(
      base::Overloaded{
          [](const Add& e) { return build("추가", e.session, e.account, roleWord(e.role)); },
          [](const RoleChange& e) { return build("권한 바꿈", e.session, e.account, roleWord(e.role)); },
          [](const Remove& e) { return build("빼기", e.session, e.account, {}); },
          [](const Leave& e) { return build("나감", e.session, e.account, {}); },
          [](const GuestConnect& e) { return build("손님 연결", std::nullopt, e.account, {}); },
          [](const GuestSend& e) { return build("손님 보내기", e.session, e.account, {}); },
          [](const GuestAnswer& e) { return build("손님 답", e.session, e.account, e.answer); },
      },
      event);
}

}  // namespace varnel::kit
