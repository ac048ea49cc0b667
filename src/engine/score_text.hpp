// The text a blurriness score is shown as, everywhere a score is shown.
#pragma once

#include <string>

namespace sharpsift {

// The shortest decimal text that reads back as the same double. Fixed notation from 1e-4 up to
// below 1e16, with ".0" after whole values (612.0, 83.41967296511629, 0.0001); exponent form
// outside that range with at least two exponent digits (1e-05, 1.5e+16); "nan", "inf", "-inf".
std::string format_score(double score);

}  // namespace sharpsift
