#pragma once
// Quoting one word for a POSIX shell (sh -c scripts, hook commands):
//
//   shellQuoted("it's")   // 'it'\''s'
//   shellQuoted("")       // ''
//
// The whole word goes inside single quotes, where the shell expands nothing; each single
// quote in it closes the quotes, adds an escaped quote and opens them again.
//
// Thread safety: pure function; safe from any thread.

#include <string>
#include <string_view>

namespace varnel::base::text {

std::string shellQuoted(std::string_view word);

}  // namespace varnel::base::text
