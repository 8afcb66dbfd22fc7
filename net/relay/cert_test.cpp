/*
 * Tests certificate reading with texts that TestService signs, so a case can carry a valid
 * signature over a broken record and reach the checks behind the signature. One test covers a good
 * certificate field by field, one the failures of parseCert, one the rules of each type with their
 * expiry, and one the service key's text. Refusals are compared by their whole error text, so a
 * changed wording or order of checks shows up here.
 */
#include "net/relay/cert.h"

#include <gtest/gtest.h>

#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::net::relay_testing::CertFields;
using varnel::net::relay_testing::TestService;

// Handed in as `now`, which keeps the expiry cases independent of the real clock.
constexpr UnixSeconds kNow = 1800000000;


// GoogleTest builds a new fixture for each test, so service and key are not shared between tests.
// `keyText` is computed from `key` and must stay declared after it, since members are initialised
// in order of declaration.
class CertTest : public ::testing::Test {
 protected:
  static std::string publicKeyTextOf(const X25519PrivateKey& key) {
    return encodeBase64Url(bytesOf(key.publicKey()));
  }
  TestService service;
  X25519PrivateKey key = X25519PrivateKey::generate();
  std::string keyText = publicKeyTextOf(key);
};

TEST_F(CertTest, ReadsEveryFieldAndKeepsTheTrimmedText) {
  const std::string text = service.issue({.typ = "share", .sub = "guest", .owner = "host",
                                          .node = "n1", .name = "손님", .email = "g@example.com",
                                          .key = keyText, .iat = 5, .exp = kNow + 60});
  // The blanks around the text must be gone from `raw`, which is compared with the bare text
  // below.
  auto cert = parseCert("\n\n  " + text + " \n", service.publicKey());
  ASSERT_TRUE(cert.isOk()) << cert.error().text();
  EXPECT_EQ(cert.value().typ, "share");
  EXPECT_EQ(cert.value().sub, "guest");
  EXPECT_EQ(cert.value().owner, "host");
  EXPECT_EQ(cert.value().node, "n1");
  EXPECT_EQ(cert.value().name, "손님");
  EXPECT_EQ(cert.value().email, "g@example.com");
  EXPECT_EQ(cert.value().iat, 5);
  EXPECT_EQ(cert.value().exp, kNow + 60);
  EXPECT_EQ(cert.value().raw, text);
  // Shows that the `key` text was decoded back into the key it was made from.
  EXPECT_EQ(cert.value().publicKey, key.publicKey());
}

TEST_F(CertTest, RefusesMalformedForgedAndOddRecordsWithTheStepThatFailed) {
  const std::string good = service.issue({.typ = "node", .sub = "a", .node = "n", .key = keyText});
  const std::string payload = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.find('.') + 1);
  // A second service stands for a forger: its certificates are well formed but signed with another
  // key.
  TestService other;
  // Decodes without trouble but is one byte short of a key.
  std::string shortKey = encodeBase64Url(std::string(31, 'k'));
  // The same JSON, its base64 spelled with padding: different characters, so the signature
  // no longer covers them.
  const std::string reencoded = payload + "=." + signature;
  struct Case {
    std::string text;
    const char* error;
  };
  // The rows follow the order of parseCert's steps: shape, signature's length, signature, record,
  // version, account, key. Each text is good up to the step it tests; the records that are not
  // base64url, not an object or hold a number as `sub` are therefore really signed, or they would
  // stop at the signature.
  const Case cases[] = {
      {"", "인증서가 올바르지 않아요: 모양이 달라요"},
      {"." + signature, "인증서가 올바르지 않아요: 모양이 달라요"},
      {payload + "." + signature + ".x", "인증서가 올바르지 않아요: 모양이 달라요"},
      {payload + ".@@@", "인증서가 올바르지 않아요: 서명을 읽지 못했어요"},
      {payload + "." + encodeBase64Url(std::string(63, 's')),
       "인증서가 올바르지 않아요: 서명을 읽지 못했어요"},
      {other.issue({.typ = "node", .sub = "a", .node = "n", .key = keyText}),
       "인증서가 올바르지 않아요: 서명이 맞지 않아요"},
      {reencoded, "인증서가 올바르지 않아요: 서명이 맞지 않아요"},
      {service.signPayload("@@"), "인증서가 올바르지 않아요: 내용을 읽지 못했어요"},
      {service.signRecord("[1]"), "인증서가 올바르지 않아요: 내용을 읽지 못했어요"},
      {service.signRecord(R"({"v":1,"sub":5,"key":"x"})"),
       "인증서가 올바르지 않아요: 내용을 읽지 못했어요"},
      {service.issue({.v = 2, .typ = "node", .sub = "a", .key = keyText}),
       "인증서가 올바르지 않아요: 판 2은 몰라요"},
      {service.issue({.typ = "node", .node = "n", .key = keyText}),
       "인증서가 올바르지 않아요: 계정이 없어요"},
      {service.issue({.typ = "node", .sub = "a", .key = shortKey}),
       "인증서가 올바르지 않아요: 공개 키가 이상해요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cert = parseCert(c.text, service.publicKey());
    // ASSERT ends the whole test when it fails, so error() is not asked of an accepted
    // certificate.
    ASSERT_TRUE(cert.isError());
    EXPECT_EQ(cert.error().text(), c.error);
    EXPECT_TRUE(cert.error().is(RelayErrorKind::CertInvalid));
  }
  // Unknown members are ignored.
  EXPECT_TRUE(parseCert(service.signRecord(R"({"v":1,"sub":"a","key":")" + keyText +
                                           R"(","extra":[1,{"x":null}]})"),
                        service.publicKey())
                  .isOk());
}

TEST_F(CertTest, ChecksEachTypeAndItsExpiryToTheSecond) {
  // An `exp` of 0 gives the case without expiry.
  const auto browser = [&](std::int64_t exp) {
    return service.issue({.typ = "browser", .sub = "a", .key = keyText, .exp = exp});
  };
  // `sub` is fixed to "g", so passing "g" as owner makes the guest share with itself.
  const auto share = [&](std::string owner, std::string node, std::int64_t exp) {
    return service.issue(
        {.typ = "share", .sub = "g", .owner = owner, .node = node, .key = keyText, .exp = exp});
  };
  const Key32& serviceKey = service.publicKey();
  // The results are computed while the table is built; the loop below only compares them. `kind`
  // is looked at for refused cases alone.
  struct Case {
    std::string name;
    RelayResult<Cert> result;
    const char* error;  // nullptr: accepted
    RelayErrorKind kind = RelayErrorKind::CertInvalid;
  };
  // Both sides of the expiry limit are covered: at kNow, an `exp` of kNow + 1 is accepted and one
  // of kNow is already expired. Types are also crossed, so that a certificate good for one use is
  // refused for another.
  const Case cases[] = {
      {"node without exp", verifyNode(service.issue({.typ = "node", .sub = "a", .node = "n",
                                                     .key = keyText}),
                                      serviceKey),
       nullptr},
      {"node without id",
       verifyNode(service.issue({.typ = "node", .sub = "a", .key = keyText}), serviceKey),
       "인증서가 올바르지 않아요: 노드 ID가 없어요"},
      {"browser as node", verifyNode(browser(kNow + 1), serviceKey),
       "인증서가 올바르지 않아요: 노드 인증서가 아니에요"},
      {"browser one second left", verifyBrowser(browser(kNow + 1), serviceKey, kNow), nullptr},
      {"browser at exp", verifyBrowser(browser(kNow), serviceKey, kNow), "인증서 기한이 지났어요",
       RelayErrorKind::CertExpired},
      {"browser without exp", verifyBrowser(browser(0), serviceKey, kNow),
       "인증서가 올바르지 않아요: 기한이 없어요"},
      {"share as browser", verifyBrowser(share("h", "n", kNow + 9), serviceKey, kNow),
       "인증서가 올바르지 않아요: 브라우저 인증서가 아니에요"},
      {"share", verifyShare(share("h", "n", kNow + 9), serviceKey, kNow), nullptr},
      {"share owner is guest", verifyShare(share("g", "n", kNow + 9), serviceKey, kNow),
       "인증서가 올바르지 않아요: 공유한 사람이나 노드가 없어요"},
      {"share without node", verifyShare(share("h", "", kNow + 9), serviceKey, kNow),
       "인증서가 올바르지 않아요: 공유한 사람이나 노드가 없어요"},
      {"share expired", verifyShare(share("h", "n", kNow - 1), serviceKey, kNow),
       "인증서 기한이 지났어요", RelayErrorKind::CertExpired},
      {"browser as share", verifyShare(browser(kNow + 1), serviceKey, kNow),
       "인증서가 올바르지 않아요: 공유 통행증이 아니에요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(c.result.isOk()) << c.result.error().text();
      continue;
    }
    ASSERT_TRUE(c.result.isError());
    EXPECT_EQ(c.result.error().text(), c.error);
    EXPECT_TRUE(c.result.error().is(c.kind));
  }
}

TEST(ParseServiceKey, TakesExactly32BytesOfBase64Url) {
  // 32 bytes make 43 characters. Each byte is 7, so the check of key[0] shows that the decoded
  // bytes arrive in the key.
  const std::string text = encodeBase64Url(std::string(32, '\x07'));
  auto key = parseServiceKey("  " + text + "\n");
  ASSERT_TRUE(key.isOk());
  EXPECT_EQ(key.value()[0], 7);
  // The padded spelling reads as well, unlike in a certificate's payload, where a signature covers
  // the characters.
  EXPECT_TRUE(parseServiceKey(text + "=").isOk());
  // Wrong length and characters outside the alphabet give the same error.
  for (std::string bad : {std::string(), encodeBase64Url(std::string(31, 'x')), std::string("!!")}) {
    SCOPED_TRACE(bad);
    auto refused = parseServiceKey(bad);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().text(), "서비스 공개 키가 이상해요 (base64url 32바이트)");
  }
}

}  // namespace VARNEL_UNITY_ID
