/*
 * Checks the exact text of the line for each event kind, using one session and one account whose
 * ids are longer than what may appear.
 */
#include "node/kit/shares/share_audit.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(ShareAudit, OneLinePerEventWithShortenedIdsOnly) {
  const base::Uuid session = *base::Uuid::parse("9a8b7c6d-0000-4000-8000-000000000001");
  // Given in upper case so that the expected c0ffee00 also proves the lower-casing; the session
  // goes the other way, from 9a8b7c6d to 9A8B7C6D.
  const std::string account = "C0FFEE00-1111-2222-3333-444455556666";
  struct Case {
    ShareAudit::Event event;
    const char* line;
  };
  // The whole line is compared, so a stray space or an unshortened id fails the case.
  const Case cases[] = {
      {ShareAudit::Add{session, account, wire::WireShareRole::Write}, "공유 감사: 추가 세션 9A8B7C6D 계정 c0ffee00 쓰기"},
      {ShareAudit::RoleChange{session, account, wire::WireShareRole::Read},
       "공유 감사: 권한 바꿈 세션 9A8B7C6D 계정 c0ffee00 읽기"},
      {ShareAudit::Remove{session, account}, "공유 감사: 빼기 세션 9A8B7C6D 계정 c0ffee00"},
      {ShareAudit::Leave{session, account}, "공유 감사: 나감 세션 9A8B7C6D 계정 c0ffee00"},
      {ShareAudit::GuestConnect{account}, "공유 감사: 손님 연결 계정 c0ffee00"},
      {ShareAudit::GuestSend{session, account}, "공유 감사: 손님 보내기 세션 9A8B7C6D 계정 c0ffee00"},
      {ShareAudit::GuestAnswer{session, account, "허용"}, "공유 감사: 손님 답 세션 9A8B7C6D 계정 c0ffee00 허용"},
      // A short account is used whole; it is never parsed.
      {ShareAudit::GuestConnect{"AB"}, "공유 감사: 손님 연결 계정 ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ShareAudit::line(c.event), c.line);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
