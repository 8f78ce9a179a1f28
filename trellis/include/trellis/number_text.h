// Numbers as the runtime writes them into texts (accessible values, bound texts): always in
// plain positional digits, never in exponent form, which screen readers spell out letter by
// letter.
#pragma once

#include <string>

namespace trellis {

// Below 2^24 in magnitude, the fewest digits that read back as the same single-precision value;
// from there on, those that read back as the same double (every integer digit of it). Integral
// values have no decimal point: 0.25 gives "0.25", 1 gives "1", 1/75000 "0.000013333333".
std::string number_text(double value);

} // namespace trellis
