// The hosted account on the supervisor (members of NetSupervisor): signing this PC in to the
// account's device network or to this PC only, the remembered sign-in and its access tokens,
// calls through it with one retry, the sign-out, and the rejoin of a PC whose saved
// membership no longer gets it in.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "http/client/http_client.h"
#include "node/kit/net/net_supervisor.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

namespace {

using FailureKind = AccountFailure::Kind;

// Returned by login when the trimmed invite does not start with "varnel1.", before busy_ is taken
// or anything is changed.
const std::string kLoginNotInvite = "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)";
// Goes to the log alone: adopt then answers with no sign-in, and the login carries on without one
// to remember.
const std::string kOtherAccountCode = "1회용 로그인 코드가 로그인한 계정과 달라 기억하지 않아요";
const std::string kOtherAccountToken = "화면이 맡긴 로그인이 로그인한 계정의 것이 아니라서 지웠어요";
const std::string kLinkPage = "열 수 없는 홈페이지 주소예요";
const std::string kLinkNoSignIn = "기억한 로그인이 없어요";

// Applied to the address this node holds. The token's own address is compared as it comes, so a
// match relies on it being in lower case.
std::string lowered(std::string_view text) { return base::text::lowercased(text); }

AccountFailure failureOf(FailureKind kind) { return AccountFailure{kind, std::nullopt}; }

// These two kinds cost the node its remembered sign-in. Any other kind, such as Network, leaves it
// in place so that a later call can use it again.
bool endsSignIn(const AccountFailure& failure) {
  return failure.kind == FailureKind::SignIn || failure.kind == FailureKind::Suspended;
}

// A sign-in handed over with this refresh token and no code: well formed with it alone.
bool refreshUsable(const wire::WireAccountSession& session) {
  // The code is taken off a copy so that isWellFormed judges the refresh token by itself. A
  // session with a good code and a bad refresh token gives false here, and adopt then goes by the
  // code.
  wire::WireAccountSession alone = session;
  alone.code.reset();
  return alone.isWellFormed();
}

}  // namespace

// ---- files ----

// Runs a change of an account file off the actor; a failed one is one ERROR line and the
// command's failure.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::changeAccountFile(
    std::function<std::optional<std::string>()> change, std::string failed) {
  // The change runs on a pool thread, so it must carry copies of what it needs and not touch the
  // supervisor's fields. It answers with the cause of a failure, or nothing when it worked.
  auto changing = base::offThread(services_.pool, std::move(change));
  std::optional<std::string> cause = co_await changing;
  if (!cause) co_return std::nullopt;
  Failure failure{failed + ": " + *cause};
  services_.log.error(failure.message);
  co_return failure;
}

// Stores and removals of the sign-in file each take a turn, and the turn is held as a local until
// the file change has ended. Without it a slow store could finish after a later removal and bring
// the refresh token back. The account.json changes do not pass through here.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::changeSignInFile(
    std::function<std::optional<std::string>()> change, std::string failed) {
  auto claiming = signInTurns_.take(services_.clock);
  const WriteTurns::Turn turn = co_await claiming;
  // The caller sees no failure here, although the file was left as it was.
  if (!turn) co_return std::nullopt;  // the supervisor stops
  auto changing = changeAccountFile(std::move(change), std::move(failed));
  co_return co_await changing;
}

// Memory changes first and the file after it, so code on the actor sees the new account while the
// write is still running. If the write fails, the account stays in memory for this run and the
// failure goes to the caller.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::storeAccount(AccountRecord record) {
  co_await *executor_;
  account_ = record;
  auto writing = changeAccountFile(
      [file = services_.dataDirectory / AccountFiles::kAccount, bytes = record.encode()] {
        return AccountFiles::write(file, bytes);
      },
      "Varnel Code 계정 정보(account.json)를 저장하지 못했어요");
  co_return co_await writing;
}

// The account is gone from memory before the first wait on the disk, so nothing else on the actor
// can act on it while the file is being removed.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::forgetAccount() {
  co_await *executor_;
  account_.reset();
  // A file left behind brings the account back at the next start: the sign-out did not take.
  auto removing = changeAccountFile(
      [file = services_.dataDirectory / AccountFiles::kAccount] { return AccountFiles::remove(file); },
      "Varnel Code 계정 정보(account.json)를 지우지 못했어요");
  co_return co_await removing;
}

// Makes this the remembered sign-in in memory, then on disk. An access token belongs to the
// sign-in it was issued for, so it is dropped when any compared field differs, a rotated refresh
// token included. That is why refreshOnce sets access_ after this call and not before.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::storeSignIn(RememberedSignIn signIn) {
  co_await *executor_;
  if (!signIn_ || *signIn_ != signIn) access_.reset();
  signIn_ = signIn;
  // A rotated refresh token that is only in memory is lost at the next start.
  auto writing = changeSignInFile(
      [file = services_.dataDirectory / AccountFiles::kSignIn, bytes = SignInFile::encode(signIn)] {
        return AccountFiles::write(file, bytes);
      },
      "기억한 로그인(account-session.json)을 저장하지 못했어요");
  co_return co_await writing;
}

// All three fields are cleared before the file is touched. A refresh still under way then finds
// that signIn_ no longer equals the one it started with, and throws its new tokens away instead of
// storing them.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::forgetSignIn() {
  co_await *executor_;
  signIn_.reset();
  access_.reset();
  unchecked_.reset();
  // A refresh token left on disk signs the node in again at its next start.
  auto removing = changeSignInFile(
      [file = services_.dataDirectory / AccountFiles::kSignIn] { return AccountFiles::remove(file); },
      "기억한 로그인(account-session.json)을 지우지 못했어요");
  co_return co_await removing;
}

// Reads both files on the calling thread, unlike the writes, which go to the pool. A file that is
// missing or cannot be read leaves its field as it was, with no log line.
void NetSupervisor::loadAccount() {
  auto stored = platform::readStateFile(services_.dataDirectory / AccountFiles::kAccount);
  if (stored.isOk() && stored.value()) account_ = AccountRecord::decode(*stored.value());
  auto remembered = platform::readStateFile(services_.dataDirectory / AccountFiles::kSignIn);
  if (remembered.isOk() && remembered.value()) signIn_ = SignInFile::decode(*remembered.value());
}

// ---- the pending account of a login, committed when its join is ready ----

void NetSupervisor::commitPendingAccount() {
  // A join can become ready with no login behind it, for instance one that networkUser starts from
  // the saved membership. Nothing is pending then and the stored account stays.
  if (!pendingAccount_) return;
  // Both pending values are taken out here, so a second ready line finds nothing and cannot commit
  // the same login again.
  AccountRecord record = *std::exchange(pendingAccount_, std::nullopt);
  std::optional<RememberedSignIn> keep = std::exchange(pendingSignIn_, std::nullopt);
  // Set before the task is spawned and not inside it: joinForAccount waits for this flag to be
  // false, and would otherwise pass before the files had been written.
  committing_ = true;
  commitFailure_.reset();
  base::spawn(*executor_, "account commit", [this, record, keep]() -> base::Task<void> {
    auto storing = storeAccount(record);
    std::optional<Failure> failure = co_await storing;
    std::optional<Failure> signInFailure;
    // A sign-in is kept with this account if the addresses are equal. With nothing to keep, a
    // sign-in already remembered for the same address stays, and one for another address is
    // forgotten, so the two files do not describe different accounts.
    if (keep && keep->email == record.email) {
      auto keeping = storeSignIn(*keep);
      signInFailure = co_await keeping;
    } else if (!signIn_ || signIn_->email != record.email) {
      auto forgetting = forgetSignIn();
      signInFailure = co_await forgetting;
    }
    // Both files have been attempted by now; when both fail, the account's failure is the one
    // reported. It is set before committing_ is cleared and changed() is called, so the waiting
    // login finds it in place.
    commitFailure_ = failure ? failure : signInFailure;
    committing_ = false;
    changed();
    publish();
  });
}

void NetSupervisor::dropPendingAccount() {
  pendingAccount_.reset();
  pendingSignIn_.reset();
}

// Joins with the invite while the account and its sign-in wait as pending values. They are placed
// before the join begins because commitPendingAccount picks them up when the join is ready, so a
// join that fails for good leaves the stored account untouched.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::joinForAccount(std::string invite,
                                                                                 AccountRecord record,
                                                                                 std::optional<RememberedSignIn> keep) {
  pendingAccount_ = std::move(record);
  pendingSignIn_ = std::move(keep);
  auto joining = joinHeld(std::move(invite));
  std::optional<Failure> failure = co_await joining;
  if (failure) {
    // A join that still tries keeps them for its ready line.
    if (!join_) dropPendingAccount();
    co_return failure;
  }
  // joinHeld succeeding means the network is up, not that the files are written, so the commit is
  // waited for separately, for at most kJoinWait.
  auto committed = waitFor([this] { return !committing_; }, services_.clock.steadyNow() + kJoinWait);
  co_await committed;
  // The failure is taken out as it is returned, so a later login cannot report it a second time.
  co_return std::exchange(commitFailure_, std::nullopt);
}

// ---- adopting a client's sign-in ----

base::Task<std::optional<RememberedSignIn>> NetSupervisor::adopt(wire::WireAccountSession session, std::string email) {
  // Turns what a client handed over into a sign-in that can be remembered. An empty answer is
  // logged but is no failure of the login: the account is still joined, just without this sign-in.
  co_await *executor_;
  if (!session.isWellFormed()) {
    services_.log.error(std::string(wire::WireAccountSession::kMalformedLog));
    co_return std::nullopt;
  }
  // A usable refresh token is preferred even when a code came too. If this is false the code must
  // be set: without one the copy would equal the session, which has just passed the same check.
  // That is what allows *session.code below.
  if (refreshUsable(session)) {
    RememberedSignIn record{.service = session.service,
                            .supabase = session.supabase,
                            .key = session.key,
                            .refresh = *session.refresh,
                            .email = email};
    // The client says whose token this is; the first refresh tells.
    unchecked_ = record;
    co_return record;
  }
  // With a code the service is asked right away, and its answer brings both the refresh token and
  // the address it belongs to.
  auto verifying = services_.account.service->verify(*session.code, session.supabase, session.key);
  auto verified = co_await verifying;
  co_await *executor_;
  if (verified.isError()) {
    services_.log.error("로그인을 기억하지 못했어요: " + verified.error().message());
    co_return std::nullopt;
  }
  const AccountService::Tokens& tokens = verified.value();
  // A reply without an address passes, and the address given by the client is kept. Lowering makes
  // capitals typed in the address irrelevant to the comparison.
  if (tokens.email && *tokens.email != lowered(email)) {
    services_.log.error(kOtherAccountCode);
    co_return std::nullopt;
  }
  co_return RememberedSignIn{.service = session.service,
                             .supabase = session.supabase,
                             .key = session.key,
                             .refresh = tokens.refresh,
                             .email = email};
}

// ---- access tokens ----

base::Task<NetSupervisor::AccountOutcome<std::string>> NetSupervisor::accessToken() {
  // Gives the cached access token while it is still valid and otherwise renews it. The order
  // matters: without a sign-in the answer is a SignIn failure, even if the supervisor is also
  // stopping.
  co_await *executor_;
  if (!signIn_) co_return failureOf(FailureKind::SignIn);
  if (access_ && access_->until > services_.clock.steadyNow()) co_return access_->token;
  // Once stopped no new refresh is begun, but one already in flight may still be joined, so its
  // caller gets the real outcome.
  if (stopped_ && !refresh_.inFlight()) co_return failureOf(FailureKind::Network);
  // Callers that arrive together share one refresh. The refresh token rotates with use, so two
  // refreshes side by side would both spend the same old token. The sign-in is copied now so
  // refreshOnce can tell later whether it was replaced.
  auto joining = refresh_.join([this, old = *signIn_] { return refreshOnce(old); }, failureOf(FailureKind::Network));
  AccountOutcome<std::string> result = co_await joining;
  changed();
  co_return result;
}

// Spends the refresh token of old, stores the token that replaces it and caches the new access
// token. signIn_ can change during each wait, so it is compared with old before anything is stored
// or forgotten.
base::Task<NetSupervisor::AccountOutcome<std::string>> NetSupervisor::refreshOnce(RememberedSignIn old) {
  auto refreshing = services_.account.service->refresh(old);
  auto outcome = co_await refreshing;
  co_await *executor_;
  if (outcome.isError()) {
    const AccountFailure failure = outcome.error();
    // The refusal concerns old. If a new login has put another sign-in in its place meanwhile,
    // that one is kept and just this call fails.
    if (endsSignIn(failure) && signIn_ == old) {
      services_.log.info(std::string(kSignInEnded) + failure.message());
      auto forgetting = forgetSignIn();
      co_await forgetting;
      publish();
    }
    co_return failure;
  }
  const AccountService::Tokens tokens = outcome.value();
  // The sign-in was replaced or forgotten during the request. Storing these tokens would overwrite
  // the newer one or bring back one the user signed out of.
  if (signIn_ != old) co_return failureOf(FailureKind::SignIn);
  // First refresh of a sign-in that adopt took on the client's word. The mark is cleared before
  // the comparison, so the check is made once per handed-over token. A token of another account is
  // forgotten, and the caller is told there is no sign-in.
  if (unchecked_ == old) {
    unchecked_.reset();
    if (tokens.email && *tokens.email != lowered(old.email)) {
      services_.log.error(kOtherAccountToken);
      auto forgetting = forgetSignIn();
      co_await forgetting;
      publish();
      co_return failureOf(FailureKind::SignIn);
    }
  }
  // The refresh token is the one field that changes; service, key and address carry over from old.
  RememberedSignIn renewed = old;
  renewed.refresh = tokens.refresh;
  auto storing = storeSignIn(renewed);
  std::optional<Failure> unsaved = co_await storing;
  // Not cached: the next caller renews again and tries the file again.
  if (unsaved) co_return AccountFailure::unexpected(unsaved->message);
  // The token is treated as expired a minute early so that it does not run out during a call, with
  // a floor of 30 seconds so that a short one is not renewed on each call. A lifetime of 3600 is
  // cached for 3540 seconds; one of 70 would leave 10 and is cached for 30.
  const auto lifetime = std::chrono::duration_cast<base::Clock::Duration>(
      std::chrono::duration<double>(std::max(tokens.lifetime - 60.0, 30.0)));
  // Set after storeSignIn, which clears access_ when the refresh token has changed. The steady
  // clock keeps the expiry right when the wall clock is moved.
  access_ = Access{.token = tokens.access, .until = services_.clock.steadyNow() + lifetime};
  co_return tokens.access;
}

// ---- calls through the remembered sign-in ----

base::Task<void> NetSupervisor::endRefusedSignIn(const RememberedSignIn& used, const AccountFailure& failure,
                                                 bool log) {
  // A refusal counts against the sign-in the call was made with. If it was renewed or replaced
  // since, the current one has not been refused and stays.
  if (!signIn_ || *signIn_ != used) co_return;
  if (log) services_.log.info(std::string(kSignInForgotten) + failure.message());
  auto forgetting = forgetSignIn();
  co_await forgetting;
  publish();
}

// Runs body with an access token and the service of the remembered sign-in, at most twice. If the
// service refuses a cached token with SignIn, the token is dropped, accessToken fetches a new one
// and body runs again; a second SignIn ends the remembered sign-in. Body must therefore be
// repeatable and must not move out of its captures.
template <class T>
base::Task<NetSupervisor::AccountOutcome<T>> NetSupervisor::withRememberedSignIn(
    std::function<base::Task<AccountOutcome<T>>(const AccountService&, std::string, std::string)> body,
    bool logForget) {
  co_await *executor_;
  if (!signIn_) co_return failureOf(FailureKind::SignIn);
  bool retry = true;
  while (true) {
    auto asking = accessToken();
    AccountOutcome<std::string> token = co_await asking;
    // A failed renewal is returned without a retry. refreshOnce has already forgotten the sign-in
    // if the service refused it.
    if (token.isError()) co_return token.error();
    if (!signIn_) co_return failureOf(FailureKind::SignIn);
    // Read after accessToken, because a renewal there rotates the refresh token. A copy from
    // before it would not equal signIn_ any more, and endRefusedSignIn would then do nothing.
    const RememberedSignIn used = *signIn_;
    auto calling = body(*services_.account.service, token.value(), used.service);
    AccountOutcome<T> answer = co_await calling;
    co_await *executor_;
    if (answer.isOk()) co_return answer;
    const AccountFailure failure = answer.error();
    // Suspended is not retried, since a new token would not change it; it goes straight to the
    // check below.
    if (failure.kind == FailureKind::SignIn && retry) {
      retry = false;
      // Without this accessToken would hand out the same refused token until its cached lifetime
      // ended.
      access_.reset();
      if (!signIn_) co_return failureOf(FailureKind::SignIn);
      continue;
    }
    if (endsSignIn(failure)) {
      auto ending = endRefusedSignIn(used, failure, logForget);
      co_await ending;
    }
    co_return failure;
  }
}

// The owner's share calls (net_shares.cpp) go through the same rule.
template base::Task<NetSupervisor::AccountOutcome<base::Result<ShareLookup, ShareLookupFailure>>>
NetSupervisor::withRememberedSignIn(
    std::function<base::Task<AccountOutcome<base::Result<ShareLookup, ShareLookupFailure>>>(const AccountService&,
                                                                                           std::string, std::string)>,
    bool);
// The template's body is in this .cpp, so a type used from another source file needs an explicit
// instantiation here, or that file fails to link. Types used just in this file need none.
template base::Task<NetSupervisor::AccountOutcome<ShareSyncReply>> NetSupervisor::withRememberedSignIn(
    std::function<base::Task<AccountOutcome<ShareSyncReply>>(const AccountService&, std::string, std::string)>, bool);
template base::Task<NetSupervisor::AccountOutcome<OwnerShares>> NetSupervisor::withRememberedSignIn(
    std::function<base::Task<AccountOutcome<OwnerShares>>(const AccountService&, std::string, std::string)>, bool);
// The app calls of net_app_calls.cpp go through the same path.
template base::Task<NetSupervisor::AccountOutcome<AccountService::PushReply>>
NetSupervisor::withRememberedSignIn<AccountService::PushReply>(
    std::function<base::Task<AccountOutcome<AccountService::PushReply>>(const AccountService&, std::string,
                                                                       std::string)>,
    bool);
template base::Task<NetSupervisor::AccountOutcome<wire::WireSessionGroups>>
NetSupervisor::withRememberedSignIn<wire::WireSessionGroups>(
    std::function<base::Task<AccountOutcome<wire::WireSessionGroups>>(const AccountService&, std::string,
                                                                     std::string)>,
    bool);
template base::Task<NetSupervisor::AccountOutcome<AccountService::GroupsSave>>
NetSupervisor::withRememberedSignIn<AccountService::GroupsSave>(
    std::function<base::Task<AccountOutcome<AccountService::GroupsSave>>(const AccountService&, std::string,
                                                                        std::string)>,
    bool);
template base::Task<NetSupervisor::AccountOutcome<AccountService::FeedbackOutcome>>
NetSupervisor::withRememberedSignIn<AccountService::FeedbackOutcome>(
    std::function<base::Task<AccountOutcome<AccountService::FeedbackOutcome>>(const AccountService&,
                                                                             std::string, std::string)>,
    bool);

base::Task<NetSupervisor::AccountOutcome<AccountService::Connection>> NetSupervisor::connectRemembered() {
  co_await *executor_;
  // A PC with a relay key registers it with the connect, so the service can issue the
  // browser certificate: the key's public half is learnt first, also when the start's own
  // look at it has not ended yet (or not begun: a rejoin can come before it).
  std::error_code error;
  // The overload with an error code makes a failed look at the disk read as "no key" instead of
  // throwing. If webKey_ is still empty after loading, the connect goes out without a web request.
  if (!webKey_ && std::filesystem::exists(services_.dataDirectory / "relay.key", error)) {
    auto loading = loadWebKey();
    co_await loading;
  }
  auto connecting = withRememberedSignIn<AccountService::Connection>(
      [this](const AccountService& accounts, std::string access,
             std::string service) -> base::Task<AccountOutcome<AccountService::Connection>> {
        // The body reads supervisor state, so it moves to the executor first. Device and key are
        // read in here and not captured, so a retry uses their values at that moment.
        co_await *executor_;
        // Without a device source the hostname stands in as the name and the id is empty.
        const AccountSeam::Device device = services_.account.device ? services_.account.device()
                                                                    : AccountSeam::Device{services_.hostname, {}};
        std::optional<AccountService::WebRequest> web;
        if (webKey_) web = AccountService::WebRequest{.key = *webKey_, .node = device.id, .os = "Linux"};
        auto asking = accounts.connect(std::move(access), std::move(service), device.name, std::move(web));
        co_return co_await asking;
      },
      true);
  co_return co_await connecting;
}

bool NetSupervisor::isPagePath(std::string_view next) {
  if (next.empty() || base::text::graphemeCount(next) > 2048) return false;
  for (const base::text::Scalar scalar : base::text::Utf8Scalars(next)) {
    // Browsers read a backslash in a web address as a slash, so "/\host" would lead to another
    // host just as "//host" does, and would pass the prefix check below.
    if (scalar.value == U'\\') return false;
    // Control characters include line breaks and tabs; format characters include zero-width and
    // direction marks, which make an address look different from what it is.
    const auto category = base::text::generalCategory(scalar.value);
    if (category == base::text::GeneralCategory::Control || category == base::text::GeneralCategory::Format)
      return false;
  }
  // "//host" takes the scheme of the current page and leaves for another host, so a single leading
  // slash is required.
  if (next.starts_with("/")) return !next.starts_with("//");
  return base::text::asciiLowercased(next.substr(0, 8)) == "https://";
}

// Asks the service for a link that opens next with the remembered sign-in. The result holds either
// a url or an error text, and a page that fails the check is reported first, before the sign-in is
// looked at.
base::Task<NetSupervisor::Link> NetSupervisor::accountLink(std::string next) {
  co_await *executor_;
  if (!isPagePath(next)) co_return Link{.error = kLinkPage};
  if (!servesAccount() || !signIn_) co_return Link{.error = kLinkNoSignIn};
  auto linking = withRememberedSignIn<std::string>(
      [next](const AccountService& accounts, std::string access,
             std::string service) -> base::Task<AccountOutcome<std::string>> {
        // next is copied and not moved, because a retry runs this body again.
        auto asking = accounts.handoff(std::move(access), std::move(service), next);
        co_return co_await asking;
      },
      false);
  AccountOutcome<std::string> link = co_await linking;
  if (link.isError()) co_return Link{.error = link.error().message()};
  co_return Link{.url = link.value()};
}

// The callback form of accountLink. The text and the callback are moved into the task, so the
// caller's own need not outlive this call.
void NetSupervisor::accountLinkThen(std::string next, std::function<void(Link)> answer) {
  base::spawn(*executor_, "account link",
              [this, next = std::move(next), answer = std::move(answer)]() -> base::Task<void> {
                auto linking = accountLink(next);
                Link link = co_await linking;
                answer(std::move(link));
              });
}

// ---- moving this PC ----

base::Task<std::optional<std::string>> NetSupervisor::networkUser() {
  // Answers which user this PC has in its current network. A member with neither a window nor a
  // running join is started from its saved state first, since the answer comes from the running
  // network; the pending retry is cancelled so it does not start a second join beside this one.
  if (!window() && !join_ && isMember()) {
    joinRetry_.cancel();
    if (!join_ && isMember()) {
      auto joining = launchJoin(std::nullopt);
      co_await joining;
      publish();
    }
  }
  if (!window() && join_) {
    // Also ends when the join is gone, so a join that fails early does not cost the full 15
    // seconds.
    auto waiting = waitFor([this] { return window().has_value() || !join_; },
                           services_.clock.steadyNow() + std::chrono::seconds(15));
    co_await waiting;
  }
  const std::optional<NetWindow> at = window();
  if (!at) co_return std::nullopt;
  auto fetching = base::offThread(services_.pool, [at = *at, secret = services_.mark.secret()] {
    return WindowStatus::fetch(at, secret);
  });
  auto status = co_await fetching;
  // No reply, no user and an empty user all read as unknown. login takes unknown as "not in the
  // account's network" and moves the PC.
  if (status.isError() || !status.value().user || status.value().user->empty()) co_return std::nullopt;
  co_return *status.value().user;
}

// Tells the control server that this device leaves. It needs the running network's window, so
// callers use it before leave(). It returns nothing: a refusal is logged and the caller leaves
// regardless.
base::Task<void> NetSupervisor::logoutFromControl(std::string saying) {
  const std::optional<NetWindow> at = window();
  if (!at) co_return;
  joinMessage_ = std::move(saying);
  publish();
  auto telling = base::offThread(services_.pool, [at = *at, secret = services_.mark.secret()] {
    return WindowQuery::logout(at, secret);
  });
  const std::optional<int> status = co_await telling;
  // An empty status, meaning the request got no reply, also differs from 200 and is logged as
  // unreachable.
  if (status != 200)
    services_.log.error("제어 서버에서 이 기기를 로그아웃하지 못했어요 (" +
                        (status ? std::to_string(*status) : std::string("닿지 못함")) + "). 그대로 나가요.");
}

// Brings this PC into the account's network from one of three states: running its own control
// server, in no network, or in some network already. The last splits again: in the right network
// just the files are updated, otherwise the PC logs out and moves. From the point where busy_ is
// set all outcomes run to the end, where it is cleared.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::login(
    std::string invite, std::string email, std::string network, std::optional<std::string> cert,
    std::optional<wire::WireAccountSession> session, std::optional<RememberedSignIn> keep, bool lost) {
  co_await *executor_;
  if (!servesAccount()) co_return Failure{std::string(kNoAccount)};
  const std::string code(base::text::trimmingWhitespaceAndNewlines(invite));
  if (!code.starts_with("varnel1.")) co_return Failure{kLoginNotInvite};
  if (!wire::WireNet::Account::isEmail(email) || !wire::WireNet::Account::isNetworkName(network))
    co_return Failure{std::string(kBadAccount)};
  // Nothing is awaited between this check and setting busy_, so two logins on the actor cannot
  // both pass.
  if (busy_) co_return Failure{std::string(kBusy)};
  if (cert)
    if (auto refused = checkCertificate(*cert)) co_return refused;
  busy_ = true;
  const AccountRecord record{.email = email, .network = network, .remote = std::nullopt};
  accountProblem_.reset();
  if (session) {
    auto adopting = adopt(*session, email);
    // A handed-over session replaces keep even when adopting it fails; keep is then empty.
    keep = co_await adopting;
  }
  std::optional<Failure> failure;
  // Used when the PC moves from one network to another: without a new certificate the old one is
  // removed, so it does not stay behind for a network it was not issued for. The coroutine reads
  // its captures from this lambda object, which must live until the task has ended.
  auto placeCertificate = [this, cert]() -> base::Task<std::optional<Failure>> {
    if (cert) {
      auto storing = storeCertificate(*cert);
      co_return co_await storing;
    }
    auto removing = removeCertificate();
    co_return co_await removing;
  };
  bool alreadyThere = false;
  if (settings_) {
    services_.log.info("직접 운영하던 제어 서버를 끄고 Varnel Code 계정의 기기 네트워크(" + network + ")로 옮겨요.");
    joinMessage_ = "직접 운영하던 기기 네트워크를 끄고 Varnel Code 계정의 기기 네트워크로 옮기는 중이에요…";
    publish();
    // rejoin returns at once while this is set, so it cannot pull the PC back into the network it
    // is leaving.
    loggingOut_ = true;
    auto leaving = leave();
    failure = co_await leaving;
    loggingOut_ = false;
    if (!failure) {
      auto placing = placeCertificate();
      failure = co_await placing;
    }
  } else if (!join_ && !isMember()) {
    if (cert) {
      auto storing = storeCertificate(*cert);
      failure = co_await storing;
    }
  } else {
    std::optional<std::string> user;
    // rejoin passes lost because the saved membership no longer gets in. Asking for the user would
    // just wait for a join that does not come, so user stays empty and the move below is taken.
    if (!lost) {
      auto asking = networkUser();
      user = co_await asking;
    }
    // Already in this account's network: the invite is not used, and the connection is kept unless
    // the certificate differs.
    if (user && wire::WireNet::Account::user(*user, network)) {
      alreadyThere = true;
      auto storing = storeAccount(record);
      failure = co_await storing;
      std::optional<Failure> signInFailure;
      if (keep) {
        auto keeping = storeSignIn(*keep);
        signInFailure = co_await keeping;
      } else if (!signIn_ || signIn_->email != email) {
        auto forgetting = forgetSignIn();
        signInFailure = co_await forgetting;
      }
      // The account file, the sign-in file and then the certificate are each attempted even if an
      // earlier one failed; the first failure is the one returned.
      if (!failure) failure = signInFailure;
      std::optional<std::string> stored;
      if (cert)
        if (auto read = platform::readStateFile(services_.dataDirectory / "relay.cert"); read.isOk() && read.value())
          stored = *read.value();
      // The join is restarted for a certificate that differs from the stored one. A missing or
      // unreadable file leaves stored empty, which also counts as different.
      if (cert && stored != cert) {
        auto storing = storeCertificate(*cert);
        std::optional<Failure> certFailure = co_await storing;
        if (!failure) failure = certFailure;
        restartJoinForWeb();
      } else {
        publish();
      }
      if (!failure)
        services_.log.info("Varnel Code 계정을 기억했어요. 이미 그 계정의 기기 네트워크(" + network + ")에 있어요.");
    } else {
      services_.log.info("다른 기기 네트워크에 있어요. 로그아웃하고 Varnel Code 계정의 기기 네트워크(" + network +
                         ")로 옮겨요.");
      loggingOut_ = true;
      auto telling = logoutFromControl(
          "지금 기기 네트워크에서 로그아웃하고 Varnel Code 계정의 기기 네트워크로 옮기는 중이에요…");
      // Sent while the old network is still up; after leave() there is no window to send it
      // through.
      co_await telling;
      auto leaving = leave();
      failure = co_await leaving;
      loggingOut_ = false;
      if (!failure) {
        auto placing = placeCertificate();
        failure = co_await placing;
      }
    }
  }
  if (!failure && !alreadyThere) {
    auto joining = joinForAccount(code, record, keep);
    failure = co_await joining;
    if (!failure) services_.log.info("Varnel Code 계정으로 로그인했어요 (기기 네트워크 " + network + ")");
  }
  busy_ = false;
  changed();
  co_return failure;
}

// Signs in for this PC alone: leaves whatever network it is in, then stores a record with no
// network and remote false. The sign-in to remember comes from the client's session, else from
// keep, else from the current one if its address is the same.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::loginLocal(
    std::string email, std::optional<wire::WireAccountSession> session, std::optional<RememberedSignIn> keep) {
  co_await *executor_;
  if (!servesAccount()) co_return Failure{std::string(kNoAccount)};
  if (!wire::WireNet::Account::isEmail(email)) co_return Failure{std::string(kBadAccount)};
  if (busy_) co_return Failure{std::string(kBusy)};
  busy_ = true;
  accountProblem_.reset();
  std::optional<RememberedSignIn> remember;
  if (session) {
    auto adopting = adopt(*session, email);
    remember = co_await adopting;
  } else if (keep) {
    remember = keep;
  } else if (signIn_ && signIn_->email == email) {
    // A copy taken before the network is left, so the steps below cannot lose it by clearing
    // signIn_.
    remember = signIn_;
  }
  std::optional<Failure> failure;
  if (settings_ || join_ || isMember()) {
    services_.log.info("이 PC에서만 쓰는 계정이라 기기 네트워크에서 나가요");
    loggingOut_ = true;
    // With its own control server there is no hosted one to tell, so the PC just leaves.
    if (!settings_) {
      auto telling = logoutFromControl("기기 네트워크에서 나와 이 PC에서만 쓰도록 바꾸는 중이에요…");
      co_await telling;
    }
    auto removing = removeCertificate();
    failure = co_await removing;
    // If the certificate cannot be removed the PC stays in its network and the account is not
    // stored, so the login has not half happened.
    if (!failure) {
      auto leaving = leave();
      failure = co_await leaving;
    }
    loggingOut_ = false;
  }
  if (!failure) {
    auto storing = storeAccount(AccountRecord{.email = email, .network = std::nullopt, .remote = false});
    failure = co_await storing;
    std::optional<Failure> signInFailure;
    if (remember) {
      auto keeping = storeSignIn(*remember);
      signInFailure = co_await keeping;
    } else {
      auto forgetting = forgetSignIn();
      signInFailure = co_await forgetting;
    }
    if (!failure) failure = signInFailure;
    publish();
    // The account was confirmed just now, so the first check waits one interval. If this login
    // came from the watch itself, localChecking_ is still set and no second loop starts.
    watchLocalAccount(false);
    if (!failure) services_.log.info("Varnel Code 계정으로 로그인했어요 (이 PC에서만)");
  }
  busy_ = false;
  changed();
  co_return failure;
}

// Starts one loop that asks the service from time to time whether this account now has a network.
// localChecking_ keeps it to one loop and is cleared when the loop ends, so a later local login
// can start it again.
void NetSupervisor::watchLocalAccount(bool checkNow) {
  if (localChecking_ || stopped_ || !account_ || !account_->thisPCOnly()) return;
  localChecking_ = true;
  localCheck_ = base::spawn(*executor_, "this-PC account check", [this, checkNow]() -> base::Task<void> {
    bool first = true;
    while (true) {
      // With checkNow the order is check, sleep, check; without it sleep, check, sleep. A
      // cancelled sleep ends the loop.
      if (!(first && checkNow))
        if (co_await base::sleepFor(kLocalCheckEvery) == base::SleepEnd::Cancelled) break;
      first = false;
      auto checking = checkLocalAccount();
      if (!co_await checking) break;
    }
    localChecking_ = false;
  });
}

// True means keep watching, false ends the loop. When there is no sign-in, or another operation is
// running, this round is skipped and the watch goes on.
base::Task<bool> NetSupervisor::checkLocalAccount() {
  co_await *executor_;
  if (stopped_ || !account_ || !account_->thisPCOnly()) co_return false;
  if (!signIn_ || busy_ || reconnecting_) co_return true;
  // If the service now gives the account a network, this logs the PC in to it. account_ is then no
  // longer for this PC alone, and the return below ends the watch.
  auto reconnecting = reconnectAccount();
  if (std::optional<Failure> failure = co_await reconnecting) services_.log.info(failure->message);
  co_return account_ && account_->thisPCOnly();
}

// Connects with the remembered sign-in and follows the service's answer into login or loginLocal.
// Those two take busy_ themselves and would refuse with kBusy if it were set here, so
// reconnecting_ keeps a second call out instead.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::reconnectAccount() {
  co_await *executor_;
  if (!servesAccount()) co_return Failure{std::string(kNoAccount)};
  if (!account_ || !signIn_) co_return Failure{std::string(kNoRemembered)};
  if (busy_ || reconnecting_) co_return Failure{std::string(kBusy)};
  reconnecting_ = true;
  auto connecting = connectRemembered();
  auto connection = co_await connecting;
  if (connection.isError()) {
    reconnecting_ = false;
    co_return Failure{connection.error().message()};
  }
  std::optional<Failure> failure;
  if (const auto* connected = std::get_if<AccountService::Connected>(&connection.value())) {
    // Copied after the connect, which may have rotated the refresh token. The address is replaced
    // by the one in the answer, because commitPendingAccount keeps a sign-in only if its address
    // equals the account's.
    std::optional<RememberedSignIn> keep = signIn_;
    if (keep) keep->email = connected->email;
    auto logging = login(connected->invite, connected->email, connected->network, connected->web, std::nullopt,
                         keep, false);
    failure = co_await logging;
    if (!failure) services_.log.info("기억한 로그인으로 서비스에 다시 이었어요");
  } else {
    const auto& local = std::get<AccountService::LocalAccount>(connection.value());
    std::optional<RememberedSignIn> keep = signIn_;
    if (keep) keep->email = local.email;
    auto logging = loginLocal(local.email, std::nullopt, keep);
    failure = co_await logging;
  }
  reconnecting_ = false;
  co_return failure;
}

// Leaves the network and ends the session at the service. Each step is attempted even if an
// earlier one failed, and the first local failure is returned. A PC with its own control server
// takes the short branch, which does not contact the account service.
base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::logout() {
  co_await *executor_;
  if (!servesAccount()) co_return Failure{std::string(kNoAccount)};
  if (busy_) co_return Failure{std::string(kBusy)};
  busy_ = true;
  std::optional<Failure> failure;
  if (settings_) {
    auto removing = removeCertificate();
    failure = co_await removing;
    auto leaving = leave();
    std::optional<Failure> left = co_await leaving;
    if (!failure) failure = left;
    if (!failure) services_.log.info("직접 운영하던 제어 서버를 끄고 기기 네트워크에서 나왔어요");
    busy_ = false;
    changed();
    co_return failure;
  }
  loggingOut_ = true;
  auto telling = logoutFromControl("Varnel Code 계정에서 로그아웃하는 중이에요…");
  co_await telling;
  auto removing = removeCertificate();
  failure = co_await removing;
  // The sign-in and an access token are secured before leave(), since endSession needs both
  // afterwards. A renewal in accessToken changes the refresh token alone, so supabase and key in
  // this copy stay right.
  const std::optional<RememberedSignIn> copy = signIn_;
  std::optional<std::string> token;
  if (copy) {
    auto asking = accessToken();
    auto answer = co_await asking;
    if (answer.isOk()) token = answer.value();
  }
  auto leaving = leave();
  std::optional<Failure> left = co_await leaving;
  if (!failure) failure = left;
  // Without a token, for instance when offline, the session is not ended at the service, but the
  // sign-out here still completes.
  if (copy && token) {
    auto ending = services_.account.service->endSession(*token, copy->supabase, copy->key);
    co_await ending;
    co_await *executor_;
  }
  if (!failure) services_.log.info("Varnel Code 계정에서 로그아웃했어요");
  busy_ = false;
  changed();
  loggingOut_ = false;
  co_return failure;
}

// ---- the rejoin ----

void NetSupervisor::startRejoin() {
  // Starts the rejoin without waiting for it. rejoin checks for itself whether it is needed, so an
  // extra call ends early.
  base::spawn(*executor_, "rejoin", [this]() -> base::Task<void> {
    auto rejoining = rejoin();
    co_await rejoining;
  });
}

// Gets a PC back in when its saved membership stops working, by asking the service for a new
// invite. It waits twice before login, and the state is checked again after each wait because a
// join or a login may have succeeded meanwhile.
base::Task<void> NetSupervisor::rejoin() {
  co_await *executor_;
  if (busy_ || stopped_ || loggingOut_ || !account_ || !signIn_ || !servesAccount()) co_return;
  if (joinReady()) co_return;
  auto read = platform::readStateFile(netDirectory() / "control.json");
  if (read.isError() || !read.value()) co_return;
  std::optional<NetSettings> membership = NetSettings::decode(*read.value());
  if (!membership) co_return;
  // Tells a lost connection from a lost membership. If the control server does not answer, a new
  // invite would not help, so the saved state is left for when the network is back.
  auto probing = services_.account.service->controlAnswers(membership->controlURL);
  const bool answers = co_await probing;
  co_await *executor_;
  if (!answers) {
    services_.log.info("제어 서버에 닿지 않아 다시 합류하지 않아요 (인터넷 연결을 기다려요)");
    co_return;
  }
  if (joinReady() || !account_) co_return;
  services_.log.info("저장된 상태로 기기 네트워크에 붙지 못해 기억한 로그인으로 다시 합류해요");
  auto connecting = connectRemembered();
  auto connection = co_await connecting;
  if (connection.isError()) {
    services_.log.error("다시 합류하지 못했어요: " + connection.error().message());
    // Kept for the published record until the next login clears it.
    accountProblem_ = connection.error().message();
    publish();
    co_return;
  }
  // A user's own login may have begun during the connect; it takes precedence and this answer is
  // dropped.
  if (busy_ || joinReady()) co_return;
  std::optional<RememberedSignIn> keep = signIn_;
  if (const auto* connected = std::get_if<AccountService::Connected>(&connection.value())) {
    if (keep) keep->email = connected->email;
    // The final true tells login that the old network cannot be reached, so it moves without
    // asking that network for its user.
    auto logging = login(connected->invite, connected->email, connected->network, connected->web, std::nullopt,
                         keep, true);
    if (std::optional<Failure> failure = co_await logging)
      services_.log.error("기억한 로그인으로 다시 합류하지 못했어요: " + failure->message);
    else
      services_.log.info("기억한 로그인으로 기기 네트워크에 다시 들어갔어요");
  } else {
    const auto& local = std::get<AccountService::LocalAccount>(connection.value());
    if (keep) keep->email = local.email;
    auto logging = loginLocal(local.email, std::nullopt, keep);
    if (std::optional<Failure> failure = co_await logging)
      services_.log.error("이 PC에서만 쓰는 계정으로 바꾸지 못했어요: " + failure->message);
  }
}

// ---- shares received from other accounts ----

base::Task<NetSupervisor::AccountOutcome<std::vector<ReceivedRow>>> NetSupervisor::receivedShares() {
  co_await *executor_;
  // Answered as a missing sign-in, without any call to the service.
  if (!servesAccount()) co_return failureOf(FailureKind::SignIn);
  auto asking = withRememberedSignIn<std::vector<ReceivedRow>>(
      [](const AccountService& accounts, std::string access,
         std::string service) -> base::Task<AccountOutcome<std::vector<ReceivedRow>>> {
        auto listing = accounts.receivedShares(std::move(access), std::move(service));
        co_return co_await listing;
      },
      true);
  co_return co_await asking;
}

// key is captured by value and passed as a copy, so the retry after a refused token sends the same
// key.
base::Task<NetSupervisor::AccountOutcome<std::vector<SharePass>>> NetSupervisor::sharePasses(std::string key) {
  co_await *executor_;
  if (!servesAccount()) co_return failureOf(FailureKind::SignIn);
  auto asking = withRememberedSignIn<std::vector<SharePass>>(
      [key](const AccountService& accounts, std::string access,
            std::string service) -> base::Task<AccountOutcome<std::vector<SharePass>>> {
        auto fetching = accounts.sharePasses(std::move(access), std::move(service), key);
        co_return co_await fetching;
      },
      true);
  co_return co_await asking;
}

// There is no value to return, so monostate marks success. If the token is refused, the request is
// sent a second time with a new one.
base::Task<NetSupervisor::AccountOutcome<std::monostate>> NetSupervisor::leaveReceived(std::string id) {
  co_await *executor_;
  if (!servesAccount()) co_return failureOf(FailureKind::SignIn);
  auto asking = withRememberedSignIn<std::monostate>(
      [id](const AccountService& accounts, std::string access,
           std::string service) -> base::Task<AccountOutcome<std::monostate>> {
        auto leaving = accounts.leaveReceived(std::move(access), std::move(service), id);
        co_return co_await leaving;
      },
      true);
  co_return co_await asking;
}

}  // namespace varnel::kit
