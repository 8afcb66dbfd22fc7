#pragma once
// Unicode normalization: canonical composition (NFC) and decomposition (NFD),
// and canonical equivalence of two texts.
//
// The same text can arrive in different forms: macOS file names and some IMEs
// write Hangul as jamo ("한" as U+1112 U+1161 U+11AB) where others send the
// composed syllable (U+D55C). Names and mentions are compared in NFC; two texts
// are canonically equivalent when their NFD forms are equal.
//
//   toNfc("\u1112\u1161\u11AB")                    // "\uD55C" (한)
//   toNfd("\u00E9")                                // "e\u0301"
//   canonicallyEquivalent("\u00C5", "A\u030A")     // true
//
// Input that is not well-formed UTF-8 is repaired first (U+FFFD, see utf8.h);
// the results are always well formed.
//
// Thread safety: pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace varnel::base::text {

std::string toNfc(std::string_view text);
std::string toNfd(std::string_view text);
bool isNfc(std::string_view text);

// True when the texts are equal after NFD.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace varnel::base::text
