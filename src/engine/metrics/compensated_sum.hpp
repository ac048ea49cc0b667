// Sums of many doubles that stay correct to the last bits, in an order fixed by this code (not by
// the compiler or the machine), so a score is the same on every run and every processor.
//
// Thread safety: a CompensatedSum is a plain value, used by one thread at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sharpsift {

// Neumaier's compensated sum: the total of a few thousand row sums stays correct to the last
// bits whatever their magnitudes.
class CompensatedSum {
public:
    void add(double value) {
        const double t = sum_ + value;
        if (std::abs(sum_) >= std::abs(value)) {
            compensation_ += (sum_ - t) + value;
        } else {
            compensation_ += (value - t) + sum_;
        }
        sum_ = t;
    }
    double total() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// Sums a row of doubles in short blocks, compensating between blocks, so that the error stays at a
// few ulps even for rows millions of pixels wide. Within a block, four running sums take every
// fourth value: they don't wait on each other, so the additions overlap (and vectorise) instead
// of forming one long chain.
inline void add_row(CompensatedSum& total, const double* values, std::size_t count) {
    constexpr std::size_t BLOCK = 256;
    for (std::size_t start = 0; start < count; start += BLOCK) {
        const std::size_t end = std::min(count, start + BLOCK);
        double lane[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = start;
        for (; i + 4 <= end; i += 4) {
            lane[0] += values[i];
            lane[1] += values[i + 1];
            lane[2] += values[i + 2];
            lane[3] += values[i + 3];
        }
        for (std::size_t k = 0; i < end; ++i, ++k) lane[k] += values[i];
        total.add((lane[0] + lane[1]) + (lane[2] + lane[3]));
    }
}

}  // namespace sharpsift
