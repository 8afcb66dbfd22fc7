#pragma once
// Pairing: the node's paired devices (`devices.json`), its one pending six-digit pairing
// code, and the node's secret helpers (SHA-256 hex, constant-time comparison, random
// tokens).
//
//   Pairing pairing(dataDir / "devices.json", clock, logError);
//   std::string code = pairing.issueCode();              // shown to the person
//   auto paired = pairing.pair(code, "laptop");          // device + token, or a failure
//   pairing.authenticate(paired.value().token);          // the device
//
// Only a SHA-256 hash of each token is kept; a presented token is hashed once and the
// hashes compared without an early exit.
//
// Thread safety: thread-safe. Changes of the device list take turns under a save lock held
// across the write of devices.json; the state lock guards memory only and is never held
// across file I/O, so `authenticate` (on the node's actor) never waits for a disk. Lock
// order: the save lock, then the state lock. The static helpers touch no shared state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/files/atomic_file.h"
#include "base/result.h"
#include "base/uuid.h"

namespace varnel::kit {

class Pairing {
 public:
  struct Device {
    base::Uuid id;
    std::string name;       // at most 60 characters
    std::string tokenHash;  // 64 lower-case hex digits
    base::Date pairedAt;
    std::optional<std::string> app;  // set for tokens given to an app on this PC
    bool operator==(const Device&) const = default;
  };

  struct Paired {
    Device device;
    std::string token;
  };

  // Why a pairing attempt was refused. `saveFailed` carries the cause: a device that
  // could not be written to `devices.json` would vanish at the next start, so no token is
  // handed out for it.
  enum class FailureKind { NoCode, Expired, WrongCode, TooManyAttempts, SaveFailed };
  struct Failure {
    FailureKind kind;
    std::string cause;  // only for SaveFailed
    bool operator==(const Failure&) const = default;
  };

  using Clock = std::function<base::Date()>;
  using ErrorLog = std::function<void(const std::string&)>;
  // Draws a new six-digit code; called on the issuing thread, outside the object's lock.
  using CodeSource = std::function<std::string()>;

  static constexpr double codeLifetime = 300.0;
  static constexpr int maxAttempts = 5;
  static constexpr std::size_t maxNameCharacters = 60;
  static constexpr const char* unnamedDevice = "이름 없는 기기";
  static constexpr const char* unnamedApp = "이 PC의 Varnel Code 앱";

  // Reads the device list from `storeURL` (none: nothing is read or written). A file that
  // exists but does not decode is moved aside as devices.json.broken-N and `logError` is
  // told, so the next save cannot erase the devices it may still hold. `logError` is also
  // told when a save replaced the file but could not flush its folder. `codes` defaults to
  // the system's secure random source. Blocks on I/O.
  Pairing(std::optional<std::filesystem::path> storeURL, Clock now, ErrorLog logError = {},
          CodeSource codes = {});

  std::string issueCode();
  // The pending code while it can still pair (not expired, attempts left), else a new one,
  // in one step: what start-up shows, so it never replaces a code an admin route just
  // handed out.
  std::string liveCodeOrIssue();
  base::Result<Paired, Failure> pair(std::string_view code, std::string_view deviceName);
  std::optional<Device> authenticate(std::string_view token) const;
  std::vector<Device> devices() const;
  // Whether the device `id` is still paired.
  bool holds(const base::Uuid& id) const;
  base::Result<Paired, Failure> issueAppToken(std::string_view name, std::string_view app);
  base::Result<void> revoke(const base::Uuid& id);
  // Called (outside the lock, on the caller's thread) after a change removed devices: a
  // replaced app token or a revoked device. Each listener added is called, in order; added
  // before the pairing is shared.
  void addRemovedListener(std::function<void()> listener) { removedListeners_.push_back(std::move(listener)); }
  // Called on the saving thread before each write of devices.json, under the save lock only
  // (a test holds a save there). Set once, before the pairing is shared.
  void setBeforeSave(std::function<void()> hook) { saveHook_ = std::move(hook); }

  static std::string randomToken();
  static std::string hash(std::string_view text);
  static bool constantTimeEqual(std::string_view a, std::string_view b);

  // The `devices.json` form: a compact array, "pairedAt" in seconds since 2001.
  static std::optional<std::string> encode(const std::vector<Device>& devices);
  static std::optional<std::vector<Device>> decode(std::string_view bytes);

 private:
  struct PendingCode {
    std::string code;
    base::Date expiresAt;
    int attempts = 0;
  };
  // Both under the save lock only.
  base::Result<void, base::ReplaceError> save(const std::vector<Device>& devices);
  // Saves `devices`. Fails only when devices.json was left as it was, and then memory must
  // not take the change; a file that already holds the new list keeps the change (the
  // unflushed folder is logged), so memory and file never disagree.
  base::Result<void> commit(const std::vector<Device>& devices);

  std::optional<std::filesystem::path> storeURL_;
  Clock now_;
  ErrorLog logError_;
  CodeSource codes_;
  std::mutex saveLock_;     // one change of the list at a time, across its write
  mutable std::mutex lock_;  // the state below
  std::vector<std::function<void()>> removedListeners_;
  std::function<void()> saveHook_;
  std::vector<Device> stored_;
  std::optional<PendingCode> pending_;
  std::optional<std::string> unreadable_;  // why devices.json could not be read; no saves then
};

// A device or app name as stored: trimmed of white space and line breaks and cut to its
// first 60 characters (as people see them); `fallback` when nothing remains.
std::string storedDeviceName(std::string_view name, std::string_view fallback);

}  // namespace varnel::kit
