// The owner's share calls of the hosted service, made through the remembered sign-in: each
// is sent again once with a new access token when the service calls the token ended.
#include <filesystem>

#include "base/async/blocking_pool.h"
#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

namespace {

using Lookup = base::Result<ShareLookup, ShareLookupFailure>;

}  // namespace

// Sharing needs both a remembered sign-in and a relay certificate on disk. The cheap checks come
// first, so a PC without a sign-in does not touch the disk.
base::Task<bool> NetSupervisor::canShare() {
  co_await *executor_;
  if (!servesAccount() || !signIn_) co_return false;
  auto looking = base::offThread(services_.pool, [file = services_.dataDirectory / "relay.cert"] {
    // The overload with an error code does not throw; a file that cannot be checked counts as
    // absent.
    std::error_code error;
    return std::filesystem::exists(file, error);
  });
  const bool certificate = co_await looking;
  co_await *executor_;
  // The sign-in is read again because it may have been dropped while the pool looked for the file.
  co_return certificate && signIn_.has_value();
}

base::Task<Lookup> NetSupervisor::lookupShare(std::string email) {
  co_await *executor_;
  if (!servesAccount()) co_return ShareLookupFailure{AccountFailure{AccountFailure::Kind::SignIn}};
  // The sign-in rule retries on an AccountFailure; a refusal of the recipient is an answer.
  auto asking = withRememberedSignIn<Lookup>(
      [email](const AccountService& accounts, std::string access,
              std::string service) -> base::Task<AccountOutcome<Lookup>> {
        // The tokens belong to this one call and are moved, but `email` is copied, because the
        // same function runs again when the token had ended.
        auto calling = accounts.lookupShare(std::move(access), std::move(service), email);
        Lookup answer = co_await calling;
        if (answer.isError()) {
          // Just an AccountFailure becomes the outer error, the one withRememberedSignIn() acts
          // on. Any other failure travels inside the value, so it reaches the caller without a
          // second request.
          if (const auto* failure = std::get_if<AccountFailure>(&answer.error().cause)) co_return *failure;
        }
        co_return answer;
      },
      false);
  AccountOutcome<Lookup> outcome = co_await asking;
  // Folds the two layers back into one: an outer account failure is wrapped in the lookup's own
  // failure type, so the caller has a single result to check.
  if (outcome.isError()) co_return ShareLookupFailure{outcome.error()};
  co_return outcome.value();
}

base::Task<NetSupervisor::AccountOutcome<ShareSyncReply>> NetSupervisor::syncShares(ShareSync sync) {
  co_await *executor_;
  if (!servesAccount()) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto sending = withRememberedSignIn<ShareSyncReply>(
      [sync](const AccountService& accounts, std::string access,
             std::string service) -> base::Task<AccountOutcome<ShareSyncReply>> {
        // `sync` is passed as a copy, so a repeated request carries the same shares as the first.
        auto calling = accounts.putShares(std::move(access), std::move(service), sync);
        co_return co_await calling;
      },
      false);
  co_return co_await sending;
}

base::Task<NetSupervisor::AccountOutcome<OwnerShares>> NetSupervisor::ownerShares(std::string node) {
  co_await *executor_;
  // Answered here as a missing sign-in, before any request is made.
  if (!servesAccount()) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto asking = withRememberedSignIn<OwnerShares>(
      [node](const AccountService& accounts, std::string access,
             std::string service) -> base::Task<AccountOutcome<OwnerShares>> {
        auto calling = accounts.ownerShares(std::move(access), std::move(service), node);
        co_return co_await calling;
      },
      false);
  co_return co_await asking;
}

}  // namespace varnel::kit
