/*
 * Turns one device-network command line into a single POST to the running node and turns the
 * node's answer into the Korean text to print. netRequest does the argument and input checks
 * first, so a command refused there never reaches the network. run then sends the request through
 * AdminCall, makes a Failure of a status other than 200, and lets the request's verb choose how
 * the body is decoded and worded. Nothing is kept between calls.
 */
#include "node/main/net_command_line.h"

#include <time.h>

#include <cmath>
#include <map>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/whitespace.h"
#include "node/kit/account/connect_code.h"
#include "node/kit/account/service_info.h"
#include "node/kit/net/admin_login.h"
#include "node/main/admin_call.h"
#include "node/main/command_line.h"
#include "node/wire/net/wire_net_invite.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

namespace {

using Failure = NetCommandLine::Failure;

// Links the two halves: netRequest sets the verb and run switches on it after the answer. A new
// command needs a branch in the first and a case in the second.
enum class NetVerb { Join, Invite, Rename, Control, Login };

// One request to the node: where it goes, its body's string keys (or its whole body), what
// the answer becomes.
struct NetRequest {
  NetVerb verb = NetVerb::Invite;
  std::string path;
  std::map<std::string, std::string> body;
  // When set, this is sent as it is and body is ignored; only login uses it.
  std::optional<std::string> rawBody;
};

constexpr const char* kUnknownCommand =
    "알 수 없는 명령이에요. varnel-node만 치면 사용법이 나와요.";

// An error from here means nothing was sent. join and login test for operands before they look at
// input, so a misplaced code gets its own message even when input is null.
base::Result<NetRequest, Failure> netRequest(const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment,
                                             const std::optional<std::string>& input) {
  if (arguments.empty()) return Failure{kUnknownCommand};
  const std::string& command = arguments[0];
  const std::vector<std::string> operands = CommandLine(arguments).operands();
  if (command == "login") {
    // The code holds an invite and a one-time sign-in code: an argv is readable by every
    // account on the PC (/proc), so it comes on standard input only.
    if (!operands.empty()) return Failure{std::string(NetCommandLine::kCodeOnInput)};
    std::optional<ConnectCode::Login> login = ConnectCode::parse(input.value_or(""));
    // Two different failures end in the same message: text that does not parse, and a parsed code
    // for which command yields nothing with these service settings.
    std::optional<wire::NetCommand> asked = login ? login->command(ServiceInfo::load(environment)) : std::nullopt;
    if (!asked) return Failure{std::string(NetCommandLine::kNotConnectCode)};
    return NetRequest{.verb = NetVerb::Login,
                      .path = "/api/admin/net/login",
                      .body = {},
                      .rawBody = AdminLogin::of(*asked).encode()};
  }
  if (command == "join") {
    // An invite is spent by its first use, and another account of the PC could read it in
    // the argv (/proc) while the join waits for the network: standard input only.
    if (!operands.empty()) return Failure{std::string(NetCommandLine::kInviteOnInput)};
    // Whitespace goes before the emptiness test, so input of only blanks or newlines counts as no
    // invite.
    std::string invite = base::text::removingWhitespace(input.value_or(""));
    if (invite.empty()) return Failure{std::string(NetCommandLine::kNoInvite)};
    return NetRequest{NetVerb::Join, "/api/admin/net/join", {{"invite", std::move(invite)}}};
  }
  if (command == "invite") return NetRequest{NetVerb::Invite, "/api/admin/net/invite", {}};
  if (command == "rename") {
    std::string proposed;
    // Rebuilds a name the shell split: the words "lab" and "PC" become "lab PC", with no leading
    // space because the separator is added only once proposed has text.
    for (const std::string& word : operands) proposed += (proposed.empty() ? "" : " ") + word;
    auto name = platform::NodeIdentity::validName(proposed);
    if (!name)
      return Failure{
          "1~40자 이름이 필요해요: varnel-node rename <이름> (예: varnel-node rename \"연구실 "
          "PC\")"};
    // Sends the name validName returned, not the typed text; run later quotes this same entry in
    // its success sentence.
    return NetRequest{NetVerb::Rename, "/api/admin/rename", {{"name", *name}}};
  }
  if (command == "control") {
    // Looks at the raw arguments, not the operands, so "start" must directly follow "control"; an
    // option between them is refused.
    if (arguments.size() < 2 || arguments[1] != "start") return Failure{kUnknownCommand};
    NetRequest request{NetVerb::Control, "/api/admin/net/control", {}};
    // The i + 1 bound guarantees that a value follows: with "control start --url" the size is 3
    // and the loop never runs, so no url is sent. The break makes the first occurrence win.
    for (std::size_t i = 2; i + 1 < arguments.size(); ++i)
      if (arguments[i] == "--url") {
        request.body["url"] = arguments[i + 1];
        break;
      }
    for (std::size_t i = 2; i + 1 < arguments.size(); ++i)
      if (arguments[i] == "--stun") {
        request.body["stun"] = arguments[i + 1];
        break;
      }
    // This flag has no value, so the scan includes the last argument. Without it the scope key is
    // left out of the body.
    for (std::size_t i = 2; i < arguments.size(); ++i)
      if (arguments[i] == "--internet") request.body["scope"] = "internet";
    return request;
  }
  return Failure{kUnknownCommand};
}

// The host and port of "scheme://[user@]host[:port]/...", as far as they can be read.
struct NetAddress {
  std::optional<std::string> host;
  std::optional<int> port;
};

NetAddress netAddress(const std::string& url) {
  NetAddress out;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return out;
  std::string authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port;
  // An IPv6 host contains colons itself, so the last colon cannot be taken as the port separator.
  // In "[::1]:8443" the bracket closes at index 4, the host is "::1" without brackets, and the
  // port starts at index 6.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return out;
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':') return out;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return out;
  out.host = host;
  // The length and digit tests run before std::stoi, so it can neither throw nor overflow. "99999"
  // passes them but fails the range test, which leaves the port empty and the host set.
  if (!port.empty() && port.size() <= 5 &&
      port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) <= 65535)
    out.port = std::stoi(port);
  return out;
}

// Every value is written as a JSON string. If writing fails, an empty object is sent instead.
std::string bodyText(const std::map<std::string, std::string>& body) {
  base::WireJSON object = base::WireJSON::object();
  for (const auto& [key, value] : body) object.set(key, base::WireJSON::string(value));
  auto written = base::writeJson(object);
  return written.isOk() ? written.releaseValue() : std::string("{}");
}

}  // namespace

bool NetCommandLine::readsInput(const std::vector<std::string>& arguments) {
  // Must agree with the operand checks in netRequest. The emptiness test comes first because
  // arguments[0] needs an element.
  return !arguments.empty() && (arguments[0] == "join" || arguments[0] == "login") && CommandLine(arguments).operands().empty();
}

std::string NetCommandLine::inviteExpiry(const std::string& expiresAt) {
  auto date = base::Date::parseIso8601(expiresAt);
  if (!date) return expiresAt;
  // floor rounds towards the past on both sides of 1970: -0.5 becomes -1, where a bare cast would
  // give 0.
  const time_t seconds = static_cast<time_t>(std::floor(date->secondsSince1970()));
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return expiresAt;
  char text[32];
  // A zero return means the text did not fit and the buffer's contents are unspecified, so the
  // original string is returned.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return expiresAt;
  return text;
}

std::string NetCommandLine::controlStarted(const std::optional<wire::WireNet::Control>& control) {
  std::string out = "이 기기를 제어 PC로 켰어요: " + (control ? control->url : std::string("?"));
  if (control && control->scope == wire::WireNet::Scope::Internet) {
    if (control->localURL) out += "\n이 네트워크 주소: " + *control->localURL;
    if (control->previousURL)
      out += "\n공인 주소가 바뀌었어요(" + *control->previousURL + " → " + control->url +
             "). 다른 기기를 다시 초대해 주세요.";
    // Where such a flag is an optional, comparing with false keeps an absent value from counting
    // as a failure, which negation would not.
    if (control->mapped == false) {
      // The port comes from the public URL, or is 8443 when that names none. The host comes from
      // the local URL, since the router has to forward to this device's address inside the
      // network.
      const int port = netAddress(control->url).port.value_or(8443);
      const std::optional<std::string> host =
          control->localURL ? netAddress(*control->localURL).host : std::nullopt;
      out += "\n공유기 포트를 자동으로 열지 못했어요. 공유기 설정에서 TCP " + std::to_string(port) +
             "·UDP 3478을 이 기기(" + host.value_or("이 기기") + ")로 열어 주세요.";
    }
    if (control->loopback == false)
      out +=
          "\n공유기가 안쪽 되돌아가기를 지원하지 않아요. 같은 네트워크의 다른 기기는 이 주소로 "
          "들어오지 못할 수 있어요.";
  }
  return out + "\n다른 기기를 들이려면 varnel-node invite로 초대 코드를 만드세요.";
}

base::Result<std::string, Failure> NetCommandLine::run(const std::vector<std::string>& arguments,
                                                       const std::filesystem::path& dataDirectory,
                                                       std::optional<std::uint16_t> port,
                                                       const std::map<std::string, std::string>& environment,
                                                       const std::optional<std::string>& input) {
  auto built = netRequest(arguments, environment, input);
  if (built.isError()) return built.error();
  // Kept until the end because the rename answer is worded from the request, not from the
  // response.
  const NetRequest request = built.releaseValue();
  auto called = AdminCall::send(dataDirectory, port, "POST", request.path, {{"Content-Type", "application/json"}},
                                request.rawBody ? *request.rawBody : bodyText(request.body), kWaitSeconds);
  if (called.isError()) return Failure{called.error().text};
  const http::HTTPClient::Response& response = called.value().response;
  // The node's own words are preferred; a blank body with status 503 gives the fallback ending in
  // "(HTTP 503)".
  if (response.status != 200) {
    std::string said(base::text::trimmingWhitespaceAndNewlines(response.text()));
    if (said.empty()) said = "노드가 거절했어요 (HTTP " + std::to_string(response.status) + ")";
    return Failure{said};
  }
  switch (request.verb) {
    case NetVerb::Invite: {
      auto invite = base::decodeJson<wire::WireNetInvite>(response.body, {});
      // Only invite fails on an unreadable answer, since without the code there is nothing to hand
      // over. The other verbs already have the node's 200, so they still report success, with "?"
      // or no account where a detail is missing.
      if (invite.isError()) return Failure{"초대 코드를 읽지 못했어요"};
      return "초대 코드: " + invite.value().code + "\n" + inviteExpiry(invite.value().expiresAt) +
             "까지 한 번 쓸 수 있어요. 들어올 기기에서 varnel-node join < 초대 코드를 담은 파일을 실행하세요.";
    }
    case NetVerb::Login: {
      auto net = base::decodeJson<wire::WireNet>(response.body, {});
      const std::optional<wire::WireNet::Account> account = net.isOk() ? net.value().account : std::nullopt;
      if (account && account->remote == false) return "Varnel Code 계정(" + account->email + ")으로 로그인했어요 (이 PC에서만)";
      return "Varnel Code 계정" + (account ? "(" + account->email + ")" : std::string()) +
             "으로 로그인해 기기 네트워크에 들어왔어요";
    }
    case NetVerb::Join: {
      auto net = base::decodeJson<wire::WireNet>(response.body, {});
      // The record names this PC within the network (the network itself has no name).
      const std::string name = net.isOk() && net.value().name ? *net.value().name : "?";
      return "기기 네트워크에 들어왔어요. 이 기기의 네트워크 안 이름: " + name;
    }
    case NetVerb::Rename:
      // at cannot throw here: netRequest sets "name" on every request with this verb.
      return "이 기기 이름을 '" + request.body.at("name") +
             "'(으)로 바꿨어요. 다른 기기 화면에는 1분 안에 보여요.";
    case NetVerb::Control: {
      auto net = base::decodeJson<wire::WireNet>(response.body, {});
      return controlStarted(net.isOk() ? net.value().control : std::nullopt);
    }
  }
  // Each case returns, so this is reached only by a value outside the enumerators.
  return Failure{kUnknownCommand};
}

}  // namespace varnel::kit
