// The commands that change this PC's place in the device network: join and leave, the
// control server, invites and browser access through the relay (members of NetSupervisor).
#include <system_error>

#include "base/async/blocking_pool.h"
#include "base/json/wire_json.h"
#include "base/text/whitespace.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/vocabulary/wire_coding.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

namespace {

using NetPhase = wire::WireNet::Phase;
using NetScope = wire::WireNet::Scope;
using NetCommandCase = wire::NetCommand;

constexpr std::size_t kRunOutputCap = 64 * 1024;

const std::string kNotInvite = "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)";
const std::string kAlreadyMember = "이미 기기 네트워크에 들어가 있어요.";
const std::string kAccountControl =
    "Varnel Code 계정으로 로그인한 기기는 제어 PC로 켤 수 없어요. 직접 운영하려면 먼저 로그아웃해 주세요.";
const std::string kJoinedNoInternet = "이미 기기 네트워크에 들어가 있어서 밖에서도 찾아오는 제어 PC로 켤 수 없어요.";
const std::string kServeEnded = "제어 서버가 끝났어요";
const std::string kNotControl = "이 기기는 제어 PC가 아니에요";
const std::string kStopped = "제어 서버를 껐어요. 기기 네트워크에는 그대로 들어가 있어요.";
const std::string kLeft = "기기 네트워크에서 나왔어요";
const std::string kWebOn = "홈페이지에서 쓰기를 켰어요";
const std::string kWebOff = "홈페이지에서 쓰기를 껐어요";
const std::string kLinkOnScreens = "홈페이지 주소는 화면 연결에서만 받아요";
const std::string kInviteNotControl = "이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요.";
const std::string kServeNotReady = "제어 서버가 아직 준비되지 않았어요. 잠시 뒤에 다시 해 주세요.";
const std::string kCertUnreadable = "홈페이지에서 쓰기 인증서를 읽지 못했어요";
const std::string kCertNotNode = "이 PC용 인증서가 아니에요";
const std::string kCertOtherKey = "인증서의 키가 이 PC 키와 달라요. 다시 로그인해 주세요.";
const std::string kWebAfterJoin = "기기 네트워크에 들어가면 연결돼요";

std::string scopeText(NetScope scope) { return scope == NetScope::Internet ? "밖에서도 찾아오는" : "같은 네트워크의"; }

std::string systemErrorText(const std::error_code& error) { return base::Error::fromErrno("", error.value()).text(); }

// Removes a file; one that is not there counts as removed.
std::optional<std::string> removeFile(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) return systemErrorText(error);
  return std::nullopt;
}

}  // namespace

bool NetSupervisor::isHostedAccountCommand(const wire::NetCommand& command) {
  return std::holds_alternative<NetCommandCase::Login>(command.value) ||
         std::holds_alternative<NetCommandCase::LoginLocal>(command.value) ||
         std::holds_alternative<NetCommandCase::Logout>(command.value) ||
         std::holds_alternative<NetCommandCase::AccountConnect>(command.value) ||
         std::holds_alternative<NetCommandCase::AccountLink>(command.value);
}

base::Task<NetSupervisor::Outcome> NetSupervisor::perform(wire::NetCommand command) {
  co_await *executor_;
  std::optional<Failure> failure;
  if (const auto* join = std::get_if<NetCommandCase::Join>(&command.value)) {
    auto joining = this->join(join->invite);
    failure = co_await joining;
  } else if (const auto* start = std::get_if<NetCommandCase::StartControl>(&command.value)) {
    auto starting = startControl(start->url, start->scope, start->stun);
    failure = co_await starting;
  } else if (const auto* web = std::get_if<NetCommandCase::EnableWeb>(&command.value)) {
    failure = checkCertificate(web->cert);
    if (!failure) {
      auto storing = storeCertificate(web->cert);
      failure = co_await storing;
    }
    if (!failure) {
      restartJoinForWeb();
      services_.log.info(kWebOn);
    }
  } else if (std::holds_alternative<NetCommandCase::DisableWeb>(command.value)) {
    auto removing = removeCertificate();
    failure = co_await removing;
    if (!failure) {
      restartJoinForWeb();
      services_.log.info(kWebOff);
    }
  } else if (std::holds_alternative<NetCommandCase::Leave>(command.value)) {
    auto leaving = leave();
    failure = co_await leaving;
  } else if (std::holds_alternative<NetCommandCase::StopControl>(command.value)) {
    auto stopping = stopControl();
    failure = co_await stopping;
  } else if (std::holds_alternative<NetCommandCase::Invite>(command.value)) {
    auto creating = createInvite();
    auto invite = co_await creating;
    if (invite.isError()) co_return invite.error();
    co_return Reply{.invite = invite.releaseValue()};
  } else if (std::holds_alternative<NetCommandCase::AccountLink>(command.value)) {
    // A page of the hosted service is asked for by a screen, never through these routes.
    failure = Failure{kLinkOnScreens};
  } else if (!servesAccount() && isHostedAccountCommand(command)) {
    failure = Failure{std::string(kNoAccount)};
  } else if (const auto* login = std::get_if<NetCommandCase::Login>(&command.value)) {
    auto logging = this->login(login->invite, login->email, login->network, login->cert, login->session,
                               std::nullopt, false);
    failure = co_await logging;
  } else if (const auto* local = std::get_if<NetCommandCase::LoginLocal>(&command.value)) {
    auto logging = loginLocal(local->email, local->session, std::nullopt);
    failure = co_await logging;
  } else if (std::holds_alternative<NetCommandCase::Logout>(command.value)) {
    auto logging = logout();
    failure = co_await logging;
  } else if (std::holds_alternative<NetCommandCase::AccountConnect>(command.value)) {
    auto reconnecting = reconnectAccount();
    failure = co_await reconnecting;
  }
  if (failure) co_return *failure;
  co_return Reply{};
}

void NetSupervisor::performThen(wire::NetCommand command, std::function<void(Outcome)> answer) {
  // A root of the supervisor's own executor, which the supervisor ends first.
  base::spawn(*executor_, "net command",
              [this, command = std::move(command), answer = std::move(answer)]() -> base::Task<void> {
                auto performing = perform(command);
                Outcome outcome = co_await performing;
                answer(std::move(outcome));
              });
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::join(std::string invite) {
  co_await *executor_;
  std::string code(base::text::trimmingWhitespaceAndNewlines(invite));
  if (!code.starts_with("varnel1.")) co_return Failure{kNotInvite};
  if (busy_) co_return Failure{std::string(kBusy)};
  if (join_ || launchingJoin_ || isMember()) co_return Failure{kAlreadyMember};
  auto joining = joinWithInvite(std::move(code));
  co_return co_await joining;
}

void NetSupervisor::forgetPolling() {
  stopPolling();
  machines_.clear();
  wakeCheckedAt_.clear();
  onlineBefore_.clear();
  if (services_.wakeBook)
    if (auto forgotten = services_.wakeBook->forget(); forgotten.isError())
      services_.log.error("다른 기기를 깨우는 정보(peers-wake.json)를 지우지 못했어요: " + forgotten.error().text());
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::leave() {
  co_await *executor_;
  joinRetry_.cancel();
  // A launch under way hands its child over first, so that it is taken out below.
  auto launches = waitFor([this] { return !launchingJoin_ && !launchingServe_; },
                          services_.clock.steadyNow() + 2 * kStopGrace + NetChild::kKillWait);
  co_await launches;
  std::vector<std::shared_ptr<NetChild>> children;
  if (std::shared_ptr<NetChild> child = takeJoin()) children.push_back(std::move(child));
  std::optional<std::string> settingsLeft;
  if (settings_) {
    serveRetry_.cancel();
    if (serve_) {
      children.push_back(serve_->child);
      serve_.reset();
      changed();
    }
    settings_.reset();
    served_.reset();
    previousURL_.reset();
    settingsLeft = removeFile(services_.dataDirectory / "net.json");
  }
  for (const auto& child : children) {
    auto stopping = child->stop(kStopGrace);
    co_await stopping;
  }
  auto removing = base::offThread(services_.pool, [folder = netDirectory()]() -> std::optional<std::string> {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) return systemErrorText(error);
    return std::nullopt;
  });
  std::optional<std::string> folderLeft = co_await removing;
  phase_ = NetPhase::Off;
  joinMessage_.reset();
  serveMessage_.reset();
  name_.reset();
  selfID_.reset();
  machines_.clear();
  failedJoins_ = 0;
  webRestartPending_ = false;
  forgetPolling();
  // Leaving the network leaves its account: a login that moves this PC keeps what it brings.
  dropPendingAccount();
  accountProblem_.reset();
  std::optional<Failure> accountLeft;
  if (account_) {
    auto forgetting = forgetAccount();
    accountLeft = co_await forgetting;
  }
  if (signIn_) {
    auto forgetting = forgetSignIn();
    std::optional<Failure> signInLeft = co_await forgetting;
    if (!accountLeft) accountLeft = signInLeft;
  }
  // What stays on disk brings this PC back into the network (or back as control PC) at its
  // next start: the leave did not take.
  std::optional<Failure> failure;
  if (folderLeft)
    failure = Failure{"기기 네트워크 폴더(" + netDirectory().string() + ")를 지우지 못했어요: " + *folderLeft};
  else if (settingsLeft)
    failure = Failure{"제어 PC 설정(net.json)을 지우지 못했어요: " + *settingsLeft};
  if (failure) joinMessage_ = failure->message;
  publish();
  if (failure) {
    services_.log.error(failure->message);
    co_return failure;
  }
  if (accountLeft) {  // logged where it failed
    joinMessage_ = accountLeft->message;
    publish();
    co_return accountLeft;
  }
  services_.log.info(kLeft);
  co_return std::nullopt;
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::startControl(std::optional<std::string> url,
                                                                                wire::WireNet::Scope scope,
                                                                                std::optional<std::string> stun) {
  co_await *executor_;
  if (busy_) co_return Failure{std::string(kBusy)};
  if (account_) co_return Failure{kAccountControl};
  std::optional<std::string> address;
  if (url) {
    std::string trimmed(base::text::trimmingWhitespaceAndNewlines(*url));
    if (!trimmed.empty()) address = std::move(trimmed);
  }
  std::optional<std::string> stunAddress;
  if (stun) {
    std::string trimmed(base::text::trimmingWhitespaceAndNewlines(*stun));
    const std::size_t colon = trimmed.rfind(':');
    const std::string port = colon == std::string::npos ? "" : trimmed.substr(colon + 1);
    const bool portOK = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (!portOK || trimmed.find_first_of(" /\t") != std::string::npos)
      co_return Failure{"STUN 주소가 이상해요: " + trimmed + " (예: 203.0.113.7:3478)"};
    stunAddress = std::move(trimmed);
  }
  if (settings_) {
    if (address) {
      if (*address == settings_->controlURL) co_return std::nullopt;
      co_return Failure{"이미 제어 PC예요 (" + settings_->controlURL + "). 다른 주소로는 켤 수 없어요."};
    }
    const NetScope current = settings_->scope.value_or(NetScope::Local);
    if (scope == current) co_return std::nullopt;
    co_return Failure{"이미 " + scopeText(current) + " 제어 PC예요."};
  }
  std::optional<std::string> joined;
  if (auto read = platform::readStateFile(netDirectory() / "control.json"); read.isOk() && read.value())
    if (auto membership = NetSettings::decode(*read.value())) joined = membership->controlURL;
  std::string controlURL;
  if (scope == NetScope::Internet) {
    if (joined) co_return Failure{kJoinedNoInternet};
    controlURL = "public";  // the server reports its public address once it runs
  } else {
    const std::string target = address ? *address : joined.value_or("auto");
    if (target != "auto" && !ControlAddress::listen(target))
      co_return Failure{"제어 PC 주소가 이상해요: " + target + " (예: http://192.168.1.11:8443)"};
    if (joined && *joined != target)
      co_return Failure{"다른 제어 PC(" + *joined + ")의 기기 네트워크에 들어가 있어서 이 기기를 제어 PC로 켤 수 없어요."};
    controlURL = target;
  }
  busy_ = true;
  if (phase_ == NetPhase::Off) phase_ = NetPhase::Starting;
  joinMessage_.reset();
  const NetSettings settings{.controlURL = controlURL, .stun = stunAddress, .scope = scope};
  auto writing = base::offThread(services_.pool, [file = services_.dataDirectory / "net.json",
                                                 bytes = settings.encode()] {
    return platform::replaceStateFile(file, bytes, platform::FileSecrecy::OwnerOnly);
  });
  auto written = co_await writing;
  if (written.isError()) {
    if (!join_ && !isMember()) phase_ = NetPhase::Off;
    busy_ = false;
    changed();
    publish();
    co_return Failure{"제어 PC 설정(net.json)을 쓰지 못했어요: " + written.error().text()};
  }
  settings_ = settings;
  serveMessage_.reset();
  serveFailure_.reset();
  served_.reset();
  previousURL_.reset();
  serveBackoff_ = std::chrono::seconds(2);
  auto serving = launchServe();
  co_await serving;
  publish();
  auto waiting = waitFor([this] { return !serve_ || serve_->ready; }, services_.clock.steadyNow() + kControlWait);
  co_await waiting;
  if (!serve_) {
    auto abandoning = abandonControl(serveFailure_.value_or(kServeEnded));
    co_return co_await abandoning;
  }
  if (!serve_->ready) {
    auto abandoning =
        abandonControl("제어 서버가 " + std::to_string(kControlWait.count()) + "초 안에 준비되지 않았어요");
    co_return co_await abandoning;
  }
  services_.log.info("이 기기를 제어 PC로 켰어요: " + settings_->controlURL +
                     (scope == NetScope::Internet ? " (밖에서도 찾아오게)" : ""));
  std::optional<Failure> failure;
  if (!joined && !join_) {
    // A new control PC is the first member of its own network.
    auto inviting = createInvite();
    auto invite = co_await inviting;
    if (invite.isError()) {
      phase_ = NetPhase::Off;
      joinMessage_ = invite.error().message;
      publish();
      failure = invite.error();
    } else {
      auto joining = joinHeld(invite.value().code);
      failure = co_await joining;
    }
  }
  busy_ = false;
  changed();
  co_return failure;
}

base::Task<NetSupervisor::Failure> NetSupervisor::abandonControl(std::string reason) {
  serveRetry_.cancel();
  std::unique_ptr<Running> old = std::move(serve_);
  changed();
  settings_.reset();
  if (auto left = removeFile(services_.dataDirectory / "net.json"))
    services_.log.error("제어 PC 설정(net.json)을 지우지 못했어요: " + *left);
  serveMessage_ = "제어 서버를 켜지 못했어요: " + reason;
  if (!join_ && !isMember()) phase_ = NetPhase::Off;
  publish();
  if (old) {
    auto stopping = old->child->stop(kStopGrace);
    co_await stopping;
  }
  busy_ = false;
  changed();
  co_return Failure{*serveMessage_};
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::stopControl() {
  co_await *executor_;
  if (!settings_) co_return Failure{kNotControl};
  serveRetry_.cancel();
  std::unique_ptr<Running> old = std::move(serve_);
  changed();
  settings_.reset();
  serveMessage_.reset();
  served_.reset();
  previousURL_.reset();
  std::optional<std::string> left = removeFile(services_.dataDirectory / "net.json");
  publish();
  if (old) {
    auto stopping = old->child->stop(kStopGrace);
    co_await stopping;
  }
  // A net.json that stays makes this PC the control PC again at its next start.
  if (left) {
    Failure failure{"제어 PC 설정(net.json)을 지우지 못했어요: " + *left};
    services_.log.error(failure.message);
    co_return failure;
  }
  services_.log.info(kStopped);
  co_return std::nullopt;
}

base::Task<base::Result<NetSupervisor::OneLine, NetSupervisor::Failure>> NetSupervisor::runHelperOnce(
    std::string path, std::vector<std::string> arguments, std::string label) {
  NetChild::Spec spec{.helper = std::move(path),
                      .arguments = std::move(arguments),
                      .environment = helperEnvironment(),
                      .label = label,
                      .input = {}};
  auto running = NetChild::runOnce(services_.children, services_.pool, std::move(spec), kRunOnceWait, kRunOutputCap);
  auto ran = co_await running;
  co_await *executor_;
  if (ran.isError()) {
    switch (ran.error()) {
      case NetChild::RunFailure::NotStarted:
        co_return Failure{std::string(NetChild::kNotStarted)};
      case NetChild::RunFailure::TimedOut:
        co_return Failure{"varnel-net " + label + "이 " + std::to_string(kRunOnceWait.count()) + "초 안에 끝나지 않았어요"};
      case NetChild::RunFailure::OutputTooLarge:
        co_return Failure{"varnel-net " + label + "의 출력이 너무 길어요"};
    }
  }
  OneLine first{.code = ran.value().code};
  const std::string& output = ran.value().output;
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (end > at) {
      first.line = output.substr(at, end - at);
      break;
    }
    at = end + 1;
  }
  co_return first;
}

base::Task<base::Result<wire::WireNetInvite, NetSupervisor::Failure>> NetSupervisor::createInvite() {
  co_await *executor_;
  if (!settings_) co_return Failure{kInviteNotControl};
  if (!serve_ || !serve_->ready) co_return Failure{kServeNotReady};
  std::optional<std::string> path = services_.locateHelper ? services_.locateHelper() : std::nullopt;
  if (!path) co_return Failure{std::string(NetChild::kHelperMissing)};
  auto running = runHelperOnce(*path, {"control", "invite", "--dir", controlDirectory().string(), "--json"}, "invite");
  auto ran = co_await running;
  if (ran.isError()) co_return ran.error();
  const OneLine& answer = ran.value();
  // Only the first line is the answer; its exit status does not overrule a code it printed.
  if (auto invite = wire::decodeWire<wire::WireNetInvite>(answer.line); invite.isOk()) co_return invite.value();
  if (auto line = HelperLine::decode(answer.line); line && line->message) co_return Failure{*line->message};
  co_return Failure{"초대 코드를 받지 못했어요 (코드 " + std::to_string(answer.code) + ")"};
}

base::Task<void> NetSupervisor::loadWebKey() {
  co_await *executor_;
  const auto deadline = services_.clock.steadyNow() + kRunOnceWait + NetChild::kKillWait;
  while (webKeyLoading_ && !stopped_ && services_.clock.steadyNow() < deadline) {
    const auto since = changes_.notifiedCount();
    auto waiting = changes_.wait(0, deadline, base::WaitOptions{.since = since});
    co_await waiting;
  }
  if (webKey_ || webKeyTried_ || webKeyLoading_ || stopped_) co_return;
  std::optional<std::string> path = services_.locateHelper ? services_.locateHelper() : std::nullopt;
  if (!path) co_return;
  webKeyTried_ = true;
  webKeyLoading_ = true;
  auto running = runHelperOnce(
      *path, {"relay", "key", "--file", (services_.dataDirectory / "relay.key").string(), "--json"}, "relay key");
  auto ran = co_await running;
  webKeyLoading_ = false;
  changed();
  std::optional<std::string> key;
  if (ran.isOk() && ran.value().code == 0) {
    auto parsed = base::WireJSON::parse(ran.value().line);
    const base::WireJSON* value = parsed.isOk() ? parsed.value()["public"] : nullptr;
    if (value && value->stringValue() && !value->stringValue()->empty()) key = *value->stringValue();
  }
  if (!key) {
    services_.log.error(std::string(kWebKeyFailed));
    co_return;
  }
  webKey_ = std::move(key);
  publish();
}

std::optional<NetSupervisor::Failure> NetSupervisor::checkCertificate(const std::string& certificate) const {
  std::optional<RelayCertificate::Payload> payload = RelayCertificate::payload(certificate);
  if (!payload) return Failure{kCertUnreadable};
  if (payload->typ != "node") return Failure{kCertNotNode};
  if (!webKey_ || payload->key != *webKey_) return Failure{kCertOtherKey};
  return std::nullopt;
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::storeCertificate(std::string certificate) {
  co_await *executor_;
  auto writing = base::offThread(services_.pool, [file = services_.dataDirectory / "relay.cert",
                                                 bytes = std::move(certificate)] {
    return platform::replaceStateFile(file, bytes, platform::FileSecrecy::OwnerOnly);
  });
  auto written = co_await writing;
  // Browser access that says "on" without its certificate on disk would never connect.
  if (written.isError())
    co_return Failure{"홈페이지에서 쓰기 인증서(relay.cert)를 쓰지 못했어요: " + written.error().text()};
  // The relay agent runs inside `join`: before the PC has joined nothing connects.
  if (isMember()) {
    webStatus_ = wire::WireNet::Web::Status::Connecting;
    webMessage_.reset();
  } else {
    webStatus_.reset();
    webMessage_ = kWebAfterJoin;
  }
  co_return std::nullopt;
}

base::Task<std::optional<NetSupervisor::Failure>> NetSupervisor::removeCertificate() {
  co_await *executor_;
  auto removing = base::offThread(services_.pool, [file = services_.dataDirectory / "relay.cert"] {
    return removeFile(file);
  });
  std::optional<std::string> left = co_await removing;
  if (left) co_return Failure{"홈페이지에서 쓰기 인증서(relay.cert)를 지우지 못했어요: " + *left};
  webStatus_.reset();
  webMessage_.reset();
  co_return std::nullopt;
}

void NetSupervisor::restartJoinForWeb() {
  publish();
  if (!join_) return;  // the next launch reads the files as they are
  if (!join_->ready) {
    webRestartPending_ = true;  // made after its ready line
    return;
  }
  if (!isMember()) return;
  relaunchJoinAfterStopping(takeJoin());
}

base::Task<void> NetSupervisor::waitUntilIdle() {
  co_await *executor_;
  while (busy_) {
    const auto since = changes_.notifiedCount();
    if (!busy_) break;
    auto waiting = changes_.wait(0, services_.clock.steadyNow() + std::chrono::hours(24),
                                 base::WaitOptions{.since = since});
    co_await waiting;
  }
}

}  // namespace varnel::kit
