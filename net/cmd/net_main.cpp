#include "net/cmd/net_main.h"

#include <cstdlib>
#include <iostream>

#include "net/cmd/check_command.h"
#include "net/cmd/control_command.h"
#include "net/cmd/relay_command.h"
#include "net/cmd/join_command.h"
#include "net/forward/forwarders.h"
#include "net/mesh/nebula_guard.h"

namespace varnel::net {

std::string netUsage() {
  return "사용법: varnel-net <명령> [플래그]\n"
         "\n"
         "  control serve --dir 폴더 --url 주소|auto|public [--listen :8443] [--stun :3478] [--public-ip IPv4]\n"
         "                [--manage-listen 127.0.0.1:포트 --manage-token-file 파일] [--json] [--parent-stdin]\n"
         "      조정 서버(nebula 등대)와 중계를 켠다. auto면 이 기기의 같은 네트워크 주소를 쓴다.\n"
         "      public이면 STUN으로 알아낸 공인 주소를 쓰고, 공유기(UPnP·NAT-PMP)에 TCP --listen과\n"
         "      UDP --stun을 같은 바깥 포트로 열어 달라고 한다 (1시간 임대, 30분마다 늘리고 끝날 때 지운다;\n"
         "      열지 못해도 서버는 켠다).\n"
         "      관리 API는 공식 서비스가 Bearer 비밀로 쓴다 (127.0.0.1에서만).\n"
         "  control invite --dir 폴더 [--user 이름] [--json]\n"
         "      한 번 쓰는 초대 코드를 만든다 (24시간). --user의 사용자 네트워크가 없으면 만든다.\n"
         "  check-control [--keep 0] [--json]\n"
         "      이 기기가 제어 PC가 될 수 있는지 본다 (바깥에서 TCP 8443·UDP 3478로 들어올 수 있는지).\n"
         "  relay serve --service-key 키 [--listen 127.0.0.1:8490]\n"
         "      중계기를 켠다. 브라우저와 PC 사이에 암호문만 전한다 (/node, /client, /health).\n"
         "  relay key --file 파일 [--json]\n"
         "      이 PC의 중계 키 (이 사용자만 읽게 만든다). 공개 키를 {\"public\":…}로 보여 준다.\n"
         "  VARNEL_MESH_SECRET=비밀 join --dir 폴더 --name 이름 [--invite 코드] [--control-url 주소]\n"
         "                [--node 127.0.0.1:7780] [--port 7780] [--tunnel-port 7781] [--local 127.0.0.1:0]\n"
         "                [--relay-url wss://이름:포트/경로 --relay-service-key 키 --relay-cert-file 파일\n"
         "                 --relay-key-file 파일 [--relay-renew-url 주소]] [--share-key-file 파일]\n"
         "                [--json] [--parent-stdin]\n"
         "      기기 네트워크에 합류한다 (초대 코드는 VARNEL_INVITE로도 받는다). 로컬 창구에서\n"
         "      /peer/<기기 ID>/…로 다른 기기의 노드에, CONNECT <기기 ID>:<포트>로 그 기기 안의 포트에 닿는다.\n"
         "      노드 인증서 파일이 있으면 중계기에 붙어 브라우저 채널을 이 기기의 노드에 넘긴다\n"
         "      (주소나 키가 비면 끈다, 인증서는 수명의 절반에 다시 받는다). --json이면 상태마다\n"
         "      {\"event\":\"relay\",\"relay\":…,\"message\":…}를 알린다. 공유 키 파일을 주면 다른 사람이\n"
         "      공유한 세션을 중계기로 받아 로컬 창구의 /shares와 /peer/<노드 ID>/ws로 연다.\n"
         "  VARNEL_TOKEN=토큰 hook-forward|status-forward|mcp-forward http://127.0.0.1:<포트>/…\n"
         "      WSL 안의 세션이 표준 입력을 이 기기의 노드 경로로 보낸다 (127.0.0.1·localhost만).\n"
         "  version\n"
         "      프로그램 이름과 버전을 보여 준다.\n"
         "\n"
         "  --parent-stdin: stdin이 닫히면(노드가 사라지면) 끝낸다.\n"
         "  --json: 한 줄 JSON으로 알린다. {\"event\":\"ready\",\"url\":…,\"localURL\":…} 뒤에 돌고,\n"
         "          {\"event\":\"error\",\"message\":…} 뒤에 종료 코드 1로 끝난다.\n"
         "          public이면 ready에 \"mapped\"(공유기 포트를 열었는지)와 \"loopback\"(이 기기가 공인 주소로\n"
         "          되돌아 들어왔는지)이 붙는다.\n";
}

int runNet(const std::vector<std::string>& arguments, const NetIO& io) {
  Reporter plain(false, io.out, io.err);
  if (arguments.empty()) {
    plain.errorText(netUsage());
    return kExitUsage;
  }
  const std::string& command = arguments.front();
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "control") return runControl(rest, io);
  if (command == "relay") return runRelay(rest, io);
  if (command == "check-control") return runCheckControl(rest, io, defaultCheckOptions());
  if (command == "join") {
    return runJoin(rest, io, [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    });
  }
  if (command == "hook-forward" || command == "status-forward" || command == "mcp-forward") {
    const char* token = std::getenv("VARNEL_TOKEN");
    return runForward(command, rest, std::cin, io, token != nullptr ? token : "");
  }
  if (command == kNebulaGuardCommand) return runNebulaGuard(rest);
  if (command == "version") {
    plain.line(std::string("varnel-net ") + kNetVersion + "\n");
    return kExitOK;
  }
  plain.errorText("알 수 없는 명령: " + command + "\n");
  return kExitUsage;
}

}  // namespace varnel::net
