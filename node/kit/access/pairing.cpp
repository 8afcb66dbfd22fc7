/*
 * Trades a short-lived code for a long random token and keeps the resulting devices in memory and
 * in a JSON file. Changes to the list hold saveLock_ from reading it until the write ends, and
 * touch stored_ only under lock_. pair and issueAppToken write first and then change memory, while
 * revoke changes memory first. authenticate needs only the hashes in memory. The pending code is
 * never written, so it does not outlive the process.
 */
#include "node/kit/access/pairing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/base64.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/grapheme.h"
#include "base/text/hex.h"
#include "base/text/whitespace.h"
#include "platform/instance/state_files.h"
#include "platform/secure_random.h"

namespace varnel::kit {

using base::WireJSON;

std::string storedDeviceName(std::string_view name, std::string_view fallback) {
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(name);
  auto bounds = base::text::graphemeBoundaries(trimmed);
  // bounds holds the start of each character and the end of the text.
  if (bounds.size() > Pairing::maxNameCharacters + 1)
    trimmed = trimmed.substr(0, bounds[Pairing::maxNameCharacters]);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

namespace {

std::string randomPairingCode() {
  char text[8];
  // Leading zeros are kept: a draw of 42 becomes "000042". The code is compared as text, so they
  // matter.
  std::snprintf(text, sizeof text, "%06u", platform::secureRandomBelow(1000000));
  return text;
}

}  // namespace

// logError is copied because the body still calls it; now has been moved from, so the body must
// use now_.
Pairing::Pairing(std::optional<std::filesystem::path> storeURL, Clock now, ErrorLog logError,
                 CodeSource codes)
    : storeURL_(std::move(storeURL)),
      now_(std::move(now)),
      logError_(logError),
      codes_(codes ? std::move(codes) : CodeSource(randomPairingCode)) {
  if (!storeURL_) return;
  auto read = platform::readStateFile(*storeURL_);
  if (read.isError()) {
    // A file we cannot read may still hold every device: never write over it.
    unreadable_ = read.error().text();
    if (logError) logError("devices.json을 읽지 못했어요: " + *unreadable_);
    return;
  }
  if (!read.value()) return;  // no file yet: nothing paired
  // Decoding is all or nothing: one malformed entry sends the whole file aside.
  if (auto devices = decode(*read.value())) {
    stored_ = std::move(*devices);
    return;
  }
  const auto seconds = static_cast<long long>(now_().secondsSince1970());
  auto moved =
      platform::renameBroken(*storeURL_, base::Clock::WallTime(std::chrono::seconds(seconds)));
  if (logError) {
    if (moved.isOk())
      logError("devices.json을 읽지 못해 " + moved.value().filename().string() +
               "로 옮겼어요. 기기를 다시 짝지어 주세요");
    else
      logError("devices.json을 읽지 못했어요: " + moved.error().text());
  }
}

std::string Pairing::issueCode() {
  std::string code = codes_();
  std::lock_guard guard(lock_);
  // Replaces any earlier code, which stops working at once, and starts the attempt count again.
  pending_ = PendingCode{.code = code, .expiresAt = now_().adding(codeLifetime), .attempts = 0};
  return code;
}

std::string Pairing::liveCodeOrIssue() {
  // Drawn before the lock even though it may be discarded, because the code source must not run
  // under lock_.
  std::string fresh = codes_();
  // The check and the issue are one step: a code issued in between would be replaced.
  std::lock_guard guard(lock_);
  // The comparison is strict: a code issued at second 0 is no longer live at second 300.
  if (pending_ && now_() < pending_->expiresAt && pending_->attempts < maxAttempts) return pending_->code;
  pending_ = PendingCode{.code = fresh, .expiresAt = now_().adding(codeLifetime), .attempts = 0};
  return fresh;
}

base::Result<Pairing::Paired, Pairing::Failure> Pairing::pair(std::string_view code,
                                                              std::string_view deviceName) {
  // Changes of the list take turns; the state lock is held only while memory is read or
  // changed, never across the file's write and flush (authenticate takes it on the actor).
  std::lock_guard saving(saveLock_);
  std::vector<Device> next;
  Device device;
  std::string token;
  {
    std::lock_guard guard(lock_);
    if (!pending_) return Failure{FailureKind::NoCode, {}};
    if (!(now_() < pending_->expiresAt)) {
      // Clearing the expired code means the next try reports NoCode rather than Expired.
      pending_.reset();
      return Failure{FailureKind::Expired, {}};
    }
    if (code != pending_->code) {
      // With a limit of 5, wrong tries one to four return WrongCode. The fifth drops the code and
      // returns TooManyAttempts, and after that even the right code gets NoCode.
      pending_->attempts += 1;
      if (pending_->attempts < maxAttempts) return Failure{FailureKind::WrongCode, {}};
      pending_.reset();
      return Failure{FailureKind::TooManyAttempts, {}};
    }
    // The code is used up before the save, so two callers cannot pair with it; a failed save uses
    // it up too.
    pending_.reset();
    token = randomToken();
    device = Device{.id = base::Uuid::random(),
                    .name = storedDeviceName(deviceName, unnamedDevice),
                    .tokenHash = hash(token),
                    .pairedAt = now_(),
                    .app = std::nullopt};
    // saveLock_ is still held after this block, so stored_ cannot change between this copy and the
    // move back below.
    next = stored_;
  }
  next.push_back(device);
  auto saved = commit(next);
  // Returning here leaves stored_ untouched, and the new token is never handed out.
  if (saved.isError()) return Failure{FailureKind::SaveFailed, saved.error().text()};
  {
    std::lock_guard guard(lock_);
    stored_ = std::move(next);
  }
  return Paired{std::move(device), std::move(token)};
}

std::optional<Pairing::Device> Pairing::authenticate(std::string_view token) const {
  // Hashed before taking the lock to keep the locked part short.
  std::string presented = hash(token);
  std::lock_guard guard(lock_);
  for (const Device& device : stored_)
    if (constantTimeEqual(device.tokenHash, presented)) return device;
  return std::nullopt;
}

std::vector<Pairing::Device> Pairing::devices() const {
  std::lock_guard guard(lock_);
  return stored_;
}

bool Pairing::holds(const base::Uuid& id) const {
  std::lock_guard guard(lock_);
  return std::any_of(stored_.begin(), stored_.end(), [&](const Device& device) { return device.id == id; });
}

base::Result<Pairing::Paired, Pairing::Failure> Pairing::issueAppToken(std::string_view name,
                                                                       std::string_view app) {
  std::string token = randomToken();
  Device device{.id = base::Uuid::random(),
                .name = storedDeviceName(name, unnamedApp),
                .tokenHash = hash(token),
                .pairedAt = now_(),
                .app = std::string(app)};
  std::size_t removed = 0;
  {
    std::lock_guard saving(saveLock_);
    // devices() takes lock_ itself, so this call must come before the guard below; std::mutex
    // cannot be locked twice by one thread.
    std::vector<Device> next = devices();
    // Leaves one token per app value. Devices made by pair have no app and are never removed here.
    removed = std::erase_if(next, [&](const Device& d) { return d.app && *d.app == app; });
    next.push_back(device);
    // The old token keeps working until the list without it is on disk.
    auto saved = commit(next);
    if (saved.isError()) return Failure{FailureKind::SaveFailed, saved.error().text()};
    std::lock_guard guard(lock_);
    stored_ = std::move(next);
  }
  // Both locks are released by now, so a listener may call back into this object.
  if (removed > 0)
    for (const auto& listener : removedListeners_) listener();
  return Paired{std::move(device), std::move(token)};
}

base::Result<void> Pairing::revoke(const base::Uuid& id) {
  std::size_t removed = 0;
  base::Result<void> saved;
  {
    std::lock_guard saving(saveLock_);
    std::vector<Device> next;
    {
      // Even a list not saved loses the device in memory at once.
      std::lock_guard guard(lock_);
      // Memory changes before the write, so the token stops authenticating even while the disk is
      // slow. If the write fails, the file still lists the device and the next start would load it
      // again.
      removed = std::erase_if(stored_, [&](const Device& d) { return d.id == id; });
      next = stored_;
    }
    // An id that matches nothing still rewrites the file, but calls no listener.
    saved = commit(next);
  }
  // Its connections go now, saved or not.
  if (removed > 0)
    for (const auto& listener : removedListeners_) listener();
  return saved;
}

base::Result<void, base::ReplaceError> Pairing::save(const std::vector<Device>& devices) {
  auto refused = [](std::string why) {
    return base::ReplaceError{base::ReplaceStage::NotReplaced, base::Error::fromMessage(std::move(why))};
  };
  // Without a store the save counts as done, so the list lives in memory only.
  if (!storeURL_) return {};
  // Reported as NotReplaced, so that commit returns an error instead of treating the change as
  // stored.
  if (unreadable_) return refused("devices.json을 읽지 못했어요: " + *unreadable_);
  auto bytes = encode(devices);
  if (!bytes) return refused("devices.json을 만들지 못했어요");
  if (saveHook_) saveHook_();
  return platform::replaceStateFile(*storeURL_, *bytes, platform::FileSecrecy::OwnerOnly);
}

base::Result<void> Pairing::commit(const std::vector<Device>& devices) {
  auto saved = save(devices);
  // At this stage the file already holds the new list. The problem is logged and requireReplaced
  // lets it pass as success, so callers update memory to match.
  if (saved.isError() && saved.error().stage == base::ReplaceStage::ReplacedNotSynced && logError_) {
    logError_("devices.json을 바꿨지만 디스크에 확실히 남기지 못했어요: " + saved.error().text());
  }
  return base::requireReplaced(std::move(saved));
}

std::string Pairing::randomToken() {
  return base::base64UrlEncode(platform::secureRandomBytes(32));
}

std::string Pairing::hash(std::string_view text) {
  // The buffer fits the largest digest; SHA-256 fills 32 bytes, which become 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return base::text::hexEncoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool Pairing::constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths may show through timing, but values from hash all have the same length.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all positions: 'a' ^ 'b' is 3, and later equal bytes cannot
  // clear it.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit compare.
  volatile unsigned char result = difference;
  return result == 0;
}

std::optional<std::string> Pairing::encode(const std::vector<Device>& devices) {
  WireJSON list = WireJSON::array();
  for (const Device& device : devices) {
    WireJSON entry = WireJSON::object();
    entry.set("id", WireJSON::string(device.id.text()));
    entry.set("name", WireJSON::string(device.name));
    entry.set("tokenHash", WireJSON::string(device.tokenHash));
    entry.set("pairedAt", WireJSON::number(device.pairedAt.secondsSince2001()));
    // Left out when unset; decode reads a missing key back as no app.
    if (device.app) entry.set("app", WireJSON::string(*device.app));
    list.push(std::move(entry));
  }
  base::WriteOptions options;
  options.keyOrder = base::KeyOrder::AsWritten;
  options.slashes = base::SlashStyle::Escaped;
  auto written = base::writeJson(list, options);
  if (written.isError()) return std::nullopt;
  return written.releaseValue();
}

// An empty result makes the constructor move the file aside, so any stricter check added here also
// rejects files written earlier.
std::optional<std::vector<Pairing::Device>> Pairing::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  const WireJSON::Array* list = parsed.value().arrayValue();
  if (!list) return std::nullopt;
  std::vector<Device> devices;
  for (const WireJSON& entry : *list) {
    const WireJSON* id = entry["id"];
    const WireJSON* name = entry["name"];
    const WireJSON* tokenHash = entry["tokenHash"];
    const WireJSON* pairedAt = entry["pairedAt"];
    const WireJSON* app = entry["app"];
    if (!id || !name || !tokenHash || !pairedAt) return std::nullopt;
    auto uuid = id->stringValue() ? base::Uuid::parse(*id->stringValue()) : std::nullopt;
    auto seconds = pairedAt->numberValue();
    if (!uuid || !name->stringValue() || !tokenHash->stringValue() || !seconds)
      return std::nullopt;
    std::optional<std::string> appName;
    // A missing or null app means an ordinary paired device; any other non-string value rejects
    // the list.
    if (app && !app->isNull()) {
      if (!app->stringValue()) return std::nullopt;
      appName = *app->stringValue();
    }
    devices.push_back(Device{.id = *uuid,
                             .name = *name->stringValue(),
                             .tokenHash = *tokenHash->stringValue(),
                             .pairedAt = base::Date::fromSecondsSince2001(*seconds),
                             .app = std::move(appName)});
  }
  return devices;
}

}  // namespace varnel::kit
