// The shortest decimal text that reads back as the same score.
#include "engine/score_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sharpsift {

std::string format_score(double score) {
    // Both special values must leave here, because the parsing below relies on digits and an 'e'.
    if (std::isnan(score)) return "nan";
    if (std::isinf(score)) return score < 0 ? "-inf" : "inf";

    // Shortest round-trip digits, in the form [-]d[.ddd]e(+|-)XX.
    std::array<char, 64> buffer{};
    // The longest shortest form of a double, such as -2.2250738585072014e-308, has 24 characters,
    // so 64 are enough.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), score,
                                      std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

    const bool negative = text.front() == '-';
    const std::size_t e_pos = text.find('e');
    std::string digits;
    // Keeps the bare digits: -8.341e+01 gives 8341, with the sign held in negative.
    for (char c : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // std::from_chars accepts a minus but no plus, so a plus is skipped: e+16 is read from 16,
    // e-05 from -05.
    std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);

    // Position of the decimal point relative to the digits: value = 0.DIGITS * 10^point.
    const int point = exponent + 1;
    std::string out = negative ? "-" : "";
    // 0.0001 has exponent -4 and point -3, so it stays fixed; 1e16 has point 17 and takes the
    // exponent form.
    if (point > -4 && point <= 16) {
        const int count = static_cast<int>(digits.size());
        if (point <= 0) {
            // For 0.0001, point -3 puts three zeros before the digit 1.
            out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
        } else if (point >= count) {
            // 1500 has the digits 15 and point 4, so two zeros are added before ".0". Zero has
            // digit 0 and point 1, which gives 0.0.
            out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
        }
        return out;
    }
    out.append(digits, 0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

}  // namespace sharpsift
