// Tests of the text a score is shown as.
#include "engine/score_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace sharpsift {
namespace {

// Checks format_score in two ways: fixed pairs pin the exact text of chosen doubles, and a loop
// parses the text of 2000 generated doubles and compares the results. Each pair becomes a test of
// its own through the parameterised suite.
struct TextCase {
    double value;
    const char* text;
};

class ScoreText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScoreText, ShortestRoundTripText) { EXPECT_EQ(format_score(GetParam().value), GetParam().text); }

// The pairs sit on both sides of each switch to an exponent: 1e-4 is written out but 1e-5 is not,
// and 9999999999999998.0 is written out but 1e16 is not.
INSTANTIATE_TEST_SUITE_P(
    Values, ScoreText,
    ::testing::Values(TextCase{612.0, "612.0"}, TextCase{600.0, "600.0"}, TextCase{0.0, "0.0"},
                      TextCase{-0.0, "-0.0"}, TextCase{83.41967296511629, "83.41967296511629"},
                      TextCase{0.1, "0.1"}, TextCase{0.1 + 0.2, "0.30000000000000004"},
                      TextCase{1e-4, "0.0001"}, TextCase{1.5e-4, "0.00015"}, TextCase{1e-5, "1e-05"},
                      TextCase{2.5e-7, "2.5e-07"}, TextCase{1e16, "1e+16"},
                      TextCase{1.2345e16, "1.2345e+16"}, TextCase{9999999999999998.0, "9999999999999998.0"},
                      TextCase{123456789012345.6, "123456789012345.6"}, TextCase{1e22, "1e+22"},
                      TextCase{5e-324, "5e-324"}, TextCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      TextCase{-272.5, "-272.5"}, TextCase{50000.0, "50000.0"},
                      TextCase{std::numeric_limits<double>::infinity(), "inf"},
                      TextCase{-std::numeric_limits<double>::infinity(), "-inf"},
                      TextCase{std::numeric_limits<double>::quiet_NaN(), "nan"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Whatever the value, the text reads back as the very same double.
TEST(ScoreTextRoundTrip, ReadsBackExactly) {
    double value = 1.0 / 3.0;
    for (int i = 0; i < 2000; ++i) {
        value = value * 1.7 + 0.0123456789 * i;
        // Drops the growing value to about 1e-5, so small numbers in exponent form are covered too
        // and the value never overflows.
        if (value > 1e30) value /= 1e35;
        const std::string text = format_score(value);
        // A failed parse leaves this at 0, which no generated value equals, so the comparison
        // below catches it.
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(back, value) << text;
    }
}

}  // namespace
}  // namespace sharpsift
