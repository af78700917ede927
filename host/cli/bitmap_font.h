// A tiny built-in 5x7 bitmap font for axis labels in pictures: digits, lower-case letters, a
// few capitals and punctuation. Each glyph sits in a 6x8 cell (one column and one row of
// spacing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quenra_cli {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;

// Rows of a glyph, top first; bit 4 is the leftmost column. Unknown characters are blank;
// capitals without a glyph of their own use the lower-case one.
const uint8_t* GlyphRows(char c);

// Width in pixels of text drawn at the given scale.
int TextWidth(const std::string& text, int scale);

// Calls plot(x, y) for every lit pixel of text with its top-left corner at (x, y).
void DrawText(const std::string& text, int x, int y, int scale, const std::function<void(int, int)>& plot);

}  // namespace quenra_cli
