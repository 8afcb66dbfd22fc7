#pragma once
// The hosted account on the device-network supervisor, as records and rules of its own:
//
//   AccountRecord    `account.json`: the account this PC is signed in to (a network account,
//                    or one that covers this PC only)
//   AccountFiles     writing and removing `account.json` and `account-session.json`: owner
//                    only, replaced whole, and a failure is a cause to report, never ignored
//   RejoinRule       when a `join` that keeps losing its membership starts a rejoin through
//                    the remembered sign-in
//   SharedFlight<T>  one run of an operation at a time: every caller that comes while it
//                    runs waits for that run and gets its result (one token refresh for
//                    every caller of the access token)
//
//   auto record = AccountRecord::decode(text);   // nothing: not signed in
//   if (auto cause = AccountFiles::write(file, record->encode())) log.error(...);
//   auto token = co_await flight.join([&] { return refreshOnce(); }, failed);
//
// Thread safety: AccountRecord, RejoinRule and AccountFiles are values and functions without
// state (AccountFiles blocks on file I/O: call it on the pool). A SharedFlight is used from
// one serial executor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "node/kit/account/remembered_sign_in.h"
#include "node/wire/net/wire_net_invite.h"

namespace varnel::kit {

// `account.json`: {"email", "network", "remote"}. A network account has a network and no
// `remote`; an account of this PC only has `remote` false; `remote` true reads as a network
// account.
struct AccountRecord {
  std::string email;
  std::optional<std::string> network;
  std::optional<bool> remote;

  // Nothing unless the e-mail passes WireNet::Account::isEmail and either `remote` is false
  // or the network passes WireNet::Account::isNetworkName.
  static std::optional<AccountRecord> decode(std::string_view text);
  std::string encode() const;
  bool thisPCOnly() const { return remote == false; }
  bool operator==(const AccountRecord&) const = default;
};

namespace AccountFiles {
inline constexpr std::string_view kAccount = "account.json";
inline constexpr std::string_view kSignIn = "account-session.json";
// Replaces the file with `bytes`, readable by the owner only, creating the folder (0700) when
// it is missing: nothing, or the cause it failed with.
std::optional<std::string> write(const std::filesystem::path& file, std::string_view bytes);
// Removes the file (one already gone counts as removed): nothing, or the cause.
std::optional<std::string> remove(const std::filesystem::path& file);
}  // namespace AccountFiles

// `account-session.json`: the remembered sign-in {"service", "supabase", "key", "refresh",
// "email"}, all five text members.
namespace SignInFile {
// Nothing for a file that lacks a member, whose sign-in is not well formed with its refresh
// token (WireAccountSession::isWellFormed) or whose e-mail fails WireNet::Account::isEmail.
std::optional<RememberedSignIn> decode(std::string_view text);
std::string encode(const RememberedSignIn& signIn);
}  // namespace SignInFile

namespace RejoinRule {
// The join's error line that says its saved membership no longer gets it in.
inline constexpr std::string_view kLostMembershipHint = "기기 네트워크에 붙지 못했어요";
inline constexpr std::chrono::seconds kSpacing{600};
inline constexpr std::int64_t kFailedJoins = 2;

struct Facts {
  bool account = false;  // an account record is held
  bool signIn = false;   // a sign-in is remembered
  std::int64_t failedJoins = 0;  // failed exits of `join` since it was last ready
  std::optional<std::string> lastError;  // the last error line of the join that exited
  std::optional<base::Clock::SteadyTime> lastRejoin;
};
// Whether a failed exit of `join` with these facts starts a rejoin at `now`.
bool starts(const Facts& facts, base::Clock::SteadyTime now);
}  // namespace RejoinRule

template <class T>
class SharedFlight {
 public:
  explicit SharedFlight(base::Clock& clock) : clock_(clock) {}
  SharedFlight(const SharedFlight&) = delete;
  SharedFlight& operator=(const SharedFlight&) = delete;

  bool inFlight() const { return current_ != nullptr; }

  // The result of the run in flight, or of a new run of `start()` (a callable giving a
  // Task<T>) when none is. `abandoned` is the answer of a waiter whose wait ended without a
  // result (its root cancelled, the flight destroyed).
  template <class Start>
  base::Task<T> join(Start start, T abandoned) {
    if (std::shared_ptr<Run> run = current_) {
      while (!run->result) {
        const auto since = run->done.notifiedCount();
        if (run->result) break;
        auto waiting = run->done.wait(0, clock_.steadyNow() + std::chrono::hours(24),
                                      base::WaitOptions{.since = since});
        const base::WaitEnd end = co_await waiting;
        if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) break;
      }
      if (!run->result) co_return abandoned;
      co_return *run->result;
    }
    auto run = std::make_shared<Run>();
    current_ = run;
    auto running = start();
    T result = co_await running;
    run->result = result;
    if (current_ == run) current_.reset();
    run->done.notify(0);
    co_return result;
  }

 private:
  struct Run {
    std::optional<T> result;
    base::Waiters<int> done;
  };
  base::Clock& clock_;
  std::shared_ptr<Run> current_;
};

}  // namespace varnel::kit
