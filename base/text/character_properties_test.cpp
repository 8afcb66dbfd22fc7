/*
 * Checks the character predicates in two ways: by tables of chosen code points, and by a sweep
 * over the whole code space. The tables pin down exact answers, mostly at places where categories
 * and properties are easy to confuse. The sweep checks how three of the predicates relate to each
 * other, which no list of samples could prove. Code points are cast to integers in the failure
 * messages, so a failing one appears as a decimal number.
 */
#include "base/text/character_properties.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

// One sample stands for each of the thirty categories, and 0x110000 is added as a second
// Unassigned case because it lies outside the code space.
TEST(CharacterProperties, EveryGeneralCategory) {
  struct Case {
    // Holds plain integers as well as character literals: 0xD800 has to be written as a number,
    // since C++ does not allow a universal character name for a surrogate.
    char32_t scalar;
    GeneralCategory category;
  };
  using G = GeneralCategory;
  const std::vector<Case> cases = {
      {U'A', G::UppercaseLetter},       {U'a', G::LowercaseLetter},
      {U'\u01C5', G::TitlecaseLetter},  {U'\u02B0', G::ModifierLetter},
      {U'가', G::OtherLetter},          {U'\u0301', G::NonspacingMark},
      {U'\u0903', G::SpacingMark},      {U'\u20DD', G::EnclosingMark},
      {U'7', G::DecimalNumber},         {U'\u2160', G::LetterNumber},
      {U'\u00BD', G::OtherNumber},      {U'_', G::ConnectorPunctuation},
      {U'-', G::DashPunctuation},       {U'(', G::OpenPunctuation},
      {U')', G::ClosePunctuation},      {U'\u00AB', G::InitialPunctuation},
      {U'\u00BB', G::FinalPunctuation}, {U'!', G::OtherPunctuation},
      {U'+', G::MathSymbol},            {U'\u20A9', G::CurrencySymbol},
      {U'^', G::ModifierSymbol},        {U'\U0001F600', G::OtherSymbol},
      {U' ', G::SpaceSeparator},        {U'\u2028', G::LineSeparator},
      {U'\u2029', G::ParagraphSeparator}, {U'\n', G::Control},
      {U'\u200D', G::Format},           {0xD800, G::Surrogate},
      {U'\uE000', G::PrivateUse},       {0x0378, G::Unassigned},
      {0x110000, G::Unassigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    // Comparing the two-letter codes makes a failure readable, such as "Lu" against "Ll". The
    // codes are all different, so equal codes mean equal categories.
    EXPECT_EQ(generalCategoryCode(generalCategory(c.scalar)), generalCategoryCode(c.category));
  }
}

TEST(CharacterProperties, Predicates) {
  struct Case {
    char32_t scalar;
    // The rows below fill these flags by position, so a change of order here must be made in every
    // row as well.
    bool whitespace, newline, inlineWhitespace, ignorable, letter, number, alphanumeric;
  };
  // Several rows guard a near miss. U+200B is called a space but is a format character, so it is
  // ignorable and not white space. U+001F is a control character outside the white-space run that
  // ends at U+000D. U+FE0F is both ignorable and alphanumeric, because its category is Mn.
  const std::vector<Case> cases = {
      //  scalar     ws     nl     inl    ign    let    num    alnum
      {U' ', true, false, true, false, false, false, false},
      {U'\t', true, false, true, false, false, false, false},
      {U'\n', true, true, false, false, false, false, false},
      {U'\r', true, true, false, false, false, false, false},
      {U'\v', true, true, false, false, false, false, false},
      {U'\f', true, true, false, false, false, false, false},
      {U'\u0085', true, true, false, false, false, false, false},
      {U'\u00A0', true, false, true, false, false, false, false},
      {U'\u3000', true, false, true, false, false, false, false},
      {U'\u2028', true, true, false, false, false, false, false},
      {U'\u2029', true, true, false, false, false, false, false},
      {U'\u200B', false, false, false, true, false, false, false},  // zero width space
      {U'\uFEFF', false, false, false, true, false, false, false},
      {U'\u200D', false, false, false, true, false, false, false},
      {U'\u00AD', false, false, false, true, false, false, false},
      {U'\uFE0F', false, false, false, true, false, false, true},  // a mark
      {U'\u180E', false, false, false, true, false, false, false},  // no longer white space
      {U'\u001F', false, false, false, false, false, false, false},
      {U'a', false, false, false, false, true, false, true},
      {U'가', false, false, false, false, true, false, true},
      {U'\u1112', false, false, false, false, true, false, true},  // a conjoining jamo
      {U'7', false, false, false, false, false, true, true},
      {U'\u0661', false, false, false, false, false, true, true},
      {U'\u2460', false, false, false, false, false, true, true},  // circled one
      {U'\u0301', false, false, false, false, false, false, true},
      {U'_', false, false, false, false, false, false, false},
      {0xD800, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    EXPECT_EQ(isWhitespace(c.scalar), c.whitespace);
    EXPECT_EQ(isNewline(c.scalar), c.newline);
    EXPECT_EQ(isInlineWhitespace(c.scalar), c.inlineWhitespace);
    EXPECT_EQ(isDefaultIgnorable(c.scalar), c.ignorable);
    EXPECT_EQ(isLetter(c.scalar), c.letter);
    EXPECT_EQ(isNumber(c.scalar), c.number);
    EXPECT_EQ(isAlphanumeric(c.scalar), c.alphanumeric);
  }
  // Uppercase has no column in the table. These lines cover an ASCII letter, an accented one, a
  // lowercase one and a letter from a script without case.
  EXPECT_TRUE(isUppercase(U'A'));
  EXPECT_TRUE(isUppercase(U'\u00C9'));
  EXPECT_FALSE(isUppercase(U'a'));
  EXPECT_FALSE(isUppercase(U'가'));
}

// The two trimming sets together are exactly Unicode White_Space, over the
// whole code space.
TEST(CharacterProperties, InlineWhitespaceAndNewlinesPartitionWhiteSpace) {
  // The upper bound is included, which makes 1,114,112 values. Surrogates are among them; all
  // three predicates answer false there, so both checks hold.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool inlineWs = isInlineWhitespace(c);
    const bool newline = isNewline(c);
    // ASSERT ends the test at the first bad value, where EXPECT could report over a million
    // failures. This line rules out overlap; the next one requires white space to be in one of the
    // two sets and everything else in neither.
    ASSERT_FALSE(inlineWs && newline) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(isWhitespace(c), inlineWs || newline) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace varnel::base::text
