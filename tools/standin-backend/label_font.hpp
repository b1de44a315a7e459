#pragma once

// The stand-in's label font: 5 by 7 dots for digits, Latin capitals (small letters are drawn as
// capitals), the space and ( ) - _ . : / # ? + , — any other byte is drawn as "?".
// Thread contract: a plain function over constant data.

namespace orvik::standin {

inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 7;

// Whether the dot at `row` (0 at the top, below kGlyphRows) and `column` (0 at the left, below
// kGlyphColumns) of the glyph of `c` is dark.
[[nodiscard]] bool glyph_dot(char c, int row, int column);

}  // namespace orvik::standin
