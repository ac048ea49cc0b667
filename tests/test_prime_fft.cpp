/*
 * Checks the Fourier transform for prime lengths: which lengths it accepts, and whether a batch
 * transformed in place agrees with a directly summed reference. The sequences of a batch share one
 * buffer, each starting sequence_distance(n) elements after the one before, and the caller
 * supplies a work buffer sized by n - 1.
 */
#include "fft_plans.hpp"
#include "prime_fft.hpp"
#include "reference_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace sharpsift {
namespace {

using Complex = std::complex<double>;

TEST(PrimeLengthDft, TakesOnlyPrimesAbove128WithSmoothPredecessors) {
    struct Case {
        int n;
        bool suits;
    };
    // The accepted lengths have predecessors with small factors: 256 = 2^8, 1200 = 2^4 * 3 * 5^2,
    // 4000 = 2^5 * 5^3. 126 = 2 * 3^2 * 7 has them too, so 127 is refused for its size alone.
    for (const auto& c : {Case{257, true}, Case{1201, true}, Case{4001, true}, Case{127, false},
                          Case{2999, false} /* 2998 = 2 * 1499 */, Case{4000, false}, Case{1, false},
                          Case{263, false} /* 262 = 2 * 131 */}) {
        EXPECT_EQ(PrimeLengthDft::suits(c.n), c.suits) << c.n;
    }
    EXPECT_THROW(PrimeLengthDft(2999), std::invalid_argument);
}

TEST(PrimeLengthDft, MatchesThePlainSumForEverySequenceOfABatch) {
    for (int n : {257, 1201}) {
        SCOPED_TRACE(n);
        const int count = 3;
        std::mt19937 random(static_cast<std::uint32_t>(n));
        std::uniform_real_distribution<double> value(-255.0, 255.0);
        const std::size_t distance = sequence_distance(n);
        const FftwComplexBuffer data = allocate_fftw_complex_buffer(distance * count);
        std::vector<std::vector<Complex>> input(count);
        // The input is kept apart because execute overwrites data with the result, and the
        // reference still needs the original values.
        for (int s = 0; s < count; ++s) {
            for (int k = 0; k < n; ++k) input[s].emplace_back(value(random), value(random));
            std::copy(input[s].begin(), input[s].end(), data.get() + distance * s);
        }

        const PrimeLengthDft dft(n);
        const FftwComplexBuffer work = allocate_fftw_complex_buffer(sequence_distance(n - 1) * count);
        dft.execute(data.get(), count, work.get());

        for (int s = 0; s < count; ++s) {
            const std::vector<Complex> expected = test::reference_dft(input[s]);
            double worst = 0;
            for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(data[distance * s + k] - expected[k]));
            // Coefficients are of order 255 * sqrt(n); the error is a few ulps of that.
            EXPECT_LT(worst, 1e-9) << "sequence " << s;
        }
    }
}

}  // namespace
}  // namespace sharpsift
