#include "net/forward/forwarders.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "http/server/http_server.h"

namespace varnel::net {

namespace {

using base::WireJSON;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// One POST; a status outside 200-299 is an error "HTTP <code> <text>".
base::Result<http::HTTPClient::Response, std::string> postTo(const ForwardTarget& target,
                                                             const std::string& token,
                                                             const std::string& accept,
                                                             const std::string& body,
                                                             double timeout) {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  if (!accept.empty()) headers["Accept"] = accept;
  if (!token.empty()) headers["X-Varnel-Token"] = token;
  const std::string host = target.host == "localhost" ? "127.0.0.1" : target.host;
  auto sent =
      http::HTTPClient::send(host, target.port, "POST", target.target, headers, body, timeout);
  if (sent.isError()) return sent.error().description();
  const int status = sent.value().status;
  if (status < 200 || status > 299) {
    return "HTTP " + std::to_string(status) + " " + http::HTTPServer::Response::reason(status);
  }
  return sent.releaseValue();
}

std::string compact(const WireJSON& value) {
  return base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten}).value();
}

// Output of one mcp-forward process: every line one write, nothing once closed.
struct McpOutput {
  explicit McpOutput(const NetIO& sinks) : io(sinks) {}
  const NetIO& io;
  std::mutex lock;
  bool closed = false;  // guarded by lock

  base::Result<void, std::string> write(const std::string& reply) {
    auto parsed = WireJSON::parse(reply);
    if (parsed.isError()) return "invalid reply: " + parsed.error().description();
    std::lock_guard guard(lock);
    if (!closed) io.out(compact(parsed.value()) + "\n");
    return {};
  }
  void log(const std::string& error) {
    std::lock_guard guard(lock);
    if (!closed) io.err("varnel-net mcp-forward: " + error + "\n");
  }
  void fail(const std::string& line, const std::string& error) {
    log(error);
    if (auto replies = unreachableReplies(line, error)) (void)write(*replies);
  }
};

void forwardLine(McpOutput& output, const ForwardTarget& target, const std::string& token,
                 const std::string& line) {
  auto sent = postTo(target, token, "application/json, text/event-stream", line, 3600);
  if (sent.isError()) return output.fail(line, sent.error());
  const auto type = sent.value().headers.find("content-type");
  const std::string media = type == sent.value().headers.end()
                                ? ""
                                : trimmed(type->second.substr(0, type->second.find(';')));
  if (media == "text/event-stream") {
    int written = 0;
    for (const std::string& data : eventData(sent.value().body)) {
      if (trimmed(data).empty()) continue;
      auto wrote = output.write(data);
      if (wrote.isError()) {
        output.log(wrote.error());
      } else {
        ++written;
      }
    }
    if (written == 0) output.fail(line, "empty event stream");
    return;
  }
  const std::string body = trimmed(sent.value().body);
  if (body.empty()) return;
  if (auto wrote = output.write(body); wrote.isError()) output.fail(line, wrote.error());
}

std::optional<WireJSON> errorReplyFor(const WireJSON& request, const std::string& error) {
  if (!request.isObject()) return std::nullopt;
  const WireJSON* id = request["id"];
  const WireJSON* method = request["method"];
  if (id == nullptr || method == nullptr || method->stringValue() == nullptr ||
      method->stringValue()->empty()) {
    return std::nullopt;
  }
  WireJSON reply = WireJSON::object();
  reply.set("jsonrpc", WireJSON::string("2.0"));
  reply.set("id", *id);
  WireJSON detail = WireJSON::object();
  detail.set("code", WireJSON::integer(-32000));
  detail.set("message", WireJSON::string("Varnel node unreachable: " + error));
  reply.set("error", std::move(detail));
  return reply;
}

}  // namespace

base::Result<ForwardTarget, std::string> forwardTarget(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return std::string("usage: <url> (http://127.0.0.1:<port>/…)");
  const std::string& url = arguments[0];
  const std::string refusal =
      "only http://127.0.0.1:<port>/… or http://localhost:<port>/… is allowed: " + quoted(url);
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return refusal;
  std::string scheme = url.substr(0, kScheme.size());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != kScheme) return refusal;
  const std::string rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "/" : rest.substr(end);
  if (target.starts_with("?")) target = "/" + target;
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (authority.find('@') != std::string::npos) return refusal;
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return refusal;
  const std::string host = authority.substr(0, colon);
  const std::string portText = authority.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return refusal;
  if (portText.empty() || portText.size() > 5) return refusal;
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return refusal;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return refusal;
  return ForwardTarget{host, static_cast<std::uint16_t>(port), target};
}

std::optional<std::string> unreachableReplies(const std::string& line, const std::string& error) {
  auto parsed = WireJSON::parse(line);
  if (parsed.isError()) return std::nullopt;
  if (!line.empty() && line[0] == '[') {
    if (!parsed.value().isArray()) return std::nullopt;
    WireJSON replies = WireJSON::array();
    bool any = false;
    for (const WireJSON& request : *parsed.value().arrayValue()) {
      if (auto reply = errorReplyFor(request, error)) {
        replies.push(std::move(*reply));
        any = true;
      }
    }
    if (!any) return std::nullopt;
    return compact(replies);
  }
  auto reply = errorReplyFor(parsed.value(), error);
  if (!reply) return std::nullopt;
  return compact(*reply);
}

std::vector<std::string> eventData(const std::string& stream) {
  std::vector<std::string> events;
  std::string pending;
  bool open = false;
  auto endEvent = [&] {
    if (open) events.push_back(pending);
    pending.clear();
    open = false;
  };
  std::size_t at = 0;
  while (at <= stream.size()) {
    std::size_t end = stream.find('\n', at);
    std::string line = stream.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      if (end != std::string::npos) endEvent();
    } else if (line.starts_with("data:")) {
      std::string rest = line.substr(5);
      if (rest.starts_with(" ")) rest.erase(0, 1);
      if (!pending.empty()) pending += "\n";
      pending += rest;
      open = true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  endEvent();
  return events;
}

int runForward(const std::string& word, const std::vector<std::string>& arguments,
               std::istream& input, const NetIO& io, const std::string& token,
               double mcpDrainSeconds) {
  auto target = forwardTarget(arguments);
  if (target.isError()) {
    io.err("varnel-net " + word + ": " + target.error() + "\n");
    return word == "hook-forward" ? 1 : 2;
  }
  if (word == "hook-forward") {
    const std::string body((std::istreambuf_iterator<char>(input)),
                           std::istreambuf_iterator<char>());
    auto sent = postTo(target.value(), token, "", body, 3600);
    if (sent.isError()) {
      io.err("varnel-net hook-forward: Varnel node unreachable: " + sent.error() + "\n");
      return 1;
    }
    const std::string answer = trimmed(sent.value().body);
    if (!answer.empty() && answer[0] == '{' && WireJSON::parse(answer).isOk())
      io.out(answer + "\n");
    return 0;
  }
  if (word == "status-forward") {
    const std::string body((std::istreambuf_iterator<char>(input)),
                           std::istreambuf_iterator<char>());
    (void)postTo(target.value(), token, "", body, 1);
    io.out("\n");
    return 0;
  }
  // mcp-forward: one thread per line; at the end of input, wait at most the drain time.
  struct Pending {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;  // guarded by lock
  };
  auto output = std::make_shared<McpOutput>(io);
  auto pending = std::make_shared<Pending>();
  const ForwardTarget where = target.value();
  std::string line;
  while (std::getline(input, line)) {
    line = trimmed(line);
    if (line.empty()) continue;
    {
      std::lock_guard guard(pending->lock);
      ++pending->running;
    }
    std::thread([output, pending, where, token, line] {
      forwardLine(*output, where, token, line);
      std::lock_guard guard(pending->lock);
      --pending->running;
      pending->done.notify_all();
    }).detach();
  }
  {
    std::unique_lock guard(pending->lock);
    pending->done.wait_for(guard, std::chrono::duration<double>(mcpDrainSeconds),
                           [&] { return pending->running == 0; });
  }
  std::lock_guard guard(output->lock);
  output->closed = true;
  return 0;
}

}  // namespace varnel::net
