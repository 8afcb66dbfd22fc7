/*
 * Wraps a word in single quotes for a POSIX shell, rewriting each quote inside it.
 */
#include "base/text/shell_quote.h"

namespace varnel::base::text {

std::string shellQuoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace varnel::base::text
