// Whether a code point's Unicode general category is a letter (L) or a number (N): the
// characters a configuration key may hold besides "-" and "_".
#pragma once

namespace tidewing::app::serve {

bool is_letter_or_number(char32_t c);

}  // namespace tidewing::app::serve
