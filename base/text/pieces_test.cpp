/*
 * Splits texts with separators at the front, in the middle, at the end and doubled, and expects
 * only the non-empty pieces, in order.
 */
#include "base/text/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(Pieces, DropsEmptyPiecesAtEveryPosition) {
  struct Case {
    // Owned by the case, because the returned pieces view it.
    std::string text;
    char separator;
    std::vector<std::string_view> pieces;
  };
  const std::vector<Case> cases = {
      {"", '/', {}},
      {"/", '/', {}},
      {"///", '/', {}},
      {"abc", '/', {"abc"}},
      {"/hook/abc", '/', {"hook", "abc"}},
      {"hook//abc/", '/', {"hook", "abc"}},
      {"::A::B:", ':', {"A", "B"}},
      {"a/b:c", ':', {"a/b", "c"}},
      {"x", 'x', {}},
  };
  // "a/b:c" split at ':' keeps its slash: only the given separator cuts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nonEmptyPieces(c.text, c.separator), c.pieces);
  }
}

}  // namespace
}  // namespace varnel::base::text
