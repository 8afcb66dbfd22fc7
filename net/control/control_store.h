#pragma once
// ControlStore: the control server's database ("db.sqlite" in the control folder, SQLite
// with its write-ahead log): users, invites and devices. Every statement binds its values
// as parameters; no outside text ever becomes SQL.
//
//   auto store = TRY(ControlStore::open(dir / "db.sqlite"));
//   auto user = store->createUser("varnel", now);
//   store->addInvite({.user = user.id, .keyID = ..., .expires = ...});
//
// Invites keep only what their one-use key derives (its id, the key that checks an
// enrollment's proof and the key that checks a device's polls), never the key itself.
//
// Thread safety: thread-safe (one connection behind a mutex). Every call does blocking I/O.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/failure.h"

struct sqlite3;

namespace varnel::net {

struct StoreUser {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const StoreUser&) const = default;
};

struct StoreInvite {
  std::int64_t id = 0;
  std::int64_t user = 0;
  std::string keyID;      // hex: which invite an enrollment names
  std::string enrollKey;  // the HMAC key of the enrollment proof (derived, never the key)
  std::string pollKey;    // the HMAC key of the device's polls, handed to its node
  std::int64_t expires = 0;  // milliseconds since 1970; 0: never
  bool used = false;
  bool operator==(const StoreInvite&) const = default;
};

struct StoreNode {
  std::uint64_t id = 0;
  std::int64_t user = 0;
  std::string hostname;
  std::string os;
  std::string hardware;     // the hardware tag's 32 digits, or empty
  std::string address;      // mesh IPv4
  std::string fingerprint;  // its nebula certificate's
  std::string pollKey;
  std::string window;       // the public half of its window key, as its polls register it
  std::optional<std::int64_t> expiry;    // ms since 1970; absent: never
  std::optional<std::int64_t> lastSeen;  // ms since 1970; absent: never seen
  std::int64_t created = 0;
  bool operator==(const StoreNode&) const = default;
};

class ControlStore {
 public:
  static base::Result<std::unique_ptr<ControlStore>, Failure> open(const std::filesystem::path& file);
  ~ControlStore();

  base::Result<std::optional<StoreUser>, Failure> userByName(const std::string& name);
  base::Result<StoreUser, Failure> createUser(const std::string& name);
  base::Result<std::vector<StoreUser>, Failure> users();
  base::Result<void, Failure> deleteUser(std::int64_t id);

  base::Result<std::int64_t, Failure> addInvite(const StoreInvite& invite);
  base::Result<std::vector<StoreInvite>, Failure> invites();
  base::Result<std::optional<StoreInvite>, Failure> inviteByKeyID(const std::string& keyID);
  // Marks the invite used when it is unused and not expired at `now`; false otherwise (so
  // two enrollments racing on one key cannot both win).
  base::Result<bool, Failure> consumeInvite(std::int64_t id, std::int64_t now);
  base::Result<void, Failure> setInviteExpiry(std::int64_t id, std::int64_t expires);
  base::Result<void, Failure> deleteInvite(std::int64_t id);

  // A new device: its id is chosen by the store (never reused); the address is made from it.
  base::Result<StoreNode, Failure> addNode(StoreNode node);
  // Sets the certificate fingerprint once the certificate is signed.
  base::Result<void, Failure> setFingerprint(std::uint64_t id, const std::string& fingerprint);
  base::Result<std::vector<StoreNode>, Failure> nodes();  // every user's, by id
  base::Result<std::vector<StoreNode>, Failure> nodesOf(std::int64_t user);
  base::Result<std::optional<StoreNode>, Failure> node(std::uint64_t id);
  base::Result<void, Failure> setExpiry(std::uint64_t id, std::optional<std::int64_t> expiry);
  base::Result<void, Failure> setLastSeen(std::uint64_t id, std::int64_t when);
  base::Result<void, Failure> setWindowKey(std::uint64_t id, const std::string& key);
  base::Result<void, Failure> deleteNode(std::uint64_t id);

  // Fingerprints of certificates that stay refused although their device is gone.
  base::Result<void, Failure> addRevoked(const std::string& fingerprint);
  base::Result<std::vector<std::string>, Failure> revoked();

  // The mesh address of a device id: 100.64.0.0/10 from .2 on (.1 is the lighthouse).
  static std::string addressOf(std::uint64_t id);

 private:
  explicit ControlStore(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace varnel::net
