// Discrete Fourier transforms of prime length by Rader's algorithm.
//
// For a prime n, the multiplicative group modulo n is cyclic: with a generator g, every index
// j = 1 .. n-1 is g^p for one p, and the transform of the non-zero indices becomes a cyclic
// convolution of length n - 1:
//
//   X[g^-q] = x[0] + sum over p of x[g^p] * w^(g^(p - q)),   w = exp(-2 pi i / n)
//
// computed with two FFTW transforms of length n - 1 and a product with the precomputed transform
// of the sequence w^(g^-m). When n - 1 has only small prime factors this costs about two
// transforms of a smooth length; FFTW's own plan for such a prime length, chosen without timing
// trials, is several times slower (a 4001-point transform costs six times a 4000-point one).
//
// Thread safety: a PrimeLengthDft is immutable after construction and may be used by any number
// of threads at once, each with its own work buffer.
#pragma once

#include <complex>
#include <vector>

namespace sharpsift {

// FFTW's estimated plans are fast for lengths whose prime factors are all at most this.
inline constexpr int FFTW_SMOOTH_PRIME_LIMIT = 13;

// The largest prime factor of n (1 for n <= 1).
int largest_prime_factor(int n);

class PrimeLengthDft {
public:
    // True for the lengths this class transforms faster than FFTW's estimated plan: primes above
    // 128 whose predecessor has no prime factor above FFTW_SMOOTH_PRIME_LIMIT.
    static bool suits(int n);

    explicit PrimeLengthDft(int n);  // n must satisfy suits(n)
    PrimeLengthDft(const PrimeLengthDft&) = delete;
    PrimeLengthDft& operator=(const PrimeLengthDft&) = delete;

    int length() const { return n_; }

    // Forward, unnormalised DFT of `count` sequences of length n, sequence_distance(n) apart (see
    // fft_plans.hpp), in place. `work` must hold count * sequence_distance(n - 1) values and start
    // on a 64-byte boundary.
    void execute(std::complex<double>* sequences, int count, std::complex<double>* work) const;

private:
    int n_;
    std::vector<int> gather_;                  // gather_[p] = g^p mod n
    std::vector<int> scatter_;                 // scatter_[q] = g^-q mod n
    std::vector<std::complex<double>> kernel_; // transform of w^(g^-m), divided by n - 1
};

}  // namespace sharpsift
