// A small 5x7 bitmap font for the simulated desktop's texts.
#pragma once

#include <cstdint>

namespace winsim::detail {

// Seven rows of five bits (bit 4 is the left column) for a character;
// lower case is drawn in capitals, accented letters without the accent.
const uint8_t* glyph(char32_t c);

}  // namespace winsim::detail
