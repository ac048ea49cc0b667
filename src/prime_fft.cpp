/*
 * Turns a DFT of prime length n into a cyclic convolution of length n - 1. The constructor does
 * the number theory once: it finds a generator, derives from it the read and write orders of the
 * non-zero indices, and transforms the kernel. Each execute call then permutes the input into the
 * work buffer, transforms it, multiplies by the kernel, transforms back and scatters the result
 * over the input. Index 0 lies outside the cycle, so it is handled separately.
 */
#include "prime_fft.hpp"

#include "fft_plans.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>

namespace sharpsift {

namespace {

bool is_prime(int n) {
    if (n < 2) return false;
    // The product is taken in 64 bits because d * d can pass the int range when n is close to its
    // maximum.
    for (int d = 2; static_cast<std::int64_t>(d) * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

// Factors come out in ascending order, which largest_prime_factor relies on when it takes the last
// one. For 4000 the result is 2, 5; for n <= 1 it is empty.
std::vector<int> distinct_prime_factors(int n) {
    std::vector<int> factors;
    for (int d = 2; static_cast<std::int64_t>(d) * d <= n; ++d) {
        if (n % d != 0) continue;
        factors.push_back(d);
        while (n % d == 0) n /= d;
    }
    if (n > 1) factors.push_back(n);
    return factors;
}

// Square and multiply, one step per exponent bit. Both factors stay below the modulus, so with an
// int modulus their product fits in 64 bits.
std::int64_t power_mod(std::int64_t base, std::int64_t exponent, std::int64_t modulus) {
    std::int64_t result = 1;
    base %= modulus;
    for (; exponent > 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % modulus;
        base = base * base % modulus;
    }
    return result;
}

// The smallest generator of the multiplicative group modulo the prime n: g^((n-1)/q) != 1 for
// every prime q dividing n - 1.
int smallest_generator(int n) {
    const std::vector<int> factors = distinct_prime_factors(n - 1);
    for (int g = 2; g < n; ++g) {
        bool generates = true;
        // For n = 7 the factors of 6 are 2 and 3: g = 2 fails since 2^3 mod 7 = 1, while g = 3
        // gives 6 and 2 and is taken.
        for (int q : factors) generates = generates && power_mod(g, (n - 1) / q, n) != 1;
        if (generates) return g;
    }
    return 1;  // n == 2
}

// a * b without the NaN and infinity handling of std::complex's operator*.
std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

int largest_prime_factor(int n) {
    const std::vector<int> factors = distinct_prime_factors(n);
    return factors.empty() ? 1 : factors.back();
}

bool PrimeLengthDft::suits(int n) {
    // 4001 qualifies, as 4000 = 2^5 * 5^3; 139 does not, as 138 = 2 * 3 * 23.
    return n > 128 && is_prime(n) && largest_prime_factor(n - 1) <= FFTW_SMOOTH_PRIME_LIMIT;
}

PrimeLengthDft::PrimeLengthDft(int n) : n_(n) {
    if (!suits(n)) throw std::invalid_argument("PrimeLengthDft: unsuitable length " + std::to_string(n));
    const int cycle = n - 1;
    const std::int64_t g = smallest_generator(n);
    gather_.resize(static_cast<std::size_t>(cycle));
    scatter_.resize(static_cast<std::size_t>(cycle));
    std::int64_t power = 1;
    for (int p = 0; p < cycle; ++p) {
        gather_[p] = static_cast<int>(power);
        power = power * g % n;
    }
    // Inverse powers are the same cycle read backwards; the outer modulo keeps q = 0 at index 0.
    // For n = 7, g = 3, gather_ is 1, 3, 2, 6, 4, 5 and scatter_ is 1, 5, 4, 6, 2, 3.
    for (int q = 0; q < cycle; ++q) scatter_[q] = gather_[(cycle - q) % cycle];

    // b[m] = w^(g^-m); its transform, divided by n - 1 for the unnormalised inverse to come.
    const FftwComplexBuffer b = allocate_fftw_complex_buffer(sequence_distance(cycle));
    for (int m = 0; m < cycle; ++m) {
        const double angle = -2.0 * std::numbers::pi * scatter_[m] / n;
        b[m] = {std::cos(angle), std::sin(angle)};
    }
    execute_sequences_c2c(*sequences_c2c_plan(cycle, 1), b.get());
    const double scale = 1.0 / cycle;
    kernel_.resize(static_cast<std::size_t>(cycle));
    for (int m = 0; m < cycle; ++m) kernel_[m] = b[m] * scale;
}

void PrimeLengthDft::execute(std::complex<double>* sequences, int count, std::complex<double>* work) const {
    const int cycle = n_ - 1;
    const std::size_t distance = sequence_distance(n_);
    const std::size_t stride = sequence_distance(cycle);
    for (int s = 0; s < count; ++s) {
        const std::complex<double>* x = sequences + distance * s;
        std::complex<double>* a = work + s * stride;
        for (int p = 0; p < cycle; ++p) a[p] = x[gather_[p]];
    }
    execute_sequences_c2c(*sequences_c2c_plan(cycle, count), work);
    // The first value of each transform is the sum of x[1 .. n-1]: X[0] without x[0].
    std::vector<std::complex<double>> rest(static_cast<std::size_t>(count));
    for (int s = 0; s < count; ++s) {
        std::complex<double>* a = work + s * stride;
        // Must be saved before the kernel product below overwrites a[0].
        rest[s] = a[0];
        for (int k = 0; k < cycle; ++k) a[k] = multiply(a[k], kernel_[k]);
    }
    execute_sequences_c2c(*sequences_c2c_inverse_plan(cycle, count), work);
    for (int s = 0; s < count; ++s) {
        std::complex<double>* x = sequences + distance * s;
        const std::complex<double>* c = work + s * stride;
        const std::complex<double> first = x[0];
        // The scatter only writes indices 1 .. n-1, so x[0] is still the input here.
        for (int q = 0; q < cycle; ++q) x[scatter_[q]] = first + c[q];
        x[0] = first + rest[s];
    }
}

}  // namespace sharpsift
