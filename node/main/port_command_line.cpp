#include "node/main/port_command_line.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/whitespace.h"
#include "node/kit/ports/port_finder.h"
#include "node/main/admin_call.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

constexpr double kPortWait = 30;
constexpr std::string_view kUnreadable = "노드의 답을 읽지 못했어요";

std::optional<std::int64_t> typedPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> optionValue(const std::string& name, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == name) return arguments[i + 1];
  return std::nullopt;
}

base::Result<http::HTTPClient::Response, PortCommandLine::Failure> call(
    const std::string& method, const std::string& target, const std::optional<WireJSON>& body,
    const std::filesystem::path& dataDirectory, std::optional<std::uint16_t> port) {
  std::map<std::string, std::string> headers;
  std::string bytes;
  if (body) {
    headers["Content-Type"] = "application/json";
    auto written = base::writeJson(*body);
    if (written.isOk()) bytes = written.releaseValue();
  }
  auto called = AdminCall::send(dataDirectory, port, method, target, headers, bytes, kPortWait);
  if (called.isError()) return PortCommandLine::Failure{called.error().text};
  const auto& response = called.value().response;
  if (response.status == 200) return response;
  std::string text(base::text::trimmingWhitespaceAndNewlines(response.text()));
  if (text.empty()) text = "노드가 거절했어요 (HTTP " + std::to_string(response.status) + ")";
  return PortCommandLine::Failure{text};
}

std::optional<wire::WirePort> onePort(const WireJSON& value) {
  if (!value.isObject()) return std::nullopt;
  auto decoded = base::decodeValue<wire::WirePort>(value, base::CodingOptions{});
  if (decoded.isError()) return std::nullopt;
  return decoded.releaseValue();
}

std::optional<wire::WirePort> onePort(const std::string& body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError()) return std::nullopt;
  return onePort(parsed.value());
}

}  // namespace

std::vector<std::string> PortCommandLine::positional(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].starts_with("--")) {
      ++i;
      continue;
    }
    out.push_back(arguments[i]);
  }
  return out;
}

std::string PortCommandLine::describe(const std::vector<wire::WirePort>& ports, base::Date now) {
  if (ports.empty()) return "연 포트 연결이 없어요. varnel-node port open <기기 이름|ID> <포트>로 열어요.";
  std::string out;
  for (const auto& port : ports) {
    if (!out.empty()) out += "\n";
    out += shortPortID(port) + "  " + port.machineName + ":" + std::to_string(port.port) + " → 127.0.0.1:" +
           std::to_string(port.localPort);
    if (port.label) out += "  " + *port.label;
    out += "  연결 " + std::to_string(port.connections);
    if (port.closesAt) {
      const double left = port.closesAt->secondsSince(now);
      const long long minutes = std::max(1LL, static_cast<long long>(std::ceil(left / 60)));
      out += "  쓰지 않으면 " + std::to_string(minutes) + "분 뒤 닫힘";
    }
  }
  return out;
}

base::Result<std::string, PortCommandLine::Failure> PortCommandLine::run(
    const std::vector<std::string>& arguments, const std::filesystem::path& dataDirectory,
    std::optional<std::uint16_t> port) {
  const std::vector<std::string> words = positional(arguments);
  if (words.empty()) return Failure{std::string(kUsage)};
  if (words[0] == "open") {
    const std::optional<std::int64_t> remote = words.size() >= 3 ? typedPort(words[2]) : std::nullopt;
    if (!remote) return Failure{"기기와 포트가 필요해요: varnel-node port open <기기 이름|ID> <포트> [--label 이름]"};
    WireJSON body = WireJSON::object();
    body.set("machine", WireJSON::string(words[1]));
    body.set("port", WireJSON::integer(*remote));
    if (auto label = optionValue("--label", arguments)) body.set("label", WireJSON::string(*label));
    auto answer = call("POST", "/api/admin/ports/open", body, dataDirectory, port);
    if (answer.isError()) return answer.error();
    auto opened = onePort(answer.value().body);
    if (!opened) return Failure{std::string(kUnreadable)};
    const std::string local = std::to_string(opened->localPort);
    return opened->machineName + "의 " + std::to_string(opened->port) + " 포트를 이 PC의 127.0.0.1:" + local +
           "로 이었어요.\n브라우저라면 http://127.0.0.1:" + local +
           " · 닫기: varnel-node port close " + shortPortID(*opened);
  }
  if (words[0] == "list") {
    auto answer = call("GET", "/api/admin/ports", std::nullopt, dataDirectory, port);
    if (answer.isError()) return answer.error();
    auto parsed = WireJSON::parse(answer.value().body);
    if (parsed.isError() || !parsed.value().isArray()) return Failure{std::string(kUnreadable)};
    std::vector<wire::WirePort> ports;
    for (const WireJSON& entry : *parsed.value().arrayValue()) {
      auto one = onePort(entry);
      if (!one) return Failure{std::string(kUnreadable)};
      ports.push_back(std::move(*one));
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return describe(ports, base::Date::fromSecondsSince1970(std::chrono::duration<double>(since).count()));
  }
  if (words[0] == "close") {
    if (words.size() < 2)
      return Failure{"닫을 포트 연결이 필요해요: varnel-node port close <id|로컬 포트> (목록은 varnel-node port list)"};
    WireJSON body = WireJSON::object();
    body.set("id", WireJSON::string(words[1]));
    auto answer = call("POST", "/api/admin/ports/close", body, dataDirectory, port);
    if (answer.isError()) return answer.error();
    if (auto closed = onePort(answer.value().body))
      return "포트 연결을 닫았어요 (" + closed->machineName + "의 " + std::to_string(closed->port) + " → 127.0.0.1:" +
             std::to_string(closed->localPort) + ").";
    return std::string("포트 연결을 닫았어요.");
  }
  return Failure{std::string(kUsage)};
}

}  // namespace varnel::kit
