// Discrete Fourier transforms of the lengths FFTW's estimated plans handle slowly: those with a
// large prime factor. Two algorithms turn them into transforms of smooth lengths.
//
// Rader's algorithm, for primes n whose predecessor is smooth (such as 4001 = 2^5 5^3 + 1):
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
// Bluestein's algorithm, for the other lengths with a large prime factor (such as the prime 2999):
// with jk = (j^2 + k^2 - (k - j)^2) / 2 and c[j] = exp(-pi i j^2 / n),
//
//   X[k] = c[k] * sum over j of (x[j] c[j]) * conj c[k - j]
//
// a linear convolution, computed as a cyclic one of length 2p, where p >= n is the smallest
// length with no prime factor above 7. As the input is zero from p on, the even and odd outputs of
// the forward 2p-point transform are p-point transforms of x c and of x c exp(-pi i j / p); the
// inverse splits the same way. One n-point transform therefore costs four p-point ones and a few
// products per value. FFTW's estimated plan for n = 2999 also pads to 6000 points, but transforms
// them in place through a buffer: in side-by-side runs it took 110-200 us, this 100-120 us.
//
// Thread safety: both classes are immutable after construction and may be used by any number of
// threads at once, each with its own work buffer.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace sharpsift {

// Constant complex factors c[j], kept with i c[j] beside them, so that a product with them runs as
// x c = re(x) c + im(x) (i c): products and sums of whole (re, im) pairs, which the compiler turns
// into vector instructions. Every value is rounded as in the schoolbook product.
class ComplexFactors {
public:
    ComplexFactors() = default;
    explicit ComplexFactors(std::vector<std::complex<double>> values);

    // out[j] = x[j] c[j] for j < count; out may be x.
    void multiply(const std::complex<double>* x, std::complex<double>* out, std::size_t count) const;
    // out[j] = x[j] c[j] + y[j] d[j] for j < count, with d the factors `other`.
    void multiply_add(const std::complex<double>* x, const ComplexFactors& other, const std::complex<double>* y,
                      std::complex<double>* out, std::size_t count) const;

private:
    std::vector<std::complex<double>> values_;
    std::vector<std::complex<double>> rotated_;  // i c[j]
};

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
    // Complex values of work that execute needs for `count` sequences.
    std::size_t work_size(int count) const;

    // Forward, unnormalised DFT of `count` sequences of length n, sequence_distance(n) apart (see
    // fft_plans.hpp), in place. `work` must hold work_size(count) values and start on a 64-byte
    // boundary.
    void execute(std::complex<double>* sequences, int count, std::complex<double>* work) const;

private:
    int n_;
    int batch_;  // sequences transformed together
    std::vector<int> gather_;                  // gather_[p] = g^p mod n
    std::vector<int> scatter_;                 // scatter_[q] = g^-q mod n
    ComplexFactors kernel_;                    // transform of w^(g^-m), divided by n - 1
};

class BluesteinDft {
public:
    // True for the lengths this class transforms faster than FFTW's estimated plan: those with a
    // prime factor above 50.
    static bool suits(int n);

    explicit BluesteinDft(int n);  // n must satisfy suits(n)
    BluesteinDft(const BluesteinDft&) = delete;
    BluesteinDft& operator=(const BluesteinDft&) = delete;

    int length() const { return n_; }
    // The smooth length p of the transforms it is made of.
    int smooth_length() const { return p_; }
    // Complex values of work that execute needs for `count` sequences.
    std::size_t work_size(int count) const;

    // Forward, unnormalised DFT of `count` sequences of length n, sequence_distance(n) apart, in
    // place. `work` must hold work_size(count) values and start on a 64-byte boundary.
    void execute(std::complex<double>* sequences, int count, std::complex<double>* work) const;

private:
    int n_;
    int p_;
    int batch_;  // sequences transformed together
    ComplexFactors chirp_;        // c[j], j < n
    ComplexFactors chirp_down_;   // c[j] exp(-pi i j / p), j < n
    ComplexFactors chirp_up_;     // c[j] exp(+pi i j / p), j < n
    ComplexFactors kernel_even_;  // even values of the 2p-point transform of conj c, divided by 2p
    ComplexFactors kernel_odd_;   // its odd values, divided by 2p
};

}  // namespace sharpsift
