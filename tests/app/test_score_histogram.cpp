// Tests of the score histogram's bins, axis and threshold position.
#include "app/results/score_histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sharpsift::gui {
namespace {

// Ten bins per decade on 1 to 10^6: bin i starts at 10^(i/10).
struct BinCase {
    double score;
    int bin;
};

class BinOf : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinOf, PutsAScoreInItsTenthOfADecade) {
    ScoreHistogram histogram;
    EXPECT_EQ(histogram.bin_of(GetParam().score), GetParam().bin) << GetParam().score;
}

INSTANTIATE_TEST_SUITE_P(Cases, BinOf,
                         ::testing::Values(BinCase{0.0, 0},              // below the axis: first bin
                                           BinCase{0.5, 0},              // likewise
                                           BinCase{1.0, 0},
                                           BinCase{1.2589, 0},           // just under 10^0.1 = 1.25893
                                           BinCase{1.25893, 1},          // just over it
                                           BinCase{10.0, 10},            // a decade starts its own bin
                                           BinCase{9.9999, 9},
                                           BinCase{600.0, 27},           // log10(600) = 2.778
                                           BinCase{631.0, 28},           // 10^2.8 = 630.96
                                           BinCase{50000.0, 46},         // log10(50000) = 4.699
                                           BinCase{999999.0, 59},        // last bin
                                           BinCase{5e7, 59}));           // beyond the axis: clamped

TEST(ScoreHistogram, CountsEveryScoreInExactlyOneBin) {
    ScoreHistogram histogram;
    histogram.add({0.0, 3.0, 3.1, 600.0, 599.0, 610.0, 700.0, 20000.0});
    histogram.add({1.0, 650.0});
    EXPECT_EQ(histogram.size(), 10u);
    std::size_t total = 0;
    for (int bin = 0; bin < histogram.bins(); ++bin) total += histogram.count(bin);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(histogram.count(0), 2u);   // 0.0 and 1.0
    EXPECT_EQ(histogram.count(4), 2u);   // 3.0 and 3.1: 10^0.4 = 2.512 to 10^0.5 = 3.162
    EXPECT_EQ(histogram.count(27), 3u);  // 599, 600, 610: 501.2 to 631.0
    EXPECT_EQ(histogram.count(28), 2u);  // 650, 700: 631.0 to 794.3
    EXPECT_EQ(histogram.count(43), 1u);  // 20000: log10 = 4.301
    EXPECT_EQ(histogram.max_count(), 3u);
}

TEST(ScoreHistogram, CountsBelowTheThresholdStrictly) {
    ScoreHistogram histogram;
    histogram.add({599.0, 600.0, 600.0, 610.0, 100.0});
    EXPECT_EQ(histogram.count_below(600.0), 2u);  // 100 and 599: a score equal to the threshold is not below
    EXPECT_EQ(histogram.count_below(601.0), 4u);
    // In the bin holding the threshold, only its scores under the threshold are the warning part.
    EXPECT_EQ(histogram.below_in_bin(27, 600.0), 1u);
    EXPECT_EQ(histogram.below_in_bin(27, 1000.0), 4u);
    EXPECT_EQ(histogram.below_in_bin(20, 600.0), 1u);  // 100 sits at the start of bin 20
    EXPECT_EQ(histogram.below_in_bin(27, 1.0), 0u);

    // Kept or moved rows are left out of what a filter would move, not out of the bins.
    EXPECT_EQ(histogram.moving_in_bin(27, 1000.0), 4u);
    histogram.add_exempt(599.0);
    histogram.add_exempt(610.0);
    EXPECT_EQ(histogram.moving_in_bin(27, 1000.0), 2u);
    EXPECT_EQ(histogram.moving_in_bin(27, 600.0), 0u);   // 599 is exempt; 600 is not below 600
    EXPECT_EQ(histogram.count(27), 4u);
    histogram.remove_exempt(599.0);
    EXPECT_EQ(histogram.moving_in_bin(27, 600.0), 1u);
    EXPECT_EQ(histogram.moving_in_bin(20, 600.0), 1u);   // 100, never exempt

    histogram.clear();
    EXPECT_TRUE(histogram.empty());
    EXPECT_EQ(histogram.max_count(), 0u);
    EXPECT_EQ(histogram.count_below(600.0), 0u);
    EXPECT_EQ(histogram.moving_in_bin(27, 1000.0), 0u);
}

// The axis spans the decades of the scores and the threshold, whatever the metric's range.
TEST(ScoreHistogram, AxisSpansTheDecadesOfTheScoresAndTheThreshold) {
    const struct {
        const char* what;
        std::vector<double> scores;
        double threshold;
        int first, last, bins_per_decade;
    } cases[] = {
        {"focus scores 25-80, threshold 59", {25.0, 41.0, 59.5, 80.0}, 59, 1, 2, 40},
        {"laplacian, 50 to 5000", {50.0, 600.0, 4999.0}, 600, 1, 4, 13},
        {"a threshold far above the scores", {25.0, 80.0}, 600, 1, 3, 20},
        {"a threshold far below them", {2500.0, 8000.0}, 5, 0, 4, 10},
        {"fourier", {12000.0, 48000.0, 95000.0}, 50000, 4, 5, 40},
        {"a score of exactly 100 starts its decade", {100.0}, 100, 2, 3, 40},
        {"0 has no place on a log axis", {0.0, 0.02, 3.0e6}, 600, -2, 7, 10},
        {"tiny scores stop at 10^-3", {1e-9, 0.5}, 0, -3, 0, 13},
        {"huge ones at 10^10", {5.0}, 2e15, 0, 10, 10},
        {"no scores: the threshold's decade", {}, 600, 2, 3, 40},
        {"nothing at all: 1 to 10^6", {}, 0, 0, 6, 10},
        {"only zeros", {0.0, 0.0}, 0, 0, 6, 10},
    };
    for (const auto& c : cases) {
        ScoreHistogram histogram;
        histogram.assign(c.scores);
        histogram.fit_axis(c.threshold);
        EXPECT_EQ(histogram.first_decade(), c.first) << c.what;
        EXPECT_EQ(histogram.last_decade(), c.last) << c.what;
        EXPECT_EQ(histogram.bins_per_decade(), c.bins_per_decade) << c.what;
        EXPECT_EQ(histogram.bins(), (c.last - c.first) * c.bins_per_decade) << c.what;
        // Every score is counted once, whatever the axis.
        std::size_t total = 0;
        for (int bin = 0; bin < histogram.bins(); ++bin) total += histogram.count(bin);
        EXPECT_EQ(total, c.scores.size()) << c.what;
    }
}

// The case of the focus metric: its scores fill the strip instead of a tenth of it.
TEST(ScoreHistogram, FocusScoresFillTheAxis) {
    ScoreHistogram histogram;
    histogram.assign({25.0, 33.0, 47.0, 59.0, 66.0, 72.0, 80.0});
    histogram.fit_axis(59);
    // 40 bins on 10 to 100: bin i starts at 10^(1 + i/40).
    EXPECT_EQ(histogram.bin_of(25.0), 15);  // log10(25) = 1.398: 0.398 x 40 = 15.9
    EXPECT_EQ(histogram.bin_of(80.0), 36);  // log10(80) = 1.903: 36.1
    EXPECT_NEAR(histogram.position_of(25.0), 0.398, 1e-3);
    EXPECT_NEAR(histogram.position_of(80.0), 0.903, 1e-3);
    int occupied = 0;
    for (int bin = 0; bin < histogram.bins(); ++bin) occupied += histogram.count(bin) > 0 ? 1 : 0;
    EXPECT_EQ(occupied, 7);  // each score its own bar
}

struct PositionCase {
    double position;
    int threshold;
};

class ThresholdAt : public ::testing::TestWithParam<PositionCase> {};

// On 1 to 10^6 a position p stands for 10^(6p).
TEST_P(ThresholdAt, ReadsTheLogAxisAndRounds) {
    ScoreHistogram histogram;
    histogram.assign({1.5, 999999.0});
    histogram.fit_axis(600);
    EXPECT_EQ(histogram.threshold_at(GetParam().position), GetParam().threshold) << GetParam().position;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThresholdAt,
                         ::testing::Values(PositionCase{0.0, 1},
                                           PositionCase{-0.3, 1},        // left of the axis
                                           PositionCase{1.0 / 6.0, 10},
                                           PositionCase{0.4637, 606},    // 10^2.7822 = 605.6
                                           PositionCase{0.5, 1000},
                                           PositionCase{0.75, 31600},    // 10^4.5 = 31,622.8, three digits
                                           PositionCase{0.7829, 49800},  // 10^4.6974 = 49,819.6
                                           PositionCase{1.0, 1000000},
                                           PositionCase{1.7, 1000000}));

TEST(ScoreHistogram, PositionsAndValuesAreInverse) {
    ScoreHistogram histogram;
    histogram.assign({1.5, 999999.0});
    histogram.fit_axis(600);
    for (double value : {1.0, 2.0, 600.0, 70.0, 50000.0, 999999.0}) {
        EXPECT_NEAR(histogram.value_at(histogram.position_of(value)), value, value * 1e-12);
    }
    EXPECT_DOUBLE_EQ(histogram.position_of(1000.0), 0.5);
    EXPECT_DOUBLE_EQ(histogram.position_of(0.0), 0.0);
    EXPECT_DOUBLE_EQ(histogram.position_of(1e9), 1.0);
}

struct RoundCase {
    double value;
    int rounded;
};

class RoundThreshold : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundThreshold, KeepsThreeSignificantDigitsFromAThousandUp) {
    EXPECT_EQ(round_threshold(GetParam().value), GetParam().rounded);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundThreshold,
                         ::testing::Values(RoundCase{-5.0, 0}, RoundCase{0.4, 0}, RoundCase{0.6, 1},
                                           RoundCase{605.4, 605}, RoundCase{999.4, 999}, RoundCase{1234.0, 1230},
                                           RoundCase{61234.0, 61200}, RoundCase{99960.0, 100000},
                                           RoundCase{3e12, 2147483647}));

struct StepCase {
    int threshold;
    int steps;
    int expected;
};

class Stepped : public ::testing::TestWithParam<StepCase> {};

// A step is a fiftieth of a decade: a factor of 10^0.02 = 1.04713.
TEST_P(Stepped, MovesByAFiftiethOfADecadeAndAtLeastOne) {
    EXPECT_EQ(ScoreHistogram::stepped_threshold(GetParam().threshold, GetParam().steps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Stepped,
                         ::testing::Values(StepCase{600, 1, 628},       // 600 x 1.04713 = 628.3
                                           StepCase{600, -1, 573},      // 600 / 1.04713 = 573.0
                                           StepCase{600, 10, 951},      // 600 x 10^0.2 = 950.9
                                           StepCase{50000, 1, 52400},   // 52,356 to three digits
                                           StepCase{10, 1, 11},         // 10.47 rounds back to 10: one up
                                           StepCase{3, -1, 2},
                                           StepCase{0, 1, 1},
                                           StepCase{0, -1, 0},          // never below 0
                                           StepCase{7, 0, 7}));

// The arrow keys' step is a 200th of the axis: small on a narrow axis, larger on a wide one.
TEST(ScoreHistogram, AStepIsASmallShareOfTheAxis) {
    ScoreHistogram histogram;
    histogram.assign({25.0, 80.0});
    histogram.fit_axis(59);                 // 10 to 100: a step is 10^(1/200) = 1.0116
    EXPECT_EQ(histogram.step(59, 1), 60);   // 59.68, at least 1 up
    EXPECT_EQ(histogram.step(59, -1), 58);  // 58.32
    EXPECT_EQ(histogram.step(80, 20), 101);  // a tenth of the axis: 80 x 10^0.1 = 100.7
    histogram.assign({50.0, 5000.0});
    histogram.fit_axis(600);                // 10 to 10^4: a step is 10^(3/200) = 1.0351
    EXPECT_EQ(histogram.step(600, 1), 621);
    EXPECT_EQ(histogram.step(600, -1), 580);  // 579.7
}

}  // namespace
}  // namespace sharpsift::gui
