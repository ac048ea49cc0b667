// Tests of Rader's and Bluestein's transforms against a plain DFT.
#include "engine/metrics/fft_plans.hpp"
#include "engine/metrics/prime_fft.hpp"
#include "support/reference_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace sharpsift {
namespace {

using Complex = std::complex<double>;

TEST(PrimeLengthDft, TakesOnlyPrimesAbove128WithSmoothPredecessors) {
    struct Case {
        int n;
        bool suits;
    };
    for (const auto& c : {Case{257, true}, Case{1201, true}, Case{4001, true}, Case{127, false},
                          Case{2999, false} /* 2998 = 2 * 1499 */, Case{4000, false}, Case{1, false},
                          Case{263, false} /* 262 = 2 * 131 */}) {
        EXPECT_EQ(PrimeLengthDft::suits(c.n), c.suits) << c.n;
    }
    EXPECT_THROW(PrimeLengthDft(2999), std::invalid_argument);
}

TEST(BluesteinDft, TakesLengthsWithAPrimeFactorAbove50) {
    struct Case {
        int n;
        bool suits;
    };
    for (const auto& c : {Case{2999, true}, Case{139, true}, Case{998, true} /* 2 * 499 */, Case{53, true},
                          Case{7952, true} /* 2^4 * 7 * 71 */, Case{5504, false} /* 2^7 * 43 */,
                          Case{94, false} /* 2 * 47 */, Case{4000, false}, Case{1, false}}) {
        EXPECT_EQ(BluesteinDft::suits(c.n), c.suits) << c.n;
    }
    EXPECT_THROW(BluesteinDft(4000), std::invalid_argument);
    // Its transforms are of the smallest length >= n without prime factors above 7.
    EXPECT_EQ(BluesteinDft(2999).smooth_length(), 3000);
    EXPECT_EQ(BluesteinDft(139).smooth_length(), 140);
    EXPECT_EQ(BluesteinDft(3001).smooth_length(), 3024);  // 2^4 * 3^3 * 7; 3003 = 3 * 7 * 11 * 13
}

// Transforms `count` random sequences of length n in one batch with `Dft` and compares each with
// the plain DFT sum.
template <class Dft>
void expect_plain_sums(int n, int count) {
    std::mt19937 random(static_cast<std::uint32_t>(n));
    std::uniform_real_distribution<double> value(-255.0, 255.0);
    const std::size_t distance = sequence_distance(n);
    const FftwComplexBuffer data = allocate_fftw_complex_buffer(distance * count);
    std::vector<std::vector<Complex>> input(count);
    for (int s = 0; s < count; ++s) {
        for (int k = 0; k < n; ++k) input[s].emplace_back(value(random), value(random));
        std::copy(input[s].begin(), input[s].end(), data.get() + distance * s);
    }

    const Dft dft(n);
    const FftwComplexBuffer work = allocate_fftw_complex_buffer(dft.work_size(count));
    dft.execute(data.get(), count, work.get());

    for (int s = 0; s < count; ++s) {
        const std::vector<Complex> expected = test::reference_dft(input[s]);
        double worst = 0;
        for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(data[distance * s + k] - expected[k]));
        // Coefficients are of order 255 * sqrt(n); the error is a few ulps of that.
        EXPECT_LT(worst, 1e-9) << "sequence " << s;
    }
}

struct DftCase {
    int n;
    int count;  // for 1201 and 2999, more sequences than one internal batch, the last one partial
};

TEST(PrimeLengthDft, MatchesThePlainSumForEverySequenceOfABatch) {
    for (const auto& c : {DftCase{257, 3}, DftCase{1201, 14}}) {
        SCOPED_TRACE(c.n);
        expect_plain_sums<PrimeLengthDft>(c.n, c.count);
    }
}

TEST(BluesteinDft, MatchesThePlainSumForEverySequenceOfABatch) {
    // Primes whose predecessors are not smooth, and a composite length with a large prime factor.
    for (const auto& c : {DftCase{139, 5}, DftCase{998, 3}, DftCase{2999, 3}}) {
        SCOPED_TRACE(c.n);
        expect_plain_sums<BluesteinDft>(c.n, c.count);
    }
}

}  // namespace
}  // namespace sharpsift
