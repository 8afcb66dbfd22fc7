/*
 * Checks the signer against the real nebula-cert program in a temporary folder. NebulaCert makes
 * the authority and the device's keys, NebulaSigner signs in process, and nebula-cert then
 * verifies and prints the written file. The later checks reuse those files: a certificate from a
 * second authority must fail, and bad hosts or mismatched authority files must be refused with an
 * error.
 */
#include "net/mesh/nebula_signer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/json/wire_json.h"
#include "base/testing/temp_folder.h"
#include "net/mesh/nebula_cert.h"
#include "platform/process/child_launch.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

std::string textOf(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the exit status with the program's output, error stream included, so a failed check can
// print the reason. A launch or finish that reports an error gives -1 and its text, which no check
// for 0 mistakes for success.
std::pair<int, std::string> nebulaCert(platform::ProcessSpawner& spawner, std::vector<std::string> arguments) {
  auto child = spawner.launch({.program = "nebula-cert", .arguments = std::move(arguments),
                               .output = platform::StreamMode::Pipe, .errorToOutput = true});
  if (child.isError()) return {-1, child.error().text()};
  auto done = platform::ChildLaunch::finish(child.value(), {.reading = child.value().takeOutput(),
                                                            .timeout = std::chrono::milliseconds(20000)});
  if (done.isError()) return {-1, done.error().text()};
  return {done.value().status(), done.value().output};
}

// nebula-cert itself is the judge: it verifies our certificate against the authority and
// reads back every detail, and its fingerprint is the one the blocklist uses.
TEST(NebulaSigner, CertificatesSignedInProcessVerifyWithNebulaCert) {
  // PATH may be unset, and a null pointer must not be used as a string, so an empty one stands in.
  // Without the program the test is skipped rather than failed.
  if (!platform::findExecutable("nebula-cert", ::getenv("PATH") ? ::getenv("PATH") : "")) {
    GTEST_SKIP() << "nebula-cert is not installed";
  }
  test_support::TempFolder folder("varnel-signer");
  auto spawner = platform::ProcessSpawner::create().releaseValue();
  NebulaCert certs(*spawner, "nebula-cert");
  ASSERT_TRUE(certs.makeCA(folder.path() / "ca.crt", folder.path() / "ca.key", "Varnel").isOk());
  ASSERT_TRUE(certs.keygen(folder.path() / "host.key", folder.path() / "host.pub").isOk());
  auto signer = NebulaSigner::load(folder.path() / "ca.crt", folder.path() / "ca.key");
  ASSERT_TRUE(signer.isOk()) << signer.error().text;
  const std::int64_t now = std::time(nullptr);
  auto pem = signer.value()->sign({.name = "300", .address = "100.64.1.44", .prefix = 10,
                                   .groups = {"user-varnel", "extra"}, .publicKeyPEM = textOf(folder.path() / "host.pub")},
                                  now);
  ASSERT_TRUE(pem.isOk()) << pem.error().text;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // nebula-cert opens it.
  std::ofstream(folder.path() / "host.crt") << pem.value();
  auto [verified, why] = nebulaCert(*spawner, {"verify", "-ca", (folder.path() / "ca.crt").string(), "-crt",
                                               (folder.path() / "host.crt").string()});
  EXPECT_EQ(verified, 0) << why;
  auto [printed, json] = nebulaCert(*spawner, {"print", "-json", "-path", (folder.path() / "host.crt").string()});
  ASSERT_EQ(printed, 0) << json;
  auto parsed = base::WireJSON::parse(json);
  ASSERT_TRUE(parsed.isOk()) << json;
  const base::WireJSON& details = *parsed.value()["details"];
  EXPECT_EQ(*details["name"]->stringValue(), "300");
  EXPECT_EQ(*details["ips"]->arrayValue()->at(0).stringValue(), "100.64.1.44/10");
  // The second group shows that repeated fields are all kept, in the order given.
  EXPECT_EQ(*details["groups"]->arrayValue()->at(1).stringValue(), "extra");
  EXPECT_FALSE(*details["isCa"]->boolValue());
  // Both sides must hash the same certificate bytes, so a difference in encoding would show here.
  EXPECT_EQ(*parsed.value()["fingerprint"]->stringValue(), NebulaCert::fingerprintOf(pem.value()));

  // A certificate from another authority does not verify against this one.
  fs::create_directories(folder.path() / "other");
  ASSERT_TRUE(certs.makeCA(folder.path() / "other" / "ca.crt", folder.path() / "other" / "ca.key", "Other").isOk());
  auto other = NebulaSigner::load(folder.path() / "other" / "ca.crt", folder.path() / "other" / "ca.key");
  ASSERT_TRUE(other.isOk());
  // Signs the same device key, with the default prefix 10 and no groups. The certificate is well
  // formed, but its issuer and signature belong to the other authority.
  std::ofstream(folder.path() / "other.crt")
      << other.value()->sign({.name = "1", .address = "100.64.0.2", .publicKeyPEM = textOf(folder.path() / "host.pub")}, now)
             .value();
  EXPECT_NE(nebulaCert(*spawner, {"verify", "-ca", (folder.path() / "ca.crt").string(), "-crt",
                                  (folder.path() / "other.crt").string()}).first,
            0);

  struct Case {
    std::string name;
    HostCertificate host;
    std::string error;
  };
  // The first two fail the key check: "x" holds no PEM block, and the authority's key file has a
  // block with another label. The third carries a valid key because sign() checks the key before
  // the address; its three-part address is then refused by inet_pton.
  const Case cases[] = {
      {"no key", {.name = "1", .address = "100.64.0.2", .publicKeyPEM = "x"}, "기기의 공개 키가 아니에요"},
      {"an Ed25519 key", {.name = "1", .address = "100.64.0.2", .publicKeyPEM = textOf(folder.path() / "ca.key")},
       "기기의 공개 키가 아니에요"},
      {"bad address", {.name = "1", .address = "100.64.0", .publicKeyPEM = textOf(folder.path() / "host.pub")},
       "기기 주소가 이상해요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = signer.value()->sign(c.host, now);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().text, c.error);
  }
  // The host certificate parses and has an expiry, so it is the missing authority flag that gets
  // it refused, although the key beside it is valid.
  EXPECT_TRUE(NebulaSigner::load(folder.path() / "host.crt", folder.path() / "ca.key").isError());  // not an authority
  // Here the certificate passes and the key is refused: the device's key is X25519, while load()
  // looks for an Ed25519 private key block.
  EXPECT_TRUE(NebulaSigner::load(folder.path() / "ca.crt", folder.path() / "host.key").isError());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
