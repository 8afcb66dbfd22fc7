/*
 * Drives the nebula-cert program to make an authority, key pairs and signed certificates, and
 * works out certificate fingerprints. Apart from fingerprintOf, each operation builds an argument
 * list and passes it to run, which waits for the program and turns a failed launch, a failed wait
 * or a nonzero exit into a failure text. Making and signing leave their results in the files the
 * caller names, so success there carries no value. fingerprintOf works in memory on PEM text.
 */
#include "net/mesh/nebula_cert.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/json/wire_json.h"
#include "base/text/hex.h"
#include "platform/process/child_launch.h"

namespace varnel::net {

NebulaCert::NebulaCert(platform::ProcessSpawner& spawner, std::string program)
    : spawner_(spawner), program_(std::move(program)) {}

// The first argument is the subcommand, and the list must not be empty, since the failure text
// takes its front. Error output is merged into the captured output, so on a nonzero exit the
// program's own explanation ends up in the failure text.
base::Result<std::string, Failure> NebulaCert::run(const std::vector<std::string>& arguments) {
  // nebula-cert writes keys and certificates owner-only (0600) itself.
  auto child = spawner_.launch({.program = program_,
                                .arguments = arguments,
                                .output = platform::StreamMode::Pipe,
                                .errorToOutput = true});
  if (child.isError()) return Failure{"nebula-cert를 실행하지 못했어요: " + child.error().text()};
  auto done = platform::ChildLaunch::finish(
      child.value(),
      {.reading = child.value().takeOutput(), .timeout = std::chrono::milliseconds(20000)});
  if (done.isError()) return Failure{"nebula-cert를 기다리지 못했어요: " + done.error().text()};
  if (done.value().status() != 0) {
    std::string output = done.value().output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return Failure{"nebula-cert " + arguments.front() + " 실패: " + output};
  }
  return done.value().output;
}

base::Result<void, std::string> NebulaCert::makeCA(const std::filesystem::path& cert,
                                                   const std::filesystem::path& key,
                                                   const std::string& name) {
  // 87600 hours is 3650 days, about ten years.
  auto out = run({"ca", "-name", name, "-out-crt", cert.string(), "-out-key", key.string(),
                  "-duration", "87600h"});
  if (out.isError()) return out.releaseError().text;
  return {};
}

base::Result<void, std::string> NebulaCert::keygen(const std::filesystem::path& key,
                                                   const std::filesystem::path& publicKey) {
  auto out = run({"keygen", "-out-key", key.string(), "-out-pub", publicKey.string()});
  if (out.isError()) return out.releaseError().text;
  return {};
}

base::Result<void, std::string> NebulaCert::sign(const SignRequest& request) {
  std::vector<std::string> arguments = {"sign",        "-ca-crt", request.caCert.string(),
                                        "-ca-key",     request.caKey.string(),
                                        "-name",       request.name,
                                        "-ip",         request.cidr,
                                        "-in-pub",     request.publicKey.string(),
                                        "-out-crt",    request.outCert.string()};
  // Groups go in as one comma-separated argument: u1 and u2 become "u1,u2". A comma inside a group
  // name would therefore read as two groups.
  if (!request.groups.empty()) {
    std::string groups;
    for (const std::string& group : request.groups) {
      if (!groups.empty()) groups += ",";
      groups += group;
    }
    arguments.insert(arguments.end(), {"-groups", groups});
  }
  // Zero or less leaves the flag out, so nebula-cert applies its own default; 48 hours would pass
  // "48h".
  if (request.duration.count() > 0) {
    arguments.insert(arguments.end(), {"-duration", std::to_string(request.duration.count()) + "h"});
  }
  auto out = run(arguments);
  if (out.isError()) return out.releaseError().text;
  return {};
}

base::Result<std::string, Failure> NebulaCert::fingerprint(const std::filesystem::path& cert) {
  auto out = run({"print", "-json", "-path", cert.string()});
  if (out.isError()) return out.releaseError();
  // A parse error, a missing key and a value that is not a string end in the same failure. The
  // pointer looks into parsed, which must stay alive until the string is copied out.
  auto parsed = base::WireJSON::parse(out.value());
  const base::WireJSON* value = parsed.isOk() ? parsed.value()["fingerprint"] : nullptr;
  if (value == nullptr || !value->isString()) return Failure{"인증서 지문을 읽지 못했어요"};
  return *value->stringValue();
}

std::string NebulaCert::fingerprintOf(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN NEBULA CERTIFICATE-----";
  constexpr std::string_view end = "-----END NEBULA CERTIFICATE-----";
  auto from = pem.find(begin);
  auto to = pem.find(end);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return {};
  std::string body;
  // Line breaks and spaces are dropped before decoding, so line wrapping or CRLF ends do not
  // change the digest.
  for (char c : pem.substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  auto bytes = base::base64Decode(body);
  if (!bytes || bytes->empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 fills 32 bytes of the buffer, which become 64 hex digits.
  EVP_Digest(bytes->data(), bytes->size(), digest, &length, EVP_sha256(), nullptr);
  return base::text::hexEncoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace varnel::net
