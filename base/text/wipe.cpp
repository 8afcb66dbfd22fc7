#include "base/text/wipe.h"

#include <string.h>

namespace varnel::base::text {

void wipeText(std::string& text) noexcept {
  // Growing to the capacity never reallocates.
  text.resize(text.capacity());
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace varnel::base::text
