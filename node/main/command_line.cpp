#include "node/main/command_line.h"

#include "node/main/node_port.h"
#include "platform/autostart.h"

namespace varnel::kit {

std::optional<std::string> CommandLine::command() const {
  if (arguments_.empty()) return std::nullopt;
  return arguments_.front();
}

std::optional<std::string> CommandLine::option(std::string_view name) const {
  for (std::size_t i = 0; i < arguments_.size(); ++i)
    if (arguments_[i] == name) {
      if (i + 1 < arguments_.size()) return arguments_[i + 1];
      return std::nullopt;
    }
  return std::nullopt;
}

std::vector<std::string> CommandLine::options(std::string_view name) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < arguments_.size(); ++i)
    if (arguments_[i] == name) out.push_back(arguments_[i + 1]);
  return out;
}

bool CommandLine::flag(std::string_view name) const {
  for (const auto& a : arguments_)
    if (a == name) return true;
  return false;
}

std::vector<std::string> CommandLine::operands() const {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < arguments_.size(); ++i) {
    if (arguments_[i] == "--port" || arguments_[i] == "--env") {
      ++i;
      continue;
    }
    if (!arguments_[i].starts_with("--")) out.push_back(arguments_[i]);
  }
  return out;
}

std::uint16_t CommandLine::port() const {
  auto value = option("--port");
  if (!value) return NodePort::standard;
  return NodePort::parse(*value).value_or(NodePort::standard);
}

std::vector<std::string> CommandLine::installedRunArguments(const std::string& cwd) const {
  // A node at login with "auto" takes the next free port when 7780 is another's.
  const bool automatic = option("--port") == "auto";
  std::vector<std::string> arguments{"run", "--port", automatic ? std::string("auto") : std::to_string(port())};
  if (auto listen = option("--listen")) arguments.insert(arguments.end(), {"--listen", *listen});
  if (auto web = option("--web"))
    arguments.insert(arguments.end(), {"--web", platform::Autostart::absolutePath(*web, cwd)});
  for (const auto& root : options("--root"))
    arguments.insert(arguments.end(), {"--root", platform::Autostart::absolutePath(root, cwd)});
  return arguments;
}

std::map<std::string, std::string> CommandLine::carriedEnvironment() const {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < arguments_.size(); ++i) {
    if (arguments_[i] != "--env") continue;
    const std::string& pair = arguments_[i + 1];
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    out[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return out;
}

std::string_view usageText() {
  return "사용법:\n"
         "  varnel-node run [--port 7780|auto] [--listen 127.0.0.1] [--web <PWA 폴더>] "
         "[--root <폴더>]... [--log]\n"
         "      노드를 켜요. 같은 네트워크의 다른 기기에서 화면을 열려면 --listen 0.0.0.0\n"
         "      --port auto는 지난번 포트, 7780, 7781…7799 순서로 골라요. 데이터 폴더 하나에 "
         "노드 하나만 떠요\n"
         "      --web이 없으면 실행 파일 옆 web 폴더를 써요. --log는 1MB마다 넘기는 파일에 "
         "로그를 적어요. 고를 수 있는 폴더: 홈과 각 --root\n"
         "  varnel-node pair [--port 7780]\n"
         "      켜져 있는 노드에서 짝짓기 코드(6자리, 5분)를 받아요. 틀린 코드가 다섯 번 오면 그 코드는 "
         "못 쓰니 다시 받아요\n"
         "  varnel-node devices [--port 7780]\n"
         "      짝지은 기기(이 PC의 앱 포함)의 이름, ID, 짝지은 때를 보여 줘요\n"
         "  varnel-node unpair <기기 이름|ID> [--port 7780]\n"
         "      짝지은 기기를 지워요. 그 기기의 토큰은 바로 못 쓰고 열린 화면 연결도 닫혀요\n"
         "  varnel-node install [run과 같은 옵션] [--stop-folder <폴더>]...   (Linux)\n"
         "      로그인할 때 노드가 창 없이 켜지게 하고 지금도 켜요. 앱을 닫아도 세션은 계속 "
         "돌아요\n"
         "  varnel-node uninstall [--port 7780] [--stop-folder <폴더>]...\n"
         "      로그인 때 켜지지 않게 하고 켜 둔 노드(그 포트의 노드, 등록한 폴더의 노드, "
         "각 --stop-folder의 노드)를 꺼요\n"
         "      노드가 아닌 프로그램이 포트를 쓰면 알려 주기만 하고 끄지 않아요\n"
         "  varnel-node claude-token [--clear]\n"
         "      claude setup-token이 보여 준 토큰을 데이터 폴더에 이 계정만 읽게 저장해요. "
         "켜져 있는 노드는 다시 켜야 써요\n"
         "  varnel-node import <workspaces.json> [--port 7780]\n"
         "      예전 Mac 앱의 workspaces.json에서 이 PC에 폴더가 있는 워크스페이스와 세션을 켜져 "
         "있는 노드로 가져와요\n"
         "  varnel-node join [--port 7780] < 초대 코드 파일\n"
         "      켜져 있는 노드를 표준 입력으로 받은 초대 코드의 기기 네트워크에 넣어요\n"
         "  varnel-node login [--port 7780] < 연결 코드 파일\n"
         "      켜져 있는 노드를 표준 입력으로 받은 연결 코드(VC1.…)의 Varnel Code 계정으로 로그인해요\n"
         "  varnel-node invite [--port 7780]\n"
         "      제어 PC에서 다른 기기가 들어올 초대 코드(한 번 쓰는)를 만들어요\n"
         "  varnel-node rename <이름> [--port 7780]\n"
         "      이 기기의 이름(1~40자)을 바꿔요. 다른 기기 화면에도 보여요\n"
         "  varnel-node control start [--url <주소> | --internet] [--stun <공인 IP:3478>] [--port 7780]\n"
         "      이 기기를 제어 PC로 켜요. --internet이면 밖에서도 찾아오게 해요. 주소가 여럿인 PC는\n"
         "      다른 기기가 닿는 주소를 --stun으로 알려 주세요\n"
         "  varnel-node port open <기기 이름|ID> <포트> [--label 이름] [--port 7780]\n"
         "      다른 기기의 포트를 이 PC의 127.0.0.1에 이어요 (port list로 목록, port close <id|로컬 포트>로 닫기)\n"
         "  varnel-node power check\n"
         "      이 PC를 다른 기기에서 켜고 쓸 준비가 됐는지 봐요\n"
         "  varnel-node power setup --dry-run [--auto-login | --auto-login-off]\n"
         "      자동 설정이 바꿀 것을 보여 줘요. 아무것도 바꾸지 않아요\n"
         "  varnel-node version\n"
         "\n"
         "환경 변수: VARNEL_NODE_DIR(데이터 폴더), VARNEL_NODE_STATE_DIR(로그와 PID 폴더, "
         "기본은 ~/.local/state/varnel-node), VARNEL_CLAUDE_PATH(고정한 claude 실행 파일)\n";
}

std::string usageOf(std::string_view command) {
  const std::string_view all = usageText();
  constexpr std::string_view entry = "  varnel-node ";
  // The commands' lines, then an empty line and the environment paragraph.
  const std::size_t paragraph = all.find("\n\n");
  const std::string_view commands = all.substr(0, paragraph + 1);
  std::string out = "사용법:\n";
  bool taking = false, found = false;
  for (std::size_t start = commands.find('\n') + 1; start < commands.size();) {
    const std::size_t end = commands.find('\n', start);
    const std::string_view line = commands.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(entry)) {
      const std::string_view rest = line.substr(entry.size());
      taking = rest.substr(0, rest.find(' ')) == command;
    }
    if (taking) {
      out.append(line).append("\n");
      found = true;
    }
  }
  if (!found) return std::string(all);
  return out.append(all.substr(paragraph + 1));
}

}  // namespace varnel::kit
