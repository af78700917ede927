// A tiny built-in 5x7 bitmap font for the text of pictures: digits, letters of both cases and
// the printable ASCII punctuation that file names and labels use. Each glyph sits in a 6x8 cell
// (one column and one row of spacing). Text is UTF-8: a character beyond ASCII takes one cell
// and shows as '?'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quenra_cli {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;

// Rows of a glyph, top first; bit 4 is the leftmost column. Unknown characters are blank.
const uint8_t* GlyphRows(char c);

// Characters of UTF-8 text (bytes that start a character).
int CharacterCount(const std::string& text);
// Width in pixels of text drawn at the given scale.
int TextWidth(const std::string& text, int scale);

// Calls plot(x, y) for every lit pixel of text with its top-left corner at (x, y).
void DrawText(const std::string& text, int x, int y, int scale, const std::function<void(int, int)>& plot);
// The same turned a quarter left, reading upwards, as on a vertical axis: (x, y) is the
// bottom-left corner, the text is kGlyphHeight * scale wide and TextWidth(text, scale) tall.
void DrawTextUpwards(const std::string& text, int x, int y, int scale, const std::function<void(int, int)>& plot);

}  // namespace quenra_cli
