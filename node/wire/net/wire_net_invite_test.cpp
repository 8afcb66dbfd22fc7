#include "node/wire/net/wire_net_invite.h"

#include <gtest/gtest.h>

#include <sstream>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

constexpr const char* kKey = "sb_publishable_Xy7-key";
constexpr const char* kRefresh = "r3fr3sh-t0ken-value";
constexpr const char* kCode = "one-time-code-42";
constexpr const char* kInviteCode = "varnel1.c2VjcmV0LWludml0ZQ";

WireAccountSession session() {
  return {.service = "https://app.example.com",
          .supabase = "https://auth.example.com",
          .key = kKey,
          .refresh = kRefresh};
}

TEST(WireNetInvite, Coding) {
  const WireNetInvite invite{.code = "", .expiresAt = "2026-03-01T10:00:00Z"};
  EXPECT_EQ(MUST(encodeWire(invite)), R"({"code":"","expiresAt":"2026-03-01T10:00:00Z"})");
  auto extra = decodeWire<WireNetInvite>(
      R"({"code":"varnel1.abc","expiresAt":"2026-03-01T10:00:00Z","network":"home"})");
  ASSERT_TRUE(extra.isOk());
  EXPECT_EQ(extra.value().code, "varnel1.abc");
  EXPECT_TRUE(decodeWire<WireNetInvite>(R"({"code":"varnel1.abc"})").isError());
}

TEST(WireAccountSession, Coding) {
  const WireAccountSession full = [] {
    WireAccountSession s = session();
    s.code = kCode;
    return s;
  }();
  EXPECT_EQ(decodeWire<WireAccountSession>(MUST(encodeWire(full))).value(), full);

  auto bare = decodeWire<WireAccountSession>(
      R"({"service":"https://a.example","supabase":"https://b.example","key":"k"})");
  ASSERT_TRUE(bare.isOk());
  EXPECT_EQ(bare.value().refresh, std::nullopt);
  EXPECT_EQ(bare.value().code, std::nullopt);
  EXPECT_FALSE(bare.value().isWellFormed());  // neither refresh nor code

  EXPECT_TRUE(decodeWire<WireAccountSession>(
                  R"({"service":"https://a.example","supabase":"https://b.example"})")
                  .isError());
  EXPECT_TRUE(decodeWire<WireAccountSession>(
                  R"({"service":"https://a.example","supabase":"https://b.example","key":5})")
                  .isError());
}

TEST(WireAccountSession, Origin) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://auth.example.com", "https://auth.example.com"},
      {"https://auth.example.com/auth/v1?x=1#f", "https://auth.example.com"},
      {"HTTPS://Auth.Example.COM:8443/", "https://auth.example.com:8443"},
      {"http://localhost:54321", "http://localhost:54321"},
      {"http://LOCALHOST", "http://localhost"},
      {"http://127.0.0.1:3000/path", "http://127.0.0.1:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://auth.example.com", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"ftp://auth.example.com", std::nullopt},
      {"https://user:pw@auth.example.com", std::nullopt},
      {"https://user@auth.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"auth.example.com", std::nullopt},
      {"https://auth.example.com:https", std::nullopt},
      {"https://auth.example.com:", std::nullopt},
      {"https://auth.example.com:70000", std::nullopt},
      {"https://auth example.com", std::nullopt},
      {"https://[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(WireAccountSession::origin(c.address), c.origin);
  }
}

TEST(WireAccountSession, WellFormedRules) {
  struct Case {
    const char* name;
    WireAccountSession session;
    bool wellFormed;
  };
  const auto with = [](auto change) {
    WireAccountSession s = session();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"plain", session(), true},
      {"supabase with a path and query",
       with([](auto& s) { s.supabase = "https://auth.example.com/v1?apikey=x"; }), true},
      {"service over http to a remote host",
       with([](auto& s) { s.service = "http://app.example.com"; }), false},
      {"key with a space", with([](auto& s) { s.key = "sb key"; }), false},
      {"empty key", with([](auto& s) { s.key = ""; }), false},
      {"key of 512", with([](auto& s) { s.key = std::string(512, 'k'); }), true},
      {"key of 513", with([](auto& s) { s.key = std::string(513, 'k'); }), false},
      {"key not ASCII", with([](auto& s) { s.key = "키"; }), false},
      {"key with a tilde", with([](auto& s) { s.key = "a~b"; }), true},
      {"empty refresh, no code", with([](auto& s) { s.refresh = ""; }), false},
      {"refresh with a line break", with([](auto& s) { s.refresh = "abc\ndef"; }), false},
      {"refresh with no-break space", with([](auto& s) { s.refresh = "abc\u00A0def"; }), false},
      {"dirty refresh, clean code", with([](auto& s) {
         s.refresh = "a b";
         s.code = kCode;
       }),
       true},
      {"code only", with([](auto& s) {
         s.refresh.reset();
         s.code = kCode;
       }),
       true},
      {"refresh of 4096", with([](auto& s) { s.refresh = std::string(4096, 'r'); }), true},
      {"refresh of 4097", with([](auto& s) { s.refresh = std::string(4097, 'r'); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.session.isWellFormed(), c.wellFormed);
  }
}

TEST(WireAccountSession, TextFormsHideSecrets) {
  WireAccountSession s = session();
  s.code = kCode;
  const WireNetInvite invite{.code = kInviteCode, .expiresAt = "2026-03-01T10:00:00Z"};
  std::ostringstream stream;
  stream << s << " " << invite;
  const std::string texts[] = {s.description(), invite.description(), stream.str(),
                               ::testing::PrintToString(s), ::testing::PrintToString(invite)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (const char* secret : {kKey, kRefresh, kCode, kInviteCode}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find(kRedacted), std::string::npos);
  }
  EXPECT_EQ(s.description(),
            "WireAccountSession{service: https://app.example.com, supabase: "
            "https://auth.example.com, key: <redacted>, refresh: <redacted>, code: <redacted>}");
  s.refresh.reset();
  s.code.reset();
  EXPECT_NE(s.description().find("refresh: none, code: none"), std::string::npos);
  EXPECT_NE(invite.description().find("2026-03-01T10:00:00Z"), std::string::npos);
}

// A client may hand over service addresses that carry credentials of their own; the
// text forms show an address only as its origin.
TEST(WireAccountSession, TextFormsShowAddressesAsOriginsOnly) {
  struct Case {
    const char* address;
    const char* shown;
    const char* secret;
  };
  const Case cases[] = {
      {"https://user:pa55word@app.example.com/api", "<redacted>", "pa55word"},
      {"https://app.example.com/api?token=t0k3n#frag", "https://app.example.com", "t0k3n"},
      {"http://evil.example.com/s3cr3t-path", "<redacted>", "s3cr3t-path"},
      {"not an address with s3cr3t", "<redacted>", "s3cr3t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    WireAccountSession s = session();
    s.service = c.address;
    s.supabase = c.address;
    const std::string text = ::testing::PrintToString(s);
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(s.description(), std::string("WireAccountSession{service: ") + c.shown +
                                   ", supabase: " + c.shown +
                                   ", key: <redacted>, refresh: <redacted>, code: none}");
  }
}

}  // namespace
}  // namespace varnel::wire
