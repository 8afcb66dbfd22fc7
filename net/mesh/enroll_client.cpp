/*
 * Speaks the device's side of the control server's protocol: it trades an invite for a certificate
 * and a poll key, then fetches node lists and says goodbye with calls signed by that key.
 * enrollDevice comes first; the EnrolledDevice it returns carries the id, keys and directory that
 * the later calls work from. Enrollment and poll replies pass through verifiedReply, which hands
 * out their content once the signature fits the server key and the request's nonce. Errors come
 * back as a Failure with a text, and controlForgotDevice recognizes one refusal by that text.
 */
#include "net/mesh/enroll_client.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "net/addresses.h"
#include "net/invite/enrollment.h"

namespace varnel::net {

using base::WireJSON;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing member and one that is not a string both read as empty, so callers need to test for
// empty alone.
std::string textOf(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  return value != nullptr && value->isString() ? *value->stringValue() : std::string();
}

// Reads a signed reply: the inner record when the signature is the server's.
base::Result<WireJSON, Failure> verifiedReply(std::string_view body, std::string_view label,
                                              std::string_view nonce, std::string_view serverKey) {
  auto outer = WireJSON::parse(body);
  if (outer.isError() || !outer.value().isObject()) return Failure{"제어 서버의 답이 이상해요"};
  std::string reply = textOf(outer.value(), "reply");
  std::string signature = textOf(outer.value(), "signature");
  // The reply travels as a string with JSON inside, so the signature is checked over the exact
  // text received, before it is parsed. Label and nonce go into the check, which ties the reply to
  // its kind and to this one request.
  if (!verifySignature(serverKey, signedText(label, nonce, reply), signature)) {
    return Failure{"제어 서버를 확인하지 못했어요 (서명이 맞지 않아요)"};
  }
  auto inner = WireJSON::parse(reply);
  if (inner.isError() || !inner.value().isObject()) return Failure{"제어 서버의 답이 이상해요"};
  return inner.releaseValue();
}

}  // namespace

// Nothing from the answer is written to dir until the server's key, the signature, the poll key
// and the required fields have been checked. Of the new key pair, the public half is what gets
// sent.
base::Result<EnrolledDevice, Failure> enrollDevice(const Invite& invite, const fs::path& dir,
                                                   const std::string& hostname, const std::string& os,
                                                   const std::string& hardware, NebulaCert& certs) {
  // The server's key is compared with this fingerprint further down, so without it no request is
  // sent.
  if (invite.serverKey.empty()) return Failure{"초대 코드에 제어 서버의 지문이 없어요"};
  auto target = urlHostPort(invite.controlURL);
  if (!target) return Failure{"제어 서버 주소가 이상해요: " + invite.controlURL};
  std::error_code error;
  // The directory is closed to other users before the private key is written into it.
  fs::create_directories(dir, error);
  ::chmod(dir.c_str(), 0700);
  fs::path key = dir / "host.key";
  fs::path pub = dir / "host.pub";
  // Each enrollment gets a new key pair. A file that is not there is no error for remove().
  fs::remove(key, error);
  fs::remove(pub, error);
  if (auto made = certs.keygen(key, pub); made.isError()) return Failure{made.error()};

  // The invite's key itself is not sent: the request carries keyID and a proof made with
  // enrollKey.
  InviteKeys keys = InviteKeys::derive(invite.authKey);
  // One half of a key agreement: text() goes out with the request, while key stays here and is
  // combined with the server's share from the reply.
  const PollShare share;
  EnrollRequest request{.keyID = keys.keyID, .publicKey = readAll(pub), .hostname = hostname,
                        .os = os, .hardware = hardware, .nonce = randomToken(24),
                        .pollShare = share.text()};
  // The proof is made from the filled request, so the other fields must be set before it and sent
  // unchanged below.
  request.proof = enrollProof(keys.enrollKey, request);
  WireJSON body = WireJSON::object();
  body.set("keyID", WireJSON::string(request.keyID));
  body.set("publicKey", WireJSON::string(request.publicKey));
  body.set("hostname", WireJSON::string(request.hostname));
  body.set("os", WireJSON::string(request.os));
  body.set("hardware", WireJSON::string(request.hardware));
  body.set("nonce", WireJSON::string(request.nonce));
  body.set("pollShare", WireJSON::string(request.pollShare));
  body.set("proof", WireJSON::string(request.proof));
  auto answer = http::HTTPClient::send(target->first, target->second, "POST", "/enroll",
                                       {{"Content-Type", "application/json"}},
                                       base::writeJson(body).value(), 20.0);
  if (answer.isError()) return Failure{"제어 서버에 닿지 못했어요: " + answer.error().description()};
  // The body of a 403 is passed on as the message; other refusals show just the status.
  if (answer.value().status == 403) return Failure{answer.value().text()};
  if (answer.value().status != 200) {
    return Failure{"등록하지 못했어요 (HTTP " + std::to_string(answer.value().status) + ")"};
  }
  // This key comes from the unsigned outer record, so by itself it proves nothing. The comparison
  // with the invite must come before verifiedReply uses it, or a reply could vouch for itself with
  // a key of its own.
  auto outer = WireJSON::parse(answer.value().body);
  std::string serverKeyText = outer.isOk() ? textOf(outer.value(), "serverKey") : "";
  auto serverKey = base::base64UrlDecode(serverKeyText);
  // The server must be the one the invite names, whatever the network in between did.
  if (!serverKey || !constantTimeEqual(keyFingerprint(*serverKey), invite.serverKey)) {
    return Failure{"제어 서버를 확인하지 못했어요 (초대 코드의 서버가 아니에요)"};
  }
  auto inner = verifiedReply(answer.value().body, kEnrollReplyLabel, request.nonce, *serverKey);
  if (inner.isError()) return inner.releaseError();
  const WireJSON& reply = inner.value();
  // The lasting poll key, agreed with the server's half in its signed reply: the invite's
  // text, once used, is no key to this device's polls.
  const std::optional<std::string> pollKey = agreedPollKey(share.key, textOf(reply, "pollShare"), request.nonce);
  if (!pollKey) return Failure{"제어 서버의 답에 목록 키가 없어요 (제어 서버의 varnel-net이 오래되었을 수 있어요)"};
  EnrolledDevice device{.address = textOf(reply, "address"), .group = textOf(reply, "group"),
                        .lighthouse = textOf(reply, "lighthouse"), .pollKey = *pollKey,
                        .serverKey = *serverKey, .dir = dir};
  if (const WireJSON* id = reply["id"]; id != nullptr && id->integerValue()) {
    device.id = static_cast<std::uint64_t>(*id->integerValue());
  }
  if (const WireJSON* hosts = reply["lighthouseHosts"]; hosts != nullptr && hosts->isArray()) {
    for (const WireJSON& host : *hosts->arrayValue()) {
      if (host.isString()) device.lighthouseHosts.push_back(*host.stringValue());
    }
  }
  // An id of 0 counts as missing.
  if (device.id == 0 || device.address.empty() || textOf(reply, "cert").empty()) {
    return Failure{"제어 서버의 답이 이상해요"};
  }
  for (auto [name, text] : {std::pair{"ca.crt", textOf(reply, "ca")}, std::pair{"host.crt", textOf(reply, "cert")}}) {
    if (auto written = base::replaceFile(dir / name, text, base::FileAccess::Private); written.isError()) {
      return Failure{"인증서를 저장하지 못했어요: " + written.error().text()};
    }
  }
  return device;
}

namespace {

// controlForgotDevice compares against a text built from this prefix, so it and pollNodes must
// keep sharing it.
constexpr std::string_view kPollRefusedPrefix = "기기 목록을 받지 못했어요 (HTTP ";

// Where a call signed with the poll key goes, and its fresh time and nonce.
struct SignedCall {
  std::pair<std::string, std::uint16_t> target;
  std::int64_t time = 0;
  std::string nonce;
};

// Made once per request: time and nonce go both into the MAC and, readable, into the query.
base::Result<SignedCall, Failure> signedCall(const std::string& controlURL) {
  auto target = urlHostPort(controlURL);
  if (!target) return Failure{"제어 서버 주소가 이상해요: " + controlURL};
  const std::int64_t time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return SignedCall{std::move(*target), time, randomToken(24)};
}

}  // namespace

base::Result<NodeList, Failure> pollNodes(const std::string& controlURL, const EnrolledDevice& device,
                                          std::int64_t version, double timeoutSeconds, const std::string& run) {
  auto signing = signedCall(controlURL);
  if (signing.isError()) return signing.releaseError();
  // These names refer into signing, which must outlive them.
  const auto& [target, time, nonce] = signing.value();
  // The MAC is made from the same id, version, time, nonce and window key as the query; a value
  // changed in one place alone would no longer match.
  std::string mac =
      hmacBase64(device.pollKey, pollProofText(device.id, version, time, nonce, device.windowKey));
  std::string path = "/nodes?node=" + std::to_string(device.id) + "&version=" + std::to_string(version) +
                     "&time=" + std::to_string(time) + "&nonce=" + nonce + "&mac=" + mac;
  if (!device.windowKey.empty()) path += "&window=" + device.windowKey;
  if (!run.empty()) path += "&run=" + run;
  auto answer = http::HTTPClient::send(target.first, target.second, "GET", path, {}, "", timeoutSeconds);
  if (answer.isError()) return Failure{"제어 서버에 닿지 못했어요: " + answer.error().description()};
  if (answer.value().status != 200) {
    // A 403 gives the prefix, the status, a closing bracket with a colon, and the server's text,
    // the form controlForgotDevice looks for.
    return Failure{std::string(kPollRefusedPrefix) + std::to_string(answer.value().status) + "): " +
                   answer.value().text()};
  }
  auto inner = verifiedReply(answer.value().body, kPollReplyLabel, nonce, device.serverKey);
  if (inner.isError()) return inner.releaseError();
  const WireJSON& reply = inner.value();
  // Missing numbers and flags keep their defaults and missing texts read as empty, so a sparse
  // reply is no failure.
  NodeList list;
  if (const WireJSON* v = reply["version"]; v != nullptr && v->integerValue()) list.version = *v->integerValue();
  if (const WireJSON* self = reply["self"]; self != nullptr) {
    if (const WireJSON* expired = (*self)["expired"]; expired != nullptr && expired->boolValue()) {
      list.expired = *expired->boolValue();
    }
  }
  if (const WireJSON* nodes = reply["nodes"]; nodes != nullptr && nodes->isArray()) {
    for (const WireJSON& node : *nodes->arrayValue()) {
      MeshPeer peer{.name = textOf(node, "hostname"), .address = textOf(node, "address"),
                    .hardware = textOf(node, "hardware"), .window = textOf(node, "window"),
                    .os = textOf(node, "os")};
      if (const WireJSON* id = node["id"]; id != nullptr && id->integerValue()) {
        peer.id = static_cast<std::uint64_t>(*id->integerValue());
      }
      if (const WireJSON* online = node["online"]; online != nullptr && online->boolValue()) {
        peer.online = *online->boolValue();
      }
      list.nodes.push_back(std::move(peer));
    }
  }
  if (const WireJSON* blocked = reply["blocklist"]; blocked != nullptr && blocked->isArray()) {
    for (const WireJSON& fingerprint : *blocked->arrayValue()) {
      // Entries that are not strings are skipped without failing the poll.
      if (fingerprint.isString()) list.blocklist.push_back(*fingerprint.stringValue());
    }
  }
  return list;
}

bool controlForgotDevice(const Failure& failure) {
  // The whole text must match: a 403 with another message, or the same message under another
  // status, gives false.
  return failure.text == std::string(kPollRefusedPrefix) + "403): " + std::string(kUnknownDeviceText);
}

base::Result<void, Failure> sayBye(const std::string& controlURL, const EnrolledDevice& device,
                                   const std::string& run, double timeoutSeconds) {
  auto signing = signedCall(controlURL);
  if (signing.isError()) return signing.releaseError();
  const auto& [target, time, nonce] = signing.value();
  // run is part of the MAC and is put in the query even when empty.
  std::string mac = hmacBase64(device.pollKey, byeProofText(device.id, time, nonce, run));
  std::string path = "/bye?node=" + std::to_string(device.id) + "&time=" + std::to_string(time) +
                     "&nonce=" + nonce + "&run=" + run + "&mac=" + mac;
  auto answer = http::HTTPClient::send(target.first, target.second, "POST", path, {}, "", timeoutSeconds);
  if (answer.isError()) return Failure{"제어 서버에 닿지 못했어요: " + answer.error().description()};
  if (answer.value().status != 200) {
    return Failure{"제어 서버가 받지 않았어요 (HTTP " + std::to_string(answer.value().status) + ")"};
  }
  return {};
}

NebulaConfig deviceNebulaConfig(const EnrolledDevice& device, const std::vector<std::string>& blocklist,
                                const std::string& tunDevice) {
  // The file names must match those enrollDevice writes. The lighthouse plays three parts: it is
  // asked where other hosts are, listed with its lighthouseHosts so that it can be reached in the
  // first place, and used as the relay.
  return {.caPath = (device.dir / "ca.crt").string(),
          .certPath = (device.dir / "host.crt").string(),
          .keyPath = (device.dir / "host.key").string(),
          .blocklist = blocklist,
          .lighthouses = {device.lighthouse},
          .staticHosts = {{device.lighthouse, device.lighthouseHosts}},
          .relays = {device.lighthouse},
          .tunDevice = tunDevice,
          .inboundGroup = device.group};
}

}  // namespace varnel::net
