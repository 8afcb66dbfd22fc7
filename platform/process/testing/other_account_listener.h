// Test support, for test programs only: a loopback listener of another account (uid 65534
// through setpriv, so the test runs as root), for checks that a secret goes only to this
// account's listener. It prints its port, then each connection's first bytes in hex (up to
// the end of a request head), answering each with `answer` when one is given; a connection
// that sends "END" ends it. It is a RunningChild: started through a spawner of its own and
// killed with its group when the test leaves early. Header-only.
//
//   process_testing::OtherAccountListener other(httpAnswer);
//   auto port = other.port();                  // nothing when it did not start
//   ... the code under test calls 127.0.0.1:*port ...
//   auto heads = other.end();                  // the request heads that came before
//
// Thread safety: a plain value; make, use and end it on one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/testing/running_child.h"

namespace varnel::platform::process_testing {

class OtherAccountListener {
 public:
  explicit OtherAccountListener(std::string_view answer = {})
      : peer_({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
               script(answer)}) {
    if (peer_.pid() <= 0) return;
    const std::string line = peer_.line();
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
  }

  std::optional<std::uint16_t> port() const { return port_; }

  // Sends "END" on a connection of its own, then gives the heads of the connections before
  // it, in order, and waits for the listener's end (nothing when it did not end well).
  std::optional<std::vector<std::string>> end() {
    if (!port_) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, "END", 3, MSG_NOSIGNAL) == 3;
    std::vector<std::string> heads;
    bool ended = false;
    // Each connection's line starts with "=" (one that sent nothing is "=" alone); no line
    // is the end of the output or no line in time.
    for (std::string line = sent ? peer_.line() : ""; line.starts_with("="); line = peer_.line()) {
      if (line == "=454e44") {  // "END"
        ended = true;
        break;
      }
      std::string head;
      for (std::size_t i = 1; i + 1 < line.size(); i += 2)
        head += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      heads.push_back(std::move(head));
    }
    ::close(fd);
    if (!ended || peer_.wait() != ExitStatus{}) return std::nullopt;
    return heads;
  }

 private:
  static std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
  static std::string script(std::string_view answer) {
    return "import socket\n"
           "s = socket.socket()\n"
           "s.bind((\"127.0.0.1\", 0))\n"
           "s.listen(8)\n"
           "print(s.getsockname()[1], flush=True)\n"
           "answer = bytes.fromhex(\"" + hex(answer) + "\")\n"
           "while True:\n"
           "    c, _ = s.accept()\n"
           "    data = b\"\"\n"
           "    while b\"\\r\\n\\r\\n\" not in data and b\"END\" not in data:\n"
           "        chunk = c.recv(65536)\n"
           "        if not chunk: break\n"
           "        data += chunk\n"
           "    print(\"=\" + data.hex(), flush=True)\n"
           "    if b\"END\" in data: break\n"
           "    if answer: c.sendall(answer)\n"
           "    c.close()\n";
  }

  RunningChild peer_;
  std::optional<std::uint16_t> port_;
};

}  // namespace varnel::platform::process_testing
