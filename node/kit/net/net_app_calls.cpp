// The hosted service's app calls for pushes, session groups and feedback, through the
// remembered sign-in (net_login.cpp's withRememberedSignIn: a current access token, one new
// token after a refused one, a sign-in that the service ended forgotten).
#include <utility>

#include "node/kit/net/net_supervisor.h"

namespace varnel::kit {

// Wraps one push request in a callable that withRememberedSignIn runs with a token and service
// address it supplies. The callable holds the body and a copy of the log rather than this object.
base::Task<NetSupervisor::AccountOutcome<AccountService::PushReply>> NetSupervisor::sendPush(
    base::WireJSON body) {
  // Moves onto the executor first, so the checks below read signIn_ there and not on the caller's
  // thread.
  co_await *executor_;
  // Without a served account or a remembered sign-in, no request is made and the caller gets the
  // SignIn failure.
  if (!servesAccount() || !signIn_) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto sending = withRememberedSignIn<AccountService::PushReply>(
      [body = std::move(body), log = services_.log](const AccountService& accounts, std::string access,
                                                   std::string service)
          -> base::Task<AccountOutcome<AccountService::PushReply>> {
        // The token and service are this attempt's own and are moved. The body is not, since a
        // refused token makes the callable run again and it needs the same body.
        auto asking = accounts.push(std::move(access), std::move(service), body,
                                    [log](std::string line) { log.info(line); });
        co_return co_await asking;
      },
      true);
  co_return co_await sending;
}

base::Task<NetSupervisor::AccountOutcome<AccountService::PushReply>> NetSupervisor::sendPushSeen(
    base::Uuid node, std::string id) {
  co_await *executor_;
  if (!servesAccount() || !signIn_) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto sending = withRememberedSignIn<AccountService::PushReply>(
      [node, id = std::move(id), log = services_.log](const AccountService& accounts, std::string access,
                                                     std::string service)
          -> base::Task<AccountOutcome<AccountService::PushReply>> {
        // The id stays in the callable for the same reason: a second attempt must name the same
        // push.
        auto asking = accounts.pushSeen(std::move(access), std::move(service), node, id,
                                        [log](std::string line) { log.info(line); });
        co_return co_await asking;
      },
      true);
  co_return co_await sending;
}

base::Task<NetSupervisor::AccountOutcome<wire::WireSessionGroups>> NetSupervisor::sessionGroups() {
  co_await *executor_;
  if (!servesAccount() || !signIn_) co_return AccountFailure{AccountFailure::Kind::SignIn};
  // The request takes nothing but the token and service, so the callable captures nothing and can
  // be repeated freely.
  auto reading = withRememberedSignIn<wire::WireSessionGroups>(
      [](const AccountService& accounts, std::string access,
         std::string service) -> base::Task<AccountOutcome<wire::WireSessionGroups>> {
        auto asking = accounts.groups(std::move(access), std::move(service));
        co_return co_await asking;
      },
      true);
  co_return co_await reading;
}

base::Task<NetSupervisor::AccountOutcome<AccountService::GroupsSave>> NetSupervisor::saveSessionGroups(
    std::vector<wire::WireSessionGroups::Group> groups, std::int64_t baseVersion) {
  co_await *executor_;
  if (!servesAccount() || !signIn_) co_return AccountFailure{AccountFailure::Kind::SignIn};
  // Groups and baseVersion are kept together, so a repeat after a refused token sends the same
  // groups against the same base version.
  auto saving = withRememberedSignIn<AccountService::GroupsSave>(
      [groups = std::move(groups), baseVersion](const AccountService& accounts, std::string access,
                                                std::string service)
          -> base::Task<AccountOutcome<AccountService::GroupsSave>> {
        auto asking = accounts.saveGroups(std::move(access), std::move(service), groups, baseVersion);
        co_return co_await asking;
      },
      true);
  co_return co_await saving;
}

base::Task<AccountService::FeedbackOutcome> NetSupervisor::sendFeedback(wire::WireFeedback feedback) {
  co_await *executor_;
  // This method's result type has no AccountFailure side, so a missing sign-in is told as ok =
  // false with the code "signIn".
  if (!servesAccount() || !signIn_) co_return AccountService::FeedbackOutcome{.ok = false, .code = "signIn"};
  auto sending = withRememberedSignIn<AccountService::FeedbackOutcome>(
      [feedback = std::move(feedback)](const AccountService& accounts, std::string access,
                                       std::string service)
          -> base::Task<AccountOutcome<AccountService::FeedbackOutcome>> {
        auto asking = accounts.feedback(std::move(access), std::move(service), feedback);
        co_return co_await asking;
      },
      true);
  // The result holds either an account failure or the service's outcome; of() turns both into the
  // one plain type that callers get.
  AccountOutcome<AccountService::FeedbackOutcome> result = co_await sending;
  co_return AccountService::FeedbackOutcome::of(result);
}

base::Task<std::optional<std::string>> NetSupervisor::signedInEmail() {
  co_await *executor_;
  // Only the sign-in is checked, not servesAccount(), so an address can be returned while the
  // calls above would refuse.
  if (!signIn_) co_return std::nullopt;
  co_return signIn_->email;
}

}  // namespace varnel::kit
