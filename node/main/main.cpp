// varnel-node: the node program. Reads its arguments and environment once, applies the
// `--env` pairs to its own environment, picks one command word and runs that command to
// the end; only `run` stays alive. Results go to standard output as Korean sentences,
// failures to standard error as one line with exit code 1; an unknown word prints the
// usage text and exits with 2.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "node/core/fileaccess/file_service.h"
#include "node/core/power/power_command_line.h"
#include "node/core/power/power_helper.h"
#include "node/core/power/power_system.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/access/pairing.h"
#include "node/kit/agent/claude_onboarding.h"
#include "node/kit/agent/claude_token.h"
#include "node/main/admin_call.h"
#include "node/main/command_line.h"
#include "node/main/import_command.h"
#include "node/main/net_command_line.h"
#include "node/main/port_command_line.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"
#include "platform/instance/node_info.h"
#include "node/main/node_port.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"
#include "node/main/node_sweep.h"
#include "platform/instance/state_files.h"
#include "platform/autostart.h"
#include "platform/instance/crash_record.h"
#include "platform/instance/node_lock.h"
#include "platform/instance/node_log.h"
#include "platform/instance/node_paths.h"
#include "platform/open_file_limit.h"
#include "platform/process_table.h"
#include "platform/process/process_spawner.h"
#include "platform/stop_signals.h"

namespace varnel::kit {
namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fflush(stdout);
  std::string line = message + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(1);
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

// ---- claude-token -----------------------------------------------------------------------

int claudeTokenCommand(const CommandLine& line, const Environment& environment) {
  auto folder = platform::NodePaths::dataDirectoryFor(environment);
  if (line.flag("--clear")) {
    if (ClaudeToken::remove(folder))
      say("Claude 토큰을 지웠어요. 켜져 있는 노드는 다시 켜야 반영돼요.");
    else
      say("저장한 Claude 토큰이 없어요.");
    return 0;
  }
  std::string input;
  std::getline(std::cin, input);
  auto token = ClaudeToken::normalized(input);
  if (!token)
    fail("토큰을 읽지 못했어요. `claude setup-token`이 보여 준 토큰 한 줄을 그대로 붙여 넣어 "
         "주세요.");
  if (auto made = platform::makePrivateDirectories(folder, platform::TightenExisting::Yes);
      made.isError())
    fail("데이터 폴더를 만들지 못했어요: " + made.error().text());
  if (!ClaudeToken::save(*token, folder)) fail("토큰을 저장하지 못했어요: " + folder.string());
  say("저장했어요 (" + (folder / ClaudeToken::fileName).string() + ", 이 계정만 읽어요).");
  say("이 계정의 노드가 띄우는 claude가 이 토큰으로 로그인해요. 켜져 있는 노드는 다시 켜야 "
      "써요.");
  return 0;
}

// The port a command that calls the running node was given with --port, if a valid one.
std::optional<std::uint16_t> givenPort(const CommandLine& line) {
  if (auto option = line.option("--port")) return NodePort::parse(*option);
  return std::nullopt;
}

// ---- pair -------------------------------------------------------------------------------

int pairCommand(const CommandLine& line, const Environment& environment) {
  auto called = AdminCall::send(platform::NodePaths::dataDirectoryFor(environment), givenPort(line),
                                "POST", "/api/admin/pair-code", {}, "", 60.0);
  if (called.isError()) fail(called.error().text);
  const std::uint16_t port = called.value().port;
  const http::HTTPClient::Response& response = called.value().response;
  if (response.status != 200) fail(AdminCall::unreachableText(port));
  auto parsed = base::WireJSON::parse(response.body);
  const base::WireJSON* code = parsed.isOk() ? parsed.value()["code"] : nullptr;
  if (!code || !code->stringValue()) fail(AdminCall::unreachableText(port));
  say("짝짓기 코드: " + *code->stringValue() + " (5분 동안 한 번)");
  say("이 노드 화면: http://127.0.0.1:" + std::to_string(port));
  auto ssh = environment.find("SSH_CONNECTION");
  auto user = environment.find("USER");
  if (ssh != environment.end() && user != environment.end()) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : ssh->second + " ") {
      if (c == ' ') {
        if (!field.empty()) fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    if (fields.size() > 2)
      say("내 PC에서 열려면: ssh -L " + std::to_string(port) + ":127.0.0.1:" +
          std::to_string(port) + " " + user->second + "@" + fields[2] +
          " 를 켜 둔 채 브라우저로 위 주소");
  }
  return 0;
}

// ---- devices, unpair ---------------------------------------------------------------------

int devicesCommand(const CommandLine& line, const Environment& environment) {
  auto called = AdminCall::send(platform::NodePaths::dataDirectoryFor(environment), givenPort(line),
                                "GET", "/api/admin/devices", {}, "", 60.0);
  if (called.isError()) fail(called.error().text);
  const http::HTTPClient::Response& response = called.value().response;
  auto parsed = base::WireJSON::parse(response.body);
  const base::WireJSON* devices = parsed.isOk() ? parsed.value()["devices"] : nullptr;
  if (response.status != 200 || !devices || !devices->arrayValue())
    fail(AdminCall::unreachableText(called.value().port));
  if (devices->arrayValue()->empty()) say("짝지은 기기가 없어요");
  const auto text = [](const base::WireJSON& device, std::string_view key) {
    const base::WireJSON* value = device[key];
    return value && value->stringValue() ? *value->stringValue() : std::string();
  };
  for (const base::WireJSON& device : *devices->arrayValue()) {
    std::string shown = text(device, "name") + "  " + text(device, "id") + "  " + text(device, "pairedAt");
    if (!text(device, "app").empty()) shown += "  (이 PC의 앱 " + text(device, "app") + ")";
    say(shown);
  }
  return 0;
}

int unpairCommand(const CommandLine& line, const Environment& environment) {
  // A name of several words is one name, as rename reads it.
  std::string device;
  for (const std::string& word : line.operands()) device += (device.empty() ? "" : " ") + word;
  if (device.empty()) fail(usageOf("unpair"));
  base::WireJSON body = base::WireJSON::object();
  body.set("device", base::WireJSON::string(device));
  auto written = base::writeJson(body);
  if (written.isError()) fail(usageOf("unpair"));
  auto called = AdminCall::send(platform::NodePaths::dataDirectoryFor(environment), givenPort(line),
                                "POST", "/api/admin/unpair", {}, written.value(), 60.0);
  if (called.isError()) fail(called.error().text);
  const http::HTTPClient::Response& response = called.value().response;
  if (response.status == 200) {
    auto parsed = base::WireJSON::parse(response.body);
    const base::WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
    say("기기를 지웠어요: " + (name && name->stringValue() ? *name->stringValue() : device));
    return 0;
  }
  if (response.status == 403 || response.body.empty()) fail(AdminCall::unreachableText(called.value().port));
  fail(response.body);
}

// ---- import ------------------------------------------------------------------------------

int importCommand(const CommandLine& line, const Environment& environment) {
  auto said = ImportCommand::run(line.arguments(), platform::NodePaths::dataDirectoryFor(environment),
                                givenPort(line));
  if (said.isError()) fail(said.error().text);
  say(said.value());
  return 0;
}

// ---- join, invite, rename, control, login -------------------------------------------------------

int netCommand(const CommandLine& line, const Environment& environment) {
  std::optional<std::string> input;
  if (NetCommandLine::readsInput(line.arguments())) {
    // The connect code or the invite, at most a little over a connect code's 16384 characters.
    std::string text(32768, '\0');
    std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::cin.gcount()));
    input = std::move(text);
  }
  auto said = NetCommandLine::run(line.arguments(), platform::NodePaths::dataDirectoryFor(environment),
                                 givenPort(line), environment, input);
  if (said.isError()) fail(said.error().message);
  say(said.value());
  return 0;
}

// ---- port -----------------------------------------------------------------------------

int portCommand(const CommandLine& line, const Environment& environment) {
  auto said = PortCommandLine::run(line.arguments(), platform::NodePaths::dataDirectoryFor(environment),
                                  givenPort(line));
  if (said.isError()) fail(said.error().message);
  say(said.value());
  return 0;
}

// ---- install / uninstall ----------------------------------------------------------------

void report(const NodeSweep::Outcome& outcome) {
  for (const auto& [running, result] : outcome.stopped)
    if (auto text = NodeSweep::reportLine(running, result)) say(*text);
  for (const auto& holder : outcome.portHolders)
    say("노드 포트를 Varnel Code 노드가 아닌 프로그램이 쓰고 있어 끄지 않았어요: " +
        holder.description());
}

std::string joined(const std::vector<NodeSweep::Running>& list) {
  std::string out;
  for (const auto& r : list) out += (out.empty() ? "" : ", ") + r.description();
  return out;
}

int installCommand(const CommandLine& line, const Environment& environment) {
  std::uint16_t port = line.port();
  const std::vector<std::string> arguments =
      line.installedRunArguments(std::filesystem::current_path().string());
  auto program = platform::Autostart::executablePath();
  if (!program) fail("실행 파일 위치를 읽지 못했어요.");
  auto value = platform::Autostart::runValue(*program, arguments, environment);
  auto registered = platform::Autostart::registeredValue(environment);
  auto outcome = NodeSweep::stopNodes(port, sweepFolders(line.options("--stop-folder"), registered),
                                      environment);
  report(outcome);
  auto written = platform::Autostart::registerEntry(value, environment);
  if (written.isError()) fail("로그인 실행 항목을 쓰지 못했어요: " + written.error().text());
  std::string log = platform::Autostart::logFile(environment);
  auto blockers = outcome.blockers();
  NodeSweep::recordPortHolders(blockers, environment);
  if (!blockers.empty())
    fail("로그인 실행 항목은 적었지만 포트 " + std::to_string(port) +
         "을(를) 다른 프로그램이 쓰고 있어 지금 켜지 못했어요: " + joined(blockers) +
         ". 그 프로그램을 끈 뒤 다시 켜 주세요. 로그: " + log);
  auto started = platform::Autostart::startNow(value, environment);
  if (started.isError()) {
    auto holders = NodeSweep::portHolders(port);
    NodeSweep::recordPortHolders(holders, environment);
    std::string text = "로그인 실행 항목은 적었지만 지금 켜지 못했어요: " + started.error().text() + ".";
    if (!holders.empty())
      text += " 포트 " + std::to_string(port) + "을(를) 쓰는 프로그램: " + joined(holders) + ".";
    fail(text + " 로그: " + log);
  }
  say("로그인할 때 노드가 창 없이 켜져요 (지금도 켰어요, PID " + std::to_string(started.value()) +
      "). 로그: " + log);
  return 0;
}

int uninstallCommand(const CommandLine& line, const Environment& environment) {
  auto registered = platform::Autostart::registeredValue(environment);
  bool removed = platform::Autostart::unregisterEntry(environment);
  say(removed ? "로그인 때 켜지지 않게 했어요." : "로그인 실행 항목이 없었어요.");
  std::uint16_t port = NodePort::standard;
  if (const auto given = givenPort(line))
    port = *given;
  else if (registered && NodeSweep::port(*registered))
    port = *NodeSweep::port(*registered);
  auto outcome = NodeSweep::stopNodes(port, sweepFolders(line.options("--stop-folder"), registered),
                                      environment);
  report(outcome);
  if (!outcome.remaining.empty())
    fail("켜 둔 노드를 끄지 못했어요: " + joined(outcome.remaining) +
         ". 노드를 켠 계정·권한으로 다시 하거나 kill로 꺼 주세요.");
  return 0;
}

// ---- run --------------------------------------------------------------------------------

// The one stop of the process: the first caller runs it, later callers block until the
// process exits; the process exits with 0 after at most 4 s either way.
struct ConsoleStop {
  std::mutex entered;
  std::function<void()> stop;

  [[noreturn]] void stopAndExit() {
    entered.lock();  // never released
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    std::thread([this, state, done] {
      if (stop) stop();
      std::lock_guard guard(state->first);
      *done = true;
      state->second.notify_all();
    }).detach();
    {
      std::unique_lock lock(state->first);
      state->second.wait_for(lock, std::chrono::seconds(4), [&] { return *done; });
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
};

int runCommand(const CommandLine& line, const Environment& environment) {
  auto request = NodePort::request(line.option("--port"));
  if (!request) fail("--port는 숫자나 auto여야 해요.");
  for (const std::string& root : line.options("--root"))
    if (core::FileService::isWholeDisk(root))
      fail("--root로 디스크 전체(/)를 열 수는 없어요. 그 안의 폴더를 골라 주세요: " + root);

  auto folder = platform::NodePaths::dataDirectoryFor(environment);
  if (auto made = platform::createPrivateDirectory(folder); made.isError())
    fail("데이터 폴더를 잠그지 못했어요: " + made.error().text());
  auto lock = platform::NodeLock::acquire(folder);
  if (lock.isError()) fail("데이터 폴더를 잠그지 못했어요: " + lock.error().text());
  if (!lock.value())
    fail("데이터 폴더를 잠그지 못했어요: 다른 노드가 이 데이터 폴더(" + folder.string() +
         ")를 쓰고 있어요");
  static platform::NodeLock held = std::move(*lock.value());  // for the life of the process
  // Under the lock no other writer runs here: what a killed write left behind (a temporary
  // file that may hold token hashes or the admin secret) can go.
  const int leftovers = base::removeLeftoverTemporaryFiles(folder);

  static base::SystemClock clock;
  static platform::NodeLog nodeLog(clock);
  if (line.flag("--log")) {
    auto file = platform::LogFile::open(platform::LogFile::defaultPath(environment));
    if (file.isError()) fail("로그 파일을 열지 못했어요: " + file.error().text());
    nodeLog.use(file.releaseValue());
  }
  platform::LogLines log = platform::LogLines::writingTo(nodeLog);
  if (leftovers > 0) log.info("쓰다 만 임시 파일 " + std::to_string(leftovers) + "개를 지웠어요");
  // Every connection, terminal and child pipe is a descriptor; the connection cap alone is
  // far above a login session's usual soft limit of 1024.
  if (auto raised = platform::raiseOpenFileLimit(); raised.isError())
    log.error("열 수 있는 파일 수를 늘리지 못했어요: " + raised.error().text());
  // Orphans of what the node starts (a command's setsid or double-forked processes) come to
  // the node rather than to init: a container's processes are then all in the node's own
  // process tree, found without reading every process of the PC.
  if (auto adopting = platform::ProcessSpawner::becomeSubreaper(); adopting.isError())
    log.error("고아 프로세스를 거두는 설정을 하지 못했어요: " + adopting.error().text());

  Environment agentEnvironment = ClaudeToken::environment(environment, folder);
  auto outside = environment.find(ClaudeToken::environmentKey);
  if ((outside == environment.end() || outside->second.empty()) &&
      agentEnvironment.count(ClaudeToken::environmentKey)) {
    log.info(std::string("저장한 Claude 토큰(") + ClaudeToken::fileName + ")으로 claude를 띄워요");
    const std::filesystem::path home = platform::NodePaths::homeFor(agentEnvironment);
    if (ClaudeOnboarding::markComplete(agentEnvironment, home))
      log.info("claude가 첫 실행 화면(로그인 방법)을 건너뛰게 했어요");
  }

  auto paths = platform::NodePaths::standard(environment);
  if (paths.isError()) fail("데이터 폴더를 만들지 못했어요: " + paths.error().text());
  NodeFolders folders{paths.value().dataDirectory, paths.value().settingsDirectory,
                      paths.value().claudeProjects};

  // Other PCs know the node by node.json's id: a start that cannot read it stops here rather
  // than run (and be known) under another.
  if (auto identity = platform::NodeIdentity::load(folder, clock.wallNow(), log); identity.isError())
    fail("노드를 켜지 못했어요: " + identity.error().text());

  // A node that dies of a fault leaves a record in <data folder>/crash; without one (the
  // folder cannot be made) it still runs.
  platform::CrashRecord::install(folder, clock.wallNow());

  auto secret = AdminSecret::loadOrCreate(folder);
  if (secret.isError()) fail("관리 비밀을 만들지 못했어요: " + secret.error().text());

  std::optional<std::filesystem::path> web;
  if (auto given = line.option("--web"))
    web = std::filesystem::path(*given);
  else
    web = NodeServer::bundledWebDirectory(platform::Autostart::executablePath());

  std::string host = line.option("--listen").value_or("127.0.0.1");
  NodeConfiguration configuration;
  if (auto it = environment.find("VARNEL_CLAUDE_PATH"); it != environment.end())
    configuration.claudePath = it->second;
  configuration.environment = agentEnvironment;
  configuration.fileRoots = line.options("--root");
  // This PC's power: logind on the system bus, the setup through pkexec and this program.
  configuration.power = [](std::shared_ptr<platform::ProcessSpawner> spawner) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return core::PowerSystem::system(
        platform::Logind::system(),
        core::LinuxPowerSetup{.spawner = std::move(spawner), .program = error ? std::string() : self.string()});
  };

  static base::BlockingPool pool(clock);
  auto node = NodeProgram::create(folders, configuration, clock, pool, log);
  static NodeServer server(node, secret.value(), web, pool, log);
  auto candidates = NodePort::candidates(*request, NodePort::remembered(folder));

  auto bound = NodePort::listen(candidates,
                                [&](std::uint16_t port) { return server.start(host, port); });
  if (bound.isError()) {
    std::uint16_t port = line.port();
    auto holders = NodeSweep::portHolders(port);
    if (!holders.empty()) {
      std::string names;
      for (const auto& h : holders) names += (names.empty() ? "" : ", ") + h.description();
      fail("노드를 켜지 못했어요: " + bound.error().text() + ". 포트 " + std::to_string(port) +
           "을(를) 쓰는 프로그램: " + names);
    }
    if (candidates.size() >= 2 && NodePort::isTaken(bound.error()))
      fail("포트 7780–7799를 모두 다른 계정·프로그램이 쓰고 있어 노드를 켜지 못했어요");
    fail("노드를 켜지 못했어요: " + bound.error().text());
  }
  std::uint16_t port = bound.value();
  // The stop signals stay blocked (pending) until here, so a stop that arrives during
  // start-up runs after the server and the node have started, never in their middle.
  static ConsoleStop consoleStop;
  consoleStop.stop = [folder] {
    server.stop();
    // A stopped node's record keeps its port but names no running process.
    (void)NodePort::markStopped(folder, ::getpid());
  };
  platform::StopSignals::listen([] { consoleStop.stopAndExit(); });
  // The desktop app and the short commands find the node through run.json: a node they
  // cannot find is a failure worth a line, even though the node itself keeps serving.
  if (auto written = NodePort::writeRunRecord(folder, port, ::getpid()); written.isError())
    log.error("run.json을 쓰지 못했어요: " + written.error().text());
  if (!candidates.empty() && candidates.front() != 0 && candidates.front() != port)
    log.info("포트 " + std::to_string(candidates.front()) + "은(는) 다른 계정·프로그램이 쓰고 있어 " +
             std::to_string(port) + "에서 들어요");
  log.info("Varnel Code 노드 '" + node.identity().name + "'가 " + host + ":" +
           std::to_string(port) + "에서 듣고 있어요. 데이터: " + folder.string() +
           ", 화면: " + (web ? web->string() : std::string("없음")));
  if (node.areas().pairing.devices().empty())
    log.info("짝지은 기기가 없어요. 화면에서 이 코드를 입력하세요: " + node.areas().pairing.liveCodeOrIssue() +
             " (5분)");
  for (;;) ::pause();
}

// ---- crash-check -----------------------------------------------------------------------
// Proves that crash records are written: arms them on the given folder as the data folder,
// then dies of a fault, leaving "<folder>/crash/varnel-node-….crash".
[[noreturn]] void crashCheckCommand(const CommandLine& line) {
  if (line.arguments().size() < 2) fail("crash-check <폴더>");
  base::SystemClock clock;
  platform::CrashRecord::install(line.arguments()[1], clock.wallNow());
  platform::CrashRecord::crashOnPurpose();
}

// ---- power ------------------------------------------------------------------------------
// `power check` and `power setup --dry-run`: what this PC needs to be woken and used from
// afar, and what the setup would change; nothing is changed from here.
int powerCommand(const CommandLine& line) {
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) fail("자식 프로세스를 띄울 준비를 하지 못했어요: " + spawner.error().text());
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  core::PowerCommandLine::Sources sources{
      .setup = {.spawner = spawner.releaseValue(), .program = error ? std::string() : self.string()}};
  auto result = core::PowerCommandLine::run(line.arguments(), sources);
  if (auto* failure = std::get_if<core::PowerCommandLine::Failure>(&result)) fail(failure->message);
  say(std::get<std::string>(result));
  return 0;
}

// `power-helper`: the setup's root side, started by the node through pkexec (or directly for
// a dry run) with the job and the password on standard input. It takes no other argument:
// under pkexec the arguments come from the unprivileged caller.
int powerHelperCommand(const CommandLine& line) {
  if (line.arguments().size() != 1) fail("power-helper는 다른 인자를 받지 않아요");
  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) fail("자식 프로세스를 띄울 준비를 하지 못했어요: " + spawner.error().text());
  core::PowerHelper::Environment environment{.spawner = spawner.value().get(),
                                             .elevated = ::geteuid() == 0};
  // pkexec names the user who asked; only a plain number is taken.
  if (const char* caller = std::getenv("PKEXEC_UID")) {
    std::string text = caller;
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
      fail("PKEXEC_UID를 읽지 못했어요");
    environment.callerUid = static_cast<uid_t>(std::stoul(text));
  }
  return core::PowerHelper::run(
      0,
      [](const std::string& text) {
        (void)!::write(1, text.data(), text.size());
      },
      environment);
}

int dispatch(const CommandLine& line, const Environment& environment) {
  auto command = line.command();
  // Asked of any command, help only shows its usage: `run --help` must not start a node.
  if (!command || *command == "help") {
    std::cout << usageText() << std::flush;
    return 0;
  }
  if (line.flag("--help") || line.flag("-h")) {
    std::cout << usageOf(*command) << std::flush;
    return 0;
  }
  if (*command == "version") {
    say(std::string(platform::NodeInfo::versionLine()));
    return 0;
  }
  if (*command == "run") return runCommand(line, environment);
  if (*command == "install") return installCommand(line, environment);
  if (*command == "uninstall") return uninstallCommand(line, environment);
  if (*command == "setup") fail("setup(varnelcode)은 macOS에서만 돼요.");
  if (*command == "claude-token") return claudeTokenCommand(line, environment);
  if (*command == "pair") return pairCommand(line, environment);
  if (*command == "devices") return devicesCommand(line, environment);
  if (*command == "unpair") return unpairCommand(line, environment);
  if (*command == "import") return importCommand(line, environment);
  if (*command == "join" || *command == "invite" || *command == "rename" || *command == "control" ||
      *command == "login")
    return netCommand(line, environment);
  if (*command == "port") return portCommand(line, environment);
  if (*command == "crash-check") crashCheckCommand(line);
  if (*command == "power") return powerCommand(line);
  if (*command == "power-helper") return powerHelperCommand(line);
  std::cout << usageText() << std::flush;
  return 2;
}

}  // namespace
}  // namespace varnel::kit

int main(int argc, char** argv) {
  using namespace varnel;
  // Before any thread exists, so every thread inherits the mask and the stop signals reach
  // only the thread that waits for them.
  platform::StopSignals::block();
  ::signal(SIGPIPE, SIG_IGN);
  // The blocking pool's threads each got an allocator arena of their own, and every arena
  // keeps what it once held: ten parallel downloads left the node 47 MiB larger. Two arenas
  // keep that growth near the pieces actually in flight (about 10 MiB there).
  ::mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  kit::CommandLine line(std::move(arguments));
  // The power helper may run as root for an unprivileged caller: it takes no `--env` pairs.
  if (line.command() != "power-helper")
    for (const auto& [name, value] : line.carriedEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  return kit::dispatch(line, platform::currentEnvironment());
}
