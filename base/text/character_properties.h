#pragma once
// Unicode properties of single scalars, from ICU's character database.
//
// The predicates answer for one scalar (a char32_t); a value that is not a
// scalar (a surrogate, or above U+10FFFF) has none of the properties and the
// category Surrogate or Unassigned.
//
//   generalCategory(U'가')        // GeneralCategory::OtherLetter
//   isWhitespace(U'\u3000')       // true (ideographic space)
//   isNewline(U'\u2028')          // true
//   isInlineWhitespace(U'\n')     // false
//
// Two white-space sets are used for trimming (see whitespace.h):
//   - isInlineWhitespace: general category Zs and U+0009 (what Swift's
//     CharacterSet.whitespaces holds);
//   - isNewline: U+000A ... U+000D, U+0085, U+2028, U+2029 (CharacterSet.newlines).
// Their union is exactly the Unicode White_Space property (isWhitespace).
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <string_view>

namespace varnel::base::text {

// The thirty Unicode general categories (the two-letter code in the comment).
enum class GeneralCategory : std::uint8_t {
  UppercaseLetter,       // Lu
  LowercaseLetter,       // Ll
  TitlecaseLetter,       // Lt
  ModifierLetter,        // Lm
  OtherLetter,           // Lo
  NonspacingMark,        // Mn
  SpacingMark,           // Mc
  EnclosingMark,         // Me
  DecimalNumber,         // Nd
  LetterNumber,          // Nl
  OtherNumber,           // No
  ConnectorPunctuation,  // Pc
  DashPunctuation,       // Pd
  OpenPunctuation,       // Ps
  ClosePunctuation,      // Pe
  InitialPunctuation,    // Pi
  FinalPunctuation,      // Pf
  OtherPunctuation,      // Po
  MathSymbol,            // Sm
  CurrencySymbol,        // Sc
  ModifierSymbol,        // Sk
  OtherSymbol,           // So
  SpaceSeparator,        // Zs
  LineSeparator,         // Zl
  ParagraphSeparator,    // Zp
  Control,               // Cc
  Format,                // Cf
  Surrogate,             // Cs
  PrivateUse,            // Co
  Unassigned,            // Cn
};

GeneralCategory generalCategory(char32_t scalar);
// The two-letter code ("Lu", "Zs", ...), for logs and test names.
std::string_view generalCategoryCode(GeneralCategory category);

// Unicode White_Space: tab, line breaks, space separators and U+0085.
bool isWhitespace(char32_t scalar);
// U+000A ... U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t scalar);
// General category Zs, and U+0009: white space that is not a line break.
bool isInlineWhitespace(char32_t scalar);
// Unicode Default_Ignorable_Code_Point (zero-width joiner, variation selectors,
// soft hyphen, ...): characters drawn as nothing unless supported.
bool isDefaultIgnorable(char32_t scalar);
// General categories L* (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t scalar);
// General categories N* (Nd, Nl, No).
bool isNumber(char32_t scalar);
// General categories L*, M* and N*: a combining mark belongs with the letter it
// sits on, as in Swift's CharacterSet.alphanumerics.
bool isAlphanumeric(char32_t scalar);
// Unicode Uppercase property.
bool isUppercase(char32_t scalar);

}  // namespace varnel::base::text
