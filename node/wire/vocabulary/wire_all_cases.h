#pragma once
// allCases<E>(): every case of a raw-value enumeration in declaration order, for
// the enumerations whose records offer `allCases` (setup actions, screen
// permissions, onboarding steps, listening-port kinds).
//
//   allCases<WireSetupAction>()   // {Install, Login, LoginConsole, Logout, Recheck}
//
// Thread safety: pure; safe from any thread.

#include <vector>

#include "base/json/coding.h"

namespace varnel::wire {

template <base::RawEnum E>
std::vector<E> allCases() {
  std::vector<E> cases;
  for (const auto& name : enumNames(E{})) cases.push_back(name.value);
  return cases;
}

}  // namespace varnel::wire
