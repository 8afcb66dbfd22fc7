/*
 * Runs the control side of a nebula network: it issues invites, enrols devices, answers their
 * polls, and suspends or removes users and devices. An invite stores keys derived from a random
 * token; enroll() checks a proof made with them, spends the invite, records the device, gets its
 * certificate signed and returns a signed reply. Later requests are proved with the poll key
 * agreed during enrolment. Changes to users or devices raise a version number through changed(),
 * which wakes threads held in waitForChange(). That version, the online bookkeeping and the cached
 * blocklist share mutex_, while records live in the store. Times are in milliseconds, except the
 * request time in a proof, which is in seconds.
 */
#include "net/control/control_network.h"

#include <cstdio>
#include <ctime>

#include <fstream>
#include <iterator>

#include "base/json/json_writer.h"
#include "net/hardware/hardware.h"
#include "net/invite/enrollment.h"
#include "net/invite/invite.h"
#include "net/window/window_proof.h"

namespace varnel::net {

using base::WireJSON;

namespace {

NetworkError refused(std::string text) { return {NetworkError::Kind::Refused, std::move(text)}; }
NetworkError other(std::string text) { return {NetworkError::Kind::Other, std::move(text)}; }

// Keys keep the order they were set in. A value that can't be written becomes "{}", so callers
// still get valid JSON.
std::string compactJson(const WireJSON& value) {
  auto text = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : std::string("{}");
}

// `text` as a JSON string (quotes, backslashes and control characters escaped; UTF-8 as is).
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, UTF-8 bytes of 0x80 and up are negative and would pass the test below
    // 0x20. As unsigned they are copied through unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A device name as nebula and people see it: 1-63 of letters, digits, ".", "_", "-".
bool goodHostname(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tells a wrong type from absence: a missing or null member gives an empty string, a number or
// other non-string gives nullopt. enroll() refuses nullopt and then checks separately which fields
// may be empty.
std::optional<std::string> stringMember(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  if (value == nullptr || value->isNull()) return std::string();
  if (!value->isString()) return std::nullopt;
  return *value->stringValue();
}

// A file that can't be opened reads as an empty string. enroll() relies on this when it tests the
// certificate text for emptiness.
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Accepts 1 to 63 lower-case letters, digits, dots, underscores and hyphens, the first being a
// letter or digit: "a.b" passes, ".ab" and "Ab" don't. The name becomes part of a certificate
// group in enroll(), so loosening this also changes what groups can look like.
bool goodUserName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!(alnum || (i > 0 && (c == '.' || c == '_' || c == '-')))) return false;
  }
  return true;
}

ControlNetwork::ControlNetwork(ControlNetworkOptions options) : options_(std::move(options)) {}

// Takes mutex_ itself, so callers must have released it; leaving() closes its locked scope first
// for that reason. Notifying after the unlock lets a woken waiter take the mutex at once.
void ControlNetwork::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
}

std::int64_t ControlNetwork::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Returns as soon as the version exceeds `seen`, or at the deadline. With seen 7 and the version
// already 8 it returns 8 without sleeping; on a timeout the result is not above `seen`, which is
// how a caller tells the two apart. The predicate also absorbs spurious wakeups.
std::int64_t ControlNetwork::waitForChange(std::int64_t seen,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return version_ > seen; });
  return version_;
}

// The one rule for being online; the caller must hold mutex_. The order decides: a farewell beats
// an open poll, an open poll beats an earlier cut-off, and a cut-off beats a recent lastSeen.
// Failing those, a device counts as online for onlineWindow after it was last seen, which bridges
// the gap between two polls.
bool ControlNetwork::onlineLocked(const StoreNode& node, std::int64_t now) const {
  if (left_.count(node.id) != 0) return false;
  if (polling_.count(node.id) != 0) return true;
  if (cutOff_.count(node.id) != 0) return false;
  return node.lastSeen && now - *node.lastSeen <= options_.onlineWindow.count();
}

// Counts an open poll, and must be matched by one pollEnded(). `run` tells a device's runs apart,
// so a poll from a new run ends an earlier farewell while one from the run that said goodbye does
// not.
void ControlNetwork::pollStarted(const StoreNode& node, const std::string& run) {
  const std::int64_t now = options_.now();
  bool cameOnline = false;
  {
    std::lock_guard lock(mutex_);
    auto left = left_.find(node.id);
    // A poll of the run that already left may still arrive. It is counted so that its pollEnded()
    // balances, but left_ stays and the device remains offline.
    if (left != left_.end() && left->second == run) {
      ++polling_[node.id];
      return;
    }
    // Must be read before the sets below are changed, or the device would already look online and
    // the others would not be woken.
    cameOnline = !onlineLocked(node, now);
    if (left != left_.end()) left_.erase(left);
    cutOff_.erase(node.id);
    ++polling_[node.id];
    if (cameOnline) ++version_;
  }
  if (cameOnline) changed_.notify_all();
}

// Records a device's farewell under its run, so it goes offline now instead of when onlineWindow
// runs out. The proof covers the run as well.
NetworkResult<bool> ControlNetwork::leaving(const std::map<std::string, std::string>& query) {
  auto node = checkProof(query, false);
  if (node.isError()) return node.releaseError();
  auto run = query.find("run");
  if (run == query.end() || run->second.empty() || run->second.size() > 64) return refused("목록 요청이 이상해요");
  const std::int64_t now = options_.now();
  {
    std::lock_guard lock(mutex_);
    // Taken before left_ is set, because onlineLocked() is false from then on. A repeated farewell
    // finds the device offline already and wakes nobody.
    const bool wasOnline = onlineLocked(node.value(), now);
    left_[node.value().id] = run->second;
    if (!wasOnline) return true;
  }
  changed();
  return true;
}

// Closes one poll counted by pollStarted(). With two open, the first end leaves the count at 1 and
// changes nothing else.
void ControlNetwork::pollEnded(std::uint64_t node, bool cutOff) {
  {
    std::lock_guard lock(mutex_);
    if (--polling_[node] > 0) return;
    polling_.erase(node);
    // After a normal end the recent lastSeen keeps the device online until its next poll, so there
    // is no change to announce. A device that said goodbye is offline already, so a cut-off adds
    // nothing.
    if (!cutOff || left_.count(node) != 0) return;
    cutOff_.insert(node);
    ++version_;
  }
  changed_.notify_all();
}

// Looks a user up by name, creating it when `create` is set. invite() creates on demand; listing,
// suspending, resuming and deleting pass false, so a mistyped name gives NoUser instead of a new
// user.
NetworkResult<StoreUser> ControlNetwork::user(const std::string& name, bool create) {
  if (!goodUserName(name)) return NetworkError{NetworkError::Kind::BadUser, NetworkError::kBadUser};
  auto found = options_.store->userByName(name);
  if (found.isOk() && found.value()) return *found.value();
  if (!create) return NetworkError{NetworkError::Kind::NoUser, NetworkError::kNoUser};
  auto made = options_.store->createUser(name);
  if (made.isError()) return other("사용자를 만들지 못했어요: " + made.error().text);
  changed();
  return made.releaseValue();
}

NetworkResult<MadeInvite> ControlNetwork::invite(const std::string& name, std::chrono::seconds validity) {
  auto found = user(name, true);
  if (found.isError()) return found.releaseError();
  std::int64_t now = options_.now();
  // Zero or a negative validity means a day.
  if (validity.count() <= 0) validity = std::chrono::hours(24);
  // Expiry is kept in milliseconds: a validity of one hour adds 3,600,000 to now.
  std::int64_t expires = now + std::chrono::duration_cast<std::chrono::milliseconds>(validity).count();
  std::string authKey = randomToken(32);
  InviteKeys keys = InviteKeys::derive(authKey);
  // The store receives the derived keys and not authKey itself, which leaves only inside the
  // invite code. A lost code therefore can't be rebuilt from the record.
  auto added = options_.store->addInvite({.user = found.value().id, .keyID = keys.keyID,
                                          .enrollKey = keys.enrollKey, .pollKey = keys.pollKey,
                                          .expires = expires});
  if (added.isError()) return other("초대 키를 만들지 못했어요: " + added.error().text);
  Invite invite{.controlURL = options_.serverURL, .localURL = options_.localURL,
                .authKey = authKey, .serverKey = options_.serverKey->fingerprint()};
  return MadeInvite{invite.code(), expires};
}

// Ends the user's unused invites that are still valid, including those with expiry 0, which have
// no end. It stops at the first failed write, and invites handled before it stay expired.
NetworkResult<bool> ControlNetwork::expireInvites(std::int64_t userID) {
  auto all = options_.store->invites();
  if (all.isError()) return other(all.error().text);
  std::int64_t now = options_.now();
  for (const StoreInvite& invite : all.value()) {
    if (invite.user != userID || invite.used || (invite.expires != 0 && invite.expires < now)) continue;
    // Expiry tests use a strict `expires < now`, so now - 1 counts as past within the same
    // millisecond, where now itself would not.
    auto expired = options_.store->setInviteExpiry(invite.id, now - 1);
    if (expired.isError()) return other(expired.error().text);
  }
  return true;
}

// Turns an invite into a registered device. The order matters: shape checks come first, then the
// proof, then spending the invite, and then the node record, whose id and address the certificate
// needs.
NetworkResult<std::string> ControlNetwork::enroll(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return refused("등록 요청이 이상해요");
  const WireJSON& object = parsed.value();
  EnrollRequest request;
  struct Field {
    const char* key;
    std::string* into;
  };
  for (Field field : {Field{"keyID", &request.keyID}, Field{"publicKey", &request.publicKey},
                      Field{"hostname", &request.hostname}, Field{"os", &request.os},
                      Field{"hardware", &request.hardware}, Field{"nonce", &request.nonce},
                      Field{"proof", &request.proof}}) {
    auto value = stringMember(object, field.key);
    if (!value) return refused("등록 요청이 이상해요");
    *field.into = std::move(*value);
  }
  // Empty hardware and os are allowed; the other fields must be present. The public key is checked
  // here for its opening PEM line and its length only.
  if (request.keyID.empty() || request.proof.empty() || request.nonce.size() < 16 ||
      request.nonce.size() > 64 || !goodHostname(request.hostname) || request.os.size() > 64 ||
      (!request.hardware.empty() && !isHardwareID(request.hardware)) ||
      request.publicKey.size() > 1024 ||
      request.publicKey.rfind("-----BEGIN NEBULA X25519 PUBLIC KEY-----", 0) != 0) {
    return refused("등록 요청이 이상해요");
  }
  // The device's half of its lasting poll key: a varnel-net older than the agreed key
  // sends none, and would poll with a key its invite's text gives to anyone who saw it.
  request.pollShare = stringMember(object, "pollShare").value_or("");
  if (request.pollShare.empty()) return refused(std::string(kEnrollTooOldText));
  // A fresh server half is made for each enrolment. The poll key comes from it, the device's half
  // and the nonce, and the half itself goes back in the signed reply.
  const PollShare share;
  const std::optional<std::string> pollKey = agreedPollKey(share.key, request.pollShare, request.nonce);
  if (!pollKey) return refused("등록 요청이 이상해요");
  auto found = options_.store->inviteByKeyID(request.keyID);
  if (found.isError()) return other(found.error().text);
  // An unknown key and a wrong proof read alike, so the answer tells a guesser nothing.
  if (!found.value() ||
      !constantTimeEqual(enrollProof(found.value()->enrollKey, request), request.proof)) {
    return refused("초대 코드가 맞지 않아요");
  }
  const StoreInvite invite = *found.value();
  std::int64_t now = options_.now();
  // Spending comes after the proof check, so a wrong proof can't use up someone's invite. A false
  // result means the invite could not be consumed, and the copy read before this call supplies the
  // wording.
  auto consumed = options_.store->consumeInvite(invite.id, now);
  if (consumed.isError()) return other(consumed.error().text);
  if (!consumed.value()) {
    return refused(invite.used ? "이미 쓴 초대 코드예요" : "초대 코드의 기한이 지났어요");
  }
  // The invite holds a user id, but the certificate group is built from the name: user "ann" gives
  // the group "user-ann". No match means the user is gone, and enrolment stops before a node is
  // added.
  auto users = options_.store->users();
  if (users.isError()) return other(users.error().text);
  std::string userName;
  for (const StoreUser& u : users.value()) {
    if (u.id == invite.user) userName = u.name;
  }
  if (userName.empty()) return refused("초대한 사용자가 없어요");

  auto added = options_.store->addNode({.user = invite.user, .hostname = request.hostname,
                                        .os = request.os, .hardware = request.hardware,
                                        .pollKey = *pollKey, .created = now});
  if (added.isError()) return other("기기를 등록하지 못했어요: " + added.error().text);
  StoreNode node = added.releaseValue();
  std::string group = "user-" + userName;
  std::string cert;
  std::string fingerprint;
  // Two ways to sign: the signer works in memory, while `certs` works through files in workFolder.
  // Both must end with `cert` and `fingerprint` filled, and both drop the new node if either is
  // empty.
  if (options_.signer != nullptr) {
    auto signedCert = options_.signer->sign({.name = std::to_string(node.id), .address = node.address, .prefix = 10,
                                             .groups = {group}, .publicKeyPEM = request.publicKey},
                                            // nebula checks validity against its own clock.
                                            static_cast<std::int64_t>(std::time(nullptr)));
    if (signedCert.isOk()) {
      cert = signedCert.releaseValue();
      fingerprint = NebulaCert::fingerprintOf(cert);
    }
    if (cert.empty() || fingerprint.empty()) {
      (void)options_.store->deleteNode(node.id);
      return other("인증서를 만들지 못했어요" +
                   (signedCert.isError() ? ": " + signedCert.error().text : std::string()));
    }
  } else {
    // Held from clearing the old files until the results are read and removed, so signing through
    // files happens one enrolment at a time.
    std::lock_guard signing(signing_);
    std::filesystem::path pub = options_.workFolder / ("enroll-" + std::to_string(node.id) + ".pub");
    std::filesystem::path crt = options_.workFolder / ("enroll-" + std::to_string(node.id) + ".crt");
    std::error_code ignored;
    // Clears leftovers under the same names, so the certificate read later is not an old one. A
    // missing file is no error here.
    std::filesystem::remove(pub, ignored);
    std::filesystem::remove(crt, ignored);
    {
      // The inner scope closes the stream, which flushes the key to disk before the signing step
      // reads it.
      std::ofstream out(pub);
      out << request.publicKey;
    }
    auto signedCert = options_.certs->sign({.caCert = options_.caCert, .caKey = options_.caKey,
                                            .name = std::to_string(node.id),
                                            .cidr = node.address + "/10", .groups = {group},
                                            .publicKey = pub, .outCert = crt});
    if (signedCert.isOk()) {
      cert = readText(crt);
      fingerprint = NebulaCert::fingerprintOf(cert);
    }
    std::filesystem::remove(pub, ignored);
    std::filesystem::remove(crt, ignored);
    // Also catches a signing that reported success but left no readable certificate. Without a
    // fingerprint the device could not be put on the blocklist later, so its record is deleted
    // again.
    if (cert.empty() || fingerprint.empty()) {
      (void)options_.store->deleteNode(node.id);
      return other("인증서를 만들지 못했어요" +
                   (signedCert.isError() ? ": " + signedCert.error() : std::string()));
    }
  }
  if (auto set = options_.store->setFingerprint(node.id, fingerprint); set.isError()) {
    return other(set.error().text);
  }
  WireJSON reply = WireJSON::object();
  reply.set("id", WireJSON::integer(static_cast<std::int64_t>(node.id)));
  reply.set("address", WireJSON::string(node.address));
  reply.set("prefix", WireJSON::integer(10));
  reply.set("group", WireJSON::string(group));
  reply.set("ca", WireJSON::string(readText(options_.caCert)));
  reply.set("cert", WireJSON::string(cert));
  reply.set("lighthouse", WireJSON::string(options_.lighthouseAddress));
  WireJSON hosts = WireJSON::array();
  for (const std::string& host : options_.lighthouseHosts) hosts.push(WireJSON::string(host));
  reply.set("lighthouseHosts", std::move(hosts));
  reply.set("blocklist", WireJSON::array());
  reply.set("pollShare", WireJSON::string(share.text()));
  std::string inner = compactJson(reply);
  WireJSON outer = WireJSON::object();
  // The reply travels as a string inside the outer object, so the device can check the signature
  // over the exact bytes that were signed. Nesting it as an object would let a re-encoding change
  // them.
  outer.set("reply", WireJSON::string(inner));
  outer.set("serverKey", WireJSON::string(options_.serverKey->publicBase64()));
  // The signed text includes the request's nonce, which ties the answer to this one request.
  outer.set("signature", WireJSON::string(options_.serverKey->sign(
                             signedText(kEnrollReplyLabel, request.nonce, inner))));
  changed();
  return compactJson(outer);
}

NetworkResult<StoreNode> ControlNetwork::checkPoll(const std::map<std::string, std::string>& query) {
  return checkProof(query, true);
}

// Shared check for polls and farewells. Polls prove id, version, time, nonce and window key;
// farewells prove id, time, nonce and run, through a separate proof text. The MAC uses the
// device's own poll key, so the record is loaded first.
NetworkResult<StoreNode> ControlNetwork::checkProof(const std::map<std::string, std::string>& query,
                                                    bool poll) {
  auto get = [&](const char* key) -> std::string {
    auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
  };
  std::uint64_t id = 0;
  std::int64_t version = 0;
  std::int64_t time = 0;
  // stoull and stoll throw on missing, non-numeric or out-of-range text, and `get` turns a missing
  // parameter into an empty string, so those cases end in one refusal.
  try {
    id = std::stoull(get("node"));
    if (poll) version = std::stoll(get("version"));
    time = std::stoll(get("time"));
  } catch (...) {
    return refused("목록 요청이 이상해요");
  }
  std::string nonce = get("nonce");
  std::int64_t nowSeconds = options_.now() / 1000;
  // The device's clock may be off by up to 300 seconds either way: at second 10000, times from
  // 9700 to 10300 pass.
  if (nonce.size() < 16 || nonce.size() > 64 || time < nowSeconds - 300 || time > nowSeconds + 300) {
    return refused("목록 요청이 이상해요");
  }
  auto found = options_.store->node(id);
  if (found.isError()) return other(found.error().text);
  const std::string window = poll ? get("window") : std::string();
  if (!window.empty() && !windowPublicKey(window)) return refused("목록 요청이 이상해요");
  const std::string proofText =
      poll ? pollProofText(id, version, time, nonce, window) : byeProofText(id, time, nonce, get("run"));
  // An unknown id and a wrong MAC get the same text, so the answer doesn't reveal which ids exist.
  if (!found.value() || !constantTimeEqual(hmacBase64(found.value()->pollKey, proofText), get("mac"))) {
    return refused(std::string(kUnknownDeviceText));
  }
  // Copied before setLastSeen(), so the returned lastSeen is that of the previous contact. With
  // it, pollStarted() can tell that a device had been offline; the new time would make it look
  // online already.
  StoreNode node = *found.value();
  // A farewell must not refresh lastSeen, since the device is going away.
  if (poll) (void)options_.store->setLastSeen(id, options_.now());
  // An empty window leaves the stored key alone. An unchanged one is skipped too, or each poll
  // would raise the version and wake the others.
  if (!window.empty() && window != node.window) {
    // Members must learn the key before this device's connections reach them.
    if (options_.store->setWindowKey(id, window).isOk()) {
      node.window = window;
      changed();
    }
  }
  return node;
}

bool ControlNetwork::isOnline(const StoreNode& node, std::int64_t now) {
  std::lock_guard lock(mutex_);
  return onlineLocked(node, now);
}

// Builds the signed answer to a poll: the user's devices, the asking one included, whether that
// one has expired, and the blocklist. Strings go through appendJsonString(), because the text is
// assembled by hand and nothing else escapes it.
std::string ControlNetwork::pollReply(const StoreNode& self, const std::string& nonce) {
  // Written straight into text: with a thousand devices a tree of values costs most of the
  // answer's time.
  std::int64_t now = options_.now();
  auto peers = options_.store->nodesOf(self.user);
  // Read by the one rule, under one short hold of the lock.
  std::vector<char> online;
  if (peers.isOk()) {
    online.reserve(peers.value().size());
    std::lock_guard lock(mutex_);
    for (const StoreNode& peer : peers.value()) online.push_back(onlineLocked(peer, now) ? 1 : 0);
  }
  bool expired = true;  // also when the device is gone
  std::size_t count = peers.isOk() ? peers.value().size() : 0;
  if (peers.isOk()) {
    for (const StoreNode& peer : peers.value()) {
      if (peer.id == self.id) expired = classifyExpiry(peer.expiry, options_.baseline, now) != ExpiryKind::NotExpired;
    }
  }
  // The signed text (label, nonce, reply) is built in one buffer; the reply is its tail.
  std::string signedBuffer = signedText(kPollReplyLabel, nonce, "");
  const std::size_t replyAt = signedBuffer.size();
  signedBuffer.reserve(replyAt + count * 120 + 256);
  // An alias and not a copy: what is appended to `inner` lands in the buffer that gets signed.
  std::string& inner = signedBuffer;
  inner += "{\"version\":" + std::to_string(version()) + ",\"self\":{\"id\":" + std::to_string(self.id) +
           ",\"expired\":" + (expired ? "true" : "false") + "},\"nodes\":[";
  bool firstNode = true;
  if (peers.isOk()) {
    for (std::size_t i = 0; i < peers.value().size(); ++i) {
      const StoreNode& peer = peers.value()[i];
      // Expired devices are left out of the list; their fingerprints reach the members through the
      // blocklist instead.
      if (classifyExpiry(peer.expiry, options_.baseline, now) != ExpiryKind::NotExpired) continue;
      inner += firstNode ? "{\"id\":" : ",{\"id\":";
      firstNode = false;
      inner += std::to_string(peer.id);
      inner += ",\"hostname\":";
      appendJsonString(inner, peer.hostname);
      inner += ",\"address\":";
      appendJsonString(inner, peer.address);
      inner += ",\"hardware\":";
      appendJsonString(inner, peer.hardware);
      inner += ",\"os\":";
      appendJsonString(inner, peer.os);
      if (!peer.window.empty()) {
        inner += ",\"window\":";
        appendJsonString(inner, peer.window);
      }
      inner += online[i] ? ",\"online\":true}" : ",\"online\":false}";
    }
  }
  inner += "],\"blocklist\":[";
  bool first = true;
  for (const std::string& fingerprint : blocklist()) {
    if (!first) inner += ",";
    first = false;
    appendJsonString(inner, fingerprint);
  }
  inner += "]}";
  // A view into signedBuffer, so it is taken after the last append; a later one could move the
  // storage and leave it dangling.
  std::string_view reply = std::string_view(signedBuffer).substr(replyAt);
  std::string out;
  // The extra quarter leaves room for the backslashes that the reply's many quotes gain when it is
  // embedded as a string.
  out.reserve(reply.size() + reply.size() / 4 + 256);
  out += "{\"reply\":";
  appendJsonString(out, reply);
  out += ",\"signature\":";
  appendJsonString(out, options_.serverKey->sign(signedBuffer));
  out += "}";
  return out;
}

// Fingerprints that members must refuse: the revoked ones, plus those of devices still on record
// but expired. The result is cached per version, so many polls woken by one change can share it.
std::vector<std::string> ControlNetwork::blocklist() {
  std::int64_t current;
  {
    std::lock_guard lock(mutex_);
    if (blocklistVersion_ == version_) return blocklist_;
    // The version is noted before the store is read. If it were read afterwards, a change during
    // the reading could be cached as already included. The lock is not held while the store is
    // read.
    current = version_;
  }
  std::vector<std::string> out;
  if (auto revoked = options_.store->revoked(); revoked.isOk()) out = revoked.value();
  std::int64_t now = options_.now();
  if (auto all = options_.store->nodes(); all.isOk()) {
    for (const StoreNode& node : all.value()) {
      if (!node.fingerprint.empty() &&
          classifyExpiry(node.expiry, options_.baseline, now) != ExpiryKind::NotExpired) {
        out.push_back(node.fingerprint);
      }
    }
  }
  std::lock_guard lock(mutex_);
  // A change that came meanwhile keeps the cache stale, so the next call reads again.
  if (current == version_) {
    blocklistVersion_ = current;
    blocklist_ = out;
  }
  return out;
}

// Gathers what leftovers() judges by. It takes mutex_ once per device through isOnline(), so it
// must not be called with the lock held.
std::vector<NodeFacts> ControlNetwork::factsOf(const std::vector<StoreNode>& nodes, std::int64_t now) {
  std::vector<NodeFacts> facts;
  for (const StoreNode& node : nodes) {
    facts.push_back({.id = node.id, .user = node.user, .hostname = node.hostname,
                     .online = isOnline(node, now), .hardware = node.hardware,
                     .expiry = classifyExpiry(node.expiry, options_.baseline, now)});
  }
  return facts;
}

// Lists one user's devices, expired ones included. leftovers() sees just this user's devices here,
// whereas cleanup() gives it everyone's.
NetworkResult<std::vector<NodeInfo>> ControlNetwork::nodes(const std::string& name) {
  auto found = user(name, false);
  if (found.isError()) return found.releaseError();
  auto mine = options_.store->nodesOf(found.value().id);
  if (mine.isError()) return other(mine.error().text);
  std::int64_t now = options_.now();
  auto marked = leftovers(factsOf(mine.value(), now));
  std::vector<NodeInfo> out;
  for (const StoreNode& node : mine.value()) {
    auto leftover = marked.find(node.id);
    out.push_back({.id = node.id, .name = std::to_string(node.id), .hostname = node.hostname,
                   .os = node.os, .online = isOnline(node, now), .lastSeen = node.lastSeen,
                   .expired = classifyExpiry(node.expiry, options_.baseline, now) != ExpiryKind::NotExpired,
                   .addresses = {node.address},
                   .leftover = leftover == marked.end() ? std::string() : leftover->second.reason});
  }
  return out;
}

// Invites are ended before the devices, so an unused code can't bring in a new device once the
// others are suspended. Devices that had expired already keep their expiry and aren't counted.
NetworkResult<int> ControlNetwork::suspend(const std::string& name) {
  auto found = user(name, false);
  if (found.isError()) return found.releaseError();
  if (auto expired = expireInvites(found.value().id); expired.isError()) return expired.releaseError();
  return setExpiries(
      found.value().id, [](ExpiryKind kind) { return kind == ExpiryKind::NotExpired; }, kSuspendedMark);
}

// Clears the expiry of suspended devices and of those classed ExpiredBefore; other expired kinds
// stay as they are. Invites ended by suspend() are not revived.
NetworkResult<int> ControlNetwork::resume(const std::string& name) {
  auto found = user(name, false);
  if (found.isError()) return found.releaseError();
  return setExpiries(
      found.value().id,
      [](ExpiryKind kind) { return kind == ExpiryKind::Suspended || kind == ExpiryKind::ExpiredBefore; },
      std::nullopt);
}

// Sets one expiry on the user's devices whose current kind `picked` accepts, and returns how many
// changed. `picked` is a plain function pointer, so a lambda passed here can't capture.
NetworkResult<int> ControlNetwork::setExpiries(std::int64_t user, bool (*picked)(ExpiryKind),
                                               std::optional<std::int64_t> expiry) {
  auto mine = options_.store->nodesOf(user);
  if (mine.isError()) return other(mine.error().text);
  std::int64_t now = options_.now();
  int count = 0;
  NetworkResult<int> result = 0;
  for (const StoreNode& node : mine.value()) {
    if (!picked(classifyExpiry(node.expiry, options_.baseline, now))) continue;
    if (auto set = options_.store->setExpiry(node.id, expiry); set.isError()) {
      result = other(set.error().text);
      break;
    }
    ++count;
  }
  // Also runs after a failure: if the third of five writes fails, two devices have changed and are
  // announced before the error is returned.
  if (count > 0) {
    changed();
    // Called after changed() has raised the version, so a callback that asks for blocklist() gets
    // a rebuilt list and not the cached one.
    if (options_.onBlocklistChanged) options_.onBlocklistChanged();
  }
  if (result.isError()) return result;
  return count;
}

// Revokes the fingerprint, then deletes the record. In the other order, a failure between the two
// would lose the fingerprint while the certificate still worked. It announces nothing; callers do
// that once for their whole batch.
NetworkResult<bool> ControlNetwork::removeNode(const StoreNode& node) {
  // The certificate outlives the record: it stays refused.
  if (!node.fingerprint.empty()) {
    if (auto revoked = options_.store->addRevoked(node.fingerprint); revoked.isError()) {
      return other("기기(" + node.hostname + ")를 지우지 못했어요: " + revoked.error().text);
    }
  }
  if (auto deleted = options_.store->deleteNode(node.id); deleted.isError()) {
    return other("기기(" + node.hostname + ")를 지우지 못했어요: " + deleted.error().text);
  }
  return true;
}

NetworkResult<bool> ControlNetwork::deleteNode(const std::string& name, std::uint64_t id) {
  auto found = user(name, false);
  if (found.isError()) return found.releaseError();
  auto node = options_.store->node(id);
  if (node.isError()) return other(node.error().text);
  // Another user's device gets the same NoNode answer as an id that doesn't exist.
  if (!node.value() || node.value()->user != found.value().id) {
    return NetworkError{NetworkError::Kind::NoNode, NetworkError::kNoNode};
  }
  auto removed = removeNode(*node.value());
  // Announced even when the removal failed, because the fingerprint may have been revoked before
  // the deletion went wrong.
  changed();
  if (options_.onBlocklistChanged) options_.onBlocklistChanged();
  return removed;
}

// Removes a user with invites ended first, then devices, then the user record. The first failing
// device stops the loop and the user is kept, so the call can be repeated for the rest.
NetworkResult<int> ControlNetwork::remove(const std::string& name) {
  auto found = user(name, false);
  if (found.isError()) return found.releaseError();
  if (auto expired = expireInvites(found.value().id); expired.isError()) return expired.releaseError();
  auto mine = options_.store->nodesOf(found.value().id);
  if (mine.isError()) return other(mine.error().text);
  int count = 0;
  NetworkResult<int> result = 0;
  for (const StoreNode& node : mine.value()) {
    if (auto removed = removeNode(node); removed.isError()) {
      result = removed.releaseError();
      break;
    }
    ++count;
  }
  if (result.isOk()) {
    if (auto deleted = options_.store->deleteUser(found.value().id); deleted.isError()) {
      result = other("사용자를 지우지 못했어요: " + deleted.error().text);
    }
  }
  changed();
  if (options_.onBlocklistChanged) options_.onBlocklistChanged();
  if (result.isError()) return result;
  return count;
}

// Removes leftovers among everyone's devices. Unlike remove() it goes on after a failure,
// returning the devices that did go together with the error texts, one per line.
std::pair<std::vector<CleanedNode>, std::string> ControlNetwork::cleanup() {
  auto all = options_.store->nodes();
  if (all.isError()) return {{}, all.error().text};
  std::int64_t now = options_.now();
  auto marked = leftovers(factsOf(all.value(), now));
  std::vector<CleanedNode> cleaned;
  std::string errors;
  for (const StoreNode& node : all.value()) {
    auto found = marked.find(node.id);
    // Being marked is not enough: a leftover may have a reason, which nodes() shows, without being
    // flagged for removal.
    if (found == marked.end() || !found->second.remove) continue;
    auto removed = removeNode(node);
    if (removed.isError()) {
      if (!errors.empty()) errors += "\n";
      errors += removed.error().text;
      continue;
    }
    cleaned.push_back({node.id, node.hostname,
                       found->second.reason == "loggedOut" ? "logged-out" : found->second.reason});
  }
  if (!cleaned.empty()) {
    changed();
    if (options_.onBlocklistChanged) options_.onBlocklistChanged();
  }
  return {cleaned, errors};
}

// Deletes invites past their expiry, used or not; expiry 0 means no end, so those stay. An invite
// ended by expireInvites() qualifies at once, being set to now - 1. The version isn't raised, as
// poll replies carry nothing about invites.
std::pair<int, std::string> ControlNetwork::cleanupInvites() {
  auto all = options_.store->invites();
  if (all.isError()) return {0, all.error().text};
  std::int64_t now = options_.now();
  int count = 0;
  std::string errors;
  for (const StoreInvite& invite : all.value()) {
    if (invite.expires == 0 || invite.expires >= now) continue;
    if (auto deleted = options_.store->deleteInvite(invite.id); deleted.isError()) {
      if (!errors.empty()) errors += "\n";
      errors += "초대(" + std::to_string(invite.id) + ")를 지우지 못했어요: " + deleted.error().text;
      continue;
    }
    ++count;
  }
  return {count, errors};
}

}  // namespace varnel::net
