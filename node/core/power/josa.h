#pragma once
// Josa: the Korean particle after a word (a PC's name), chosen by whether a Korean reading
// of its last character ends in a final consonant.
//
//   Josa::objectParticle("집")   // "을"
//   Josa::objectParticle("PC")   // "를"   (C is read without a final consonant)
//   Josa::objectParticle("pc")   // "을(를)" (lower-case letters: no answer)
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace varnel::core {

struct Josa {
  // After trimming horizontal white space (not line breaks): a Hangul syllable answers
  // whether it has a final consonant; the digits 0, 1, 3, 6, 7, 8 and the upper-case
  // letters L, M, N, R answer true, other digits and upper-case letters false; anything
  // else (lower-case letters, other scripts, punctuation, nothing) gives no answer.
  static std::optional<bool> endsWithConsonant(std::string_view word);

  // "을", "를" or "을(를)".
  static std::string objectParticle(std::string_view word);
  // "과", "와" or "과(와)".
  static std::string withParticle(std::string_view word);
};

}  // namespace varnel::core
