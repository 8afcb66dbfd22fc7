#include "net/cmd/net_main.h"

#include <unistd.h>

namespace varnel::net {

NetIO NetIO::standard() {
  auto write = [](int fd) {
    return [fd](std::string_view text) {
      while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  };
  return {write(STDOUT_FILENO), write(STDERR_FILENO)};
}

std::string netUsage() {
  return "사용법: varnel-net <명령> [플래그]\n"
         "\n"
         "  version\n"
         "      프로그램 이름과 버전을 보여 준다.\n";
}

int runNet(const std::vector<std::string>& arguments, const NetIO& io) {
  Reporter plain(false, io.out, io.err);
  if (arguments.empty()) {
    plain.errorText(netUsage());
    return kExitUsage;
  }
  const std::string& command = arguments.front();
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "version") {
    plain.line(std::string("varnel-net ") + kNetVersion + "\n");
    return kExitOK;
  }
  plain.errorText("알 수 없는 명령: " + command + "\n");
  return kExitUsage;
}

}  // namespace varnel::net
