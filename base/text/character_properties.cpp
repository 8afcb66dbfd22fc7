/*
 * Classifies single code points by looking them up in ICU's character database, with plain
 * comparisons for ASCII and for the small fixed set of line breaks. Binary properties go through
 * hasProperty and groups of categories through categoryMask; both turn away non-scalar values
 * before ICU is called, so the predicates built on them answer false. generalCategory applies a
 * looser check, because a surrogate has a category of its own to report. Nothing is kept between
 * calls.
 */
#include "base/text/character_properties.h"

#include <unicode/uchar.h>

#include "base/text/utf8.h"

namespace varnel::base::text {
namespace {

// ICU's UCharCategory has its own order; map it explicitly rather than rely on it.
GeneralCategory fromIcu(std::int8_t type) {
  // ICU's code for an unassigned code point has no case of its own and takes the default, as would
  // a type value not listed here.
  switch (type) {
    case U_UPPERCASE_LETTER: return GeneralCategory::UppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::LowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::TitlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::ModifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::OtherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::NonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::SpacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::EnclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::DecimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::LetterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::OtherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::ConnectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::DashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::OpenPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::ClosePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::InitialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::FinalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::OtherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::MathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::CurrencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::ModifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::OtherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::SpaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::LineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::ParagraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::Control;
    case U_FORMAT_CHAR: return GeneralCategory::Format;
    case U_SURROGATE: return GeneralCategory::Surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::PrivateUse;
    default: return GeneralCategory::Unassigned;
  }
}

// The scalar check has to come first: UChar32 is a signed 32-bit type, so a very large char32_t
// would turn negative in the cast.
bool hasProperty(char32_t scalar, UProperty property) {
  return isScalarValue(scalar) && u_hasBinaryProperty(static_cast<UChar32>(scalar), property);
}

// Returns a mask with the single bit of the scalar's category, so a caller can test a whole group
// with one AND. For '7' it is the Nd bit, which lies inside U_GC_N_MASK but outside U_GC_L_MASK.
// The 0 for a non-scalar matches no group.
std::uint32_t categoryMask(char32_t scalar) {
  if (!isScalarValue(scalar)) return 0;
  return U_GET_GC_MASK(static_cast<UChar32>(scalar));
}

}  // namespace

GeneralCategory generalCategory(char32_t scalar) {
  // Only values above the maximum stop here. 0xD800 passes on to ICU and comes back as Surrogate,
  // while 0x110000 gives Unassigned.
  if (scalar > kMaxScalar) return GeneralCategory::Unassigned;
  return fromIcu(u_charType(static_cast<UChar32>(scalar)));
}

std::string_view generalCategoryCode(GeneralCategory category) {
  // Indexed by the enumerator's numeric value, so the order must match the declaration of
  // GeneralCategory: UppercaseLetter is 0 and gives "Lu", Unassigned is 29 and gives "Cn". A
  // category added or moved there needs the same change here.
  static constexpr std::string_view kCodes[] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
      "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  return kCodes[static_cast<std::size_t>(category)];
}

bool isWhitespace(char32_t scalar) {
  // Settles ASCII without a lookup: the space, and the run from tab to carriage return. U+0085
  // lies above this range and is left to ICU.
  if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
  return hasProperty(scalar, UCHAR_WHITE_SPACE);
}

bool isNewline(char32_t scalar) {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
         scalar == 0x2029;
}

bool isInlineWhitespace(char32_t scalar) {
  // Tab has the category Cc, not Zs, so the mask test below would miss it; this branch is what
  // lets it in.
  if (scalar < 0x80) return scalar == ' ' || scalar == '\t';
  return (categoryMask(scalar) & U_GC_ZS_MASK) != 0;
}

bool isDefaultIgnorable(char32_t scalar) {
  return hasProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool isLetter(char32_t scalar) { return (categoryMask(scalar) & U_GC_L_MASK) != 0; }

bool isNumber(char32_t scalar) { return (categoryMask(scalar) & U_GC_N_MASK) != 0; }

// Including the marks means U+0301 counts even on its own, and so does the variation selector
// U+FE0F, although it is also default-ignorable.
bool isAlphanumeric(char32_t scalar) {
  return (categoryMask(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The property is wider than the category Lu: the Roman numeral U+2160 is a letter number (Nl) and
// still has it.
bool isUppercase(char32_t scalar) { return hasProperty(scalar, UCHAR_UPPERCASE); }

}  // namespace varnel::base::text
