// Test support, for test programs only: TempFolder, a fresh folder under the temporary
// folder for one test, removed with everything in it when the TempFolder ends (also when
// an assertion leaves the test early). Header-only, like the rest of base/testing.
//
//   varnel::test_support::TempFolder folder("varnel-kit");
//   writeFile(folder.path() / "node.json", "{}");
//
// Thread safety: a plain value; make and end it on one thread.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace varnel::test_support {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "varnel-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Every test after this would write somewhere it must not: stop here.
      std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnel::test_support
