// The rule the agent CLI draws above and below its input box, as tests write it into screens.
#pragma once

#include <string>

namespace varnel::core::testdata {

inline std::string rule() {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "─";
  return out;
}

}  // namespace varnel::core::testdata
