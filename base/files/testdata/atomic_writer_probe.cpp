// atomic_writer_probe FILE: rewrites FILE with replaceFile in an endless loop, each
// version a header line "<n> <length>\n" and <length> copies of one letter chosen by n;
// the test kills it with SIGKILL at random moments and checks that FILE is always whole.
//
// atomic_writer_probe --create FILE: creates FILE with createNewFile, 4 MiB of 'x', under a
// file size limit of 1 MiB, so the kernel stops it with SIGXFSZ half way through the write.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/files/atomic_file.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--create") {
    const rlimit limit{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    ::signal(SIGXFSZ, SIG_DFL);
    (void)varnel::base::createNewFile(argv[2], std::string(4 << 20, 'x'));
    return 0;  // not stopped: the test says so
  }
  if (argc != 2) return 2;
  for (unsigned long n = 1;; ++n) {
    const size_t length = 1000 + (n * 7919) % 200000;
    std::string body(length, static_cast<char>('a' + n % 26));
    std::string text = std::to_string(n) + " " + std::to_string(length) + "\n" + body;
    if (varnel::base::replaceFile(argv[1], text).isError()) return 3;
    if (n == 1) {
      std::printf("started\n");
      std::fflush(stdout);
    }
  }
}
