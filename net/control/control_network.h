#pragma once
// ControlNetwork: the control server's operations on its users, invites and devices: make
// invites, enroll devices (signing their nebula certificates), answer their node-list
// polls, list, suspend, resume and delete devices and users, and clean up leftovers.
// The admin endpoint, the management API, the enrollment service and the cleanup loop all
// call it at once.
//
//   ControlNetwork network(options);
//   auto made = network.invite("varnel", std::chrono::hours(24));   // code and expiry
//   auto reply = network.enroll(requestBody);                         // a signed reply
//
// Suspending or deleting a device puts its certificate's fingerprint on the blocklist;
// every change raises the version that node-list polls wait on, and `onBlocklistChanged`
// lets the lighthouse re-read its own blocklist.
//
// Thread safety: thread-safe. Calls do blocking I/O (the database, nebula-cert when no
// in-process signer is given).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "base/result.h"
#include "net/control/control_store.h"
#include "net/control/stale_nodes.h"
#include "net/invite/enrollment.h"
#include "net/mesh/nebula_cert.h"
#include "net/mesh/nebula_signer.h"

namespace varnel::net {

// An error of a network operation, by kind, with its Korean text.
struct NetworkError {
  enum class Kind { BadUser, NoUser, NoNode, Refused, Other };
  Kind kind = Kind::Other;
  std::string text;
  static constexpr const char* kBadUser = "사용자 이름은 영문 소문자·숫자·`.`·`_`·`-`로 1~63자예요";
  static constexpr const char* kNoUser = "그런 사용자가 없어요";
  static constexpr const char* kNoNode = "그 사용자에게 그런 기기가 없어요";
};

template <class T>
using NetworkResult = base::Result<T, NetworkError>;

struct MadeInvite {
  std::string code;
  std::int64_t expires = 0;  // ms since 1970
};

struct NodeInfo {
  std::uint64_t id = 0;
  std::string name;
  std::string hostname;
  std::string os;
  bool online = false;
  std::optional<std::int64_t> lastSeen;
  bool expired = false;
  std::vector<std::string> addresses;
  std::string leftover;
};

struct CleanedNode {
  std::uint64_t id = 0;
  std::string hostname;
  std::string reason;  // "logged-out", "superseded", "replaced"
};

struct ControlNetworkOptions {
  ControlStore* store = nullptr;
  NebulaCert* certs = nullptr;
  // Signs device certificates in-process when given; else each is a nebula-cert run.
  const NebulaSigner* signer = nullptr;
  const ServerKey* serverKey = nullptr;
  std::filesystem::path caCert;
  std::filesystem::path caKey;
  std::filesystem::path workFolder;  // where signing keeps its short-lived files
  std::string serverURL;
  std::string localURL;
  std::vector<std::string> lighthouseHosts;  // "host:port" underlay addresses
  std::string lighthouseAddress = "100.64.0.1";
  std::int64_t baseline = 0;  // ms since 1970
  std::function<std::int64_t()> now;  // ms since 1970
  std::function<void()> onBlocklistChanged;
  std::chrono::milliseconds onlineWindow{60000};
};

// Whether a text is a good user name (1-63 of a-z, 0-9, ".", "_", "-"; first a letter or digit).
bool goodUserName(std::string_view name);

class ControlNetwork {
 public:
  explicit ControlNetwork(ControlNetworkOptions options);

  NetworkResult<MadeInvite> invite(const std::string& user, std::chrono::seconds validity);
  NetworkResult<StoreUser> user(const std::string& name, bool create);
  NetworkResult<bool> expireInvites(std::int64_t user);

  // An enrollment request body → the signed reply's JSON text; Refused errors carry the
  // text the device is told (403), Other ones a server fault (500).
  NetworkResult<std::string> enroll(std::string_view body);

  // A node-list poll: checks its proof (node id, version, time, nonce, mac from the
  // request's query) and returns the node or the Refused error.
  NetworkResult<StoreNode> checkPoll(const std::map<std::string, std::string>& query);
  // The signed poll reply for that node at the current version.
  std::string pollReply(const StoreNode& node, const std::string& nonce);
  std::int64_t version() const;
  // Waits until the version passes `seen` or the deadline comes; the version then.
  std::int64_t waitForChange(std::int64_t seen, std::chrono::steady_clock::time_point deadline);
  // A poll is waiting (online) or has ended. `node` as checkPoll read it (its last poll
  // before this one), `run` the poll's join run: a device that comes online raises the
  // version, so every member's long poll carries the change.
  void pollStarted(const StoreNode& node, const std::string& run);
  // `cutOff`: the device closed the poll's connection before its answer (its join or its PC
  // went away). When no other poll of it waits it is offline at once, and the version
  // raised so members' long polls carry it, until it polls again.
  void pollEnded(std::uint64_t node, bool cutOff = false);
  // A device's join run that says it stops (node id, time, nonce, run, mac of its bye
  // proof): offline at once, and the version raised, until a poll of another run (the next
  // join) comes. Polls of the run that said bye (held, or still on the way) change nothing.
  NetworkResult<bool> leaving(const std::map<std::string, std::string>& query);

  NetworkResult<std::vector<NodeInfo>> nodes(const std::string& user);
  NetworkResult<int> suspend(const std::string& user);
  NetworkResult<int> resume(const std::string& user);
  NetworkResult<bool> deleteNode(const std::string& user, std::uint64_t id);
  NetworkResult<int> remove(const std::string& user);

  std::pair<std::vector<CleanedNode>, std::string> cleanup();
  std::pair<int, std::string> cleanupInvites();

  // Fingerprints nebula must refuse: suspended, expired and deleted devices.
  std::vector<std::string> blocklist();

 private:
  void changed();
  NetworkResult<StoreNode> checkProof(const std::map<std::string, std::string>& query, bool poll);
  // Whether `node` counts as online at `now`; mutex_ held.
  bool onlineLocked(const StoreNode& node, std::int64_t now) const;
  std::vector<NodeFacts> factsOf(const std::vector<StoreNode>& nodes, std::int64_t now);
  bool isOnline(const StoreNode& node, std::int64_t now);
  NetworkResult<bool> removeNode(const StoreNode& node);
  // Sets the expiry of each of the user's devices whose expiry now is `picked`; the count
  // set (those set before a failure stay set, and the change is announced).
  NetworkResult<int> setExpiries(std::int64_t user, bool (*picked)(ExpiryKind),
                                 std::optional<std::int64_t> expiry);

  ControlNetworkOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t version_ = 1;                      // guarded by mutex_
  std::map<std::uint64_t, int> polling_;          // guarded by mutex_: waiting polls per node
  std::map<std::uint64_t, std::string> left_;     // guarded by mutex_: the run of each device's bye
  // guarded by mutex_: devices whose last waiting poll was cut off by their side (the
  // process or its PC is gone): offline until they poll again.
  std::set<std::uint64_t> cutOff_;
  std::mutex signing_;                            // one nebula-cert sign at a time
  // The blocklist changes only with the version: polls of one version share it.
  std::int64_t blocklistVersion_ = 0;             // guarded by mutex_
  std::vector<std::string> blocklist_;            // guarded by mutex_
};

}  // namespace varnel::net
