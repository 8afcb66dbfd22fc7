#pragma once
// Test helpers shared by the node-file tests: a temporary folder and a line reader.

#include <unistd.h>

#include <string>

#include "base/testing/temp_folder.h"

namespace varnel::platform::testing {

class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("varnel-node") {}
};

// Reads one line (without its line feed) from `fd`.
inline std::string readLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

}  // namespace varnel::platform::testing
