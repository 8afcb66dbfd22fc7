#pragma once
// NetCommandLine: the device-network commands of `varnel-node` (join, invite, rename,
// control start, login with a connect code), each one request to the running node of the same data folder over the
// loopback (AdminCall: the port, the admin secret, the listener's owner), and the sentence
// the answer becomes.
//
//   auto said = NetCommandLine::run({"join"}, dataDir, givenPort, {}, "varnel1.abc\n");
//   if (said.isOk()) print(said.value()); else fail(said.error().message);
//
// The values of the options the program itself reads (--port, --env) are never part of a
// name: "rename --port 7781 lab" names the PC "lab".
//
// Thread safety: no state. `run` blocks (file reads, one request whose every wait for data
// is limited to 180 s); call it from the command's main thread. `controlStarted` and
// `inviteExpiry` are pure (the latter reads the local time zone).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

namespace NetCommandLine {

// Each wait for more of the node's answer; a join or control start holds the request for
// as long as the node waits for its helper.
inline constexpr double kWaitSeconds = 180;

struct Failure {
  std::string message;  // printed on standard error
  bool operator==(const Failure&) const = default;
};

// `arguments` is the whole argument list, the command word first; `port` the integer given
// with --port, if any. The text to print, or the failure.
// `join` reads its invite and `login` its connect code from `input` (the command's standard
// input), never from `arguments`; `login` reads the hosted
// service's endpoints from `environment` (VARNEL_SERVICE_URL, ...): without them a connect
// code's one-time sign-in code is not handed on.
base::Result<std::string, Failure> run(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& dataDirectory,
                                       std::optional<std::uint16_t> port,
                                       const std::map<std::string, std::string>& environment = {},
                                       const std::optional<std::string>& input = std::nullopt);

// Whether `run` takes `input` for these arguments: a join or login with nothing after the
// command word but options. The command reads its standard input only then, so that one
// refused for its arguments says so at once instead of waiting at a terminal for input.
bool readsInput(const std::vector<std::string>& arguments);

inline constexpr std::string_view kNoInvite = "초대 코드가 필요해요: varnel-node join < 초대 코드를 담은 파일";
inline constexpr std::string_view kInviteOnInput =
    "초대 코드는 명령줄이 아니라 표준 입력으로 주세요 (명령줄은 이 PC의 다른 계정도 읽어요): varnel-node join < 초대 코드 파일";
inline constexpr std::string_view kNotConnectCode =
    "연결 코드가 필요해요: varnel-node login < 연결 코드(VC1.…)를 담은 파일";
inline constexpr std::string_view kCodeOnInput =
    "연결 코드는 명령줄이 아니라 표준 입력으로 주세요 (명령줄은 이 PC의 다른 계정도 읽어요): varnel-node login < 코드 파일";

// The lines saying that this PC is now a control PC (and, for the internet scope, what the
// router did), ending with how to invite another PC.
std::string controlStarted(const std::optional<wire::WireNet::Control>& control);

// An invite's `expiresAt` as local "yyyy-MM-dd HH:mm"; the text unchanged when it is not
// an ISO 8601 date-time.
std::string inviteExpiry(const std::string& expiresAt);

}  // namespace NetCommandLine
}  // namespace varnel::kit
