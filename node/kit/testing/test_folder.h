#pragma once
// TestFolder: a fresh temporary folder for one test, removed with everything in it when
// the test ends. Test support only.

#include "base/testing/temp_folder.h"

namespace varnel::kit::testing {

class TestFolder : public test_support::TempFolder {
 public:
  TestFolder() : TempFolder("varnel-kit") {}
};

}  // namespace varnel::kit::testing
