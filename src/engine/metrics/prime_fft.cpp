// Rader's and Bluestein's transforms for lengths with a large prime factor.
#include "engine/metrics/prime_fft.hpp"

#include "engine/metrics/cpu_dispatch.hpp"
#include "engine/metrics/fft_plans.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace sharpsift {

namespace {

bool is_prime(int n) {
    if (n < 2) return false;
    for (int d = 2; static_cast<std::int64_t>(d) * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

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
        for (int q : factors) generates = generates && power_mod(g, (n - 1) / q, n) != 1;
        if (generates) return g;
    }
    return 1;  // n == 2
}

// The (re, im) pairs of complex arrays, as the standard lays them out.
const double* pairs(const std::complex<double>* values) { return reinterpret_cast<const double*>(values); }
double* pairs(std::complex<double>* values) { return reinterpret_cast<double*>(values); }

// The loops below are also compiled for AVX2, and that version runs when the processor has it
// (cpu_dispatch.hpp); both round every value the same way.

// out = x c: see ComplexFactors. out may be x (each pair is read before it is written).
SHARPSIFT_ALWAYS_INLINE void multiply_loop(const double* x, const double* c, const double* ic, double* out, std::size_t count) {
    for (std::size_t j = 0; j < 2 * count; j += 2) {
        const double re = x[j];
        const double im = x[j + 1];
        out[j] = re * c[j] + im * ic[j];
        out[j + 1] = re * c[j + 1] + im * ic[j + 1];
    }
}

// out = x c + y d.
SHARPSIFT_ALWAYS_INLINE void multiply_add_loop(const double* x, const double* c, const double* ic, const double* y,
                                               const double* d, const double* id, double* out, std::size_t count) {
    for (std::size_t j = 0; j < 2 * count; j += 2) {
        const double xr = x[j];
        const double xi = x[j + 1];
        const double yr = y[j];
        const double yi = y[j + 1];
        out[j] = (xr * c[j] + xi * ic[j]) + (yr * d[j] + yi * id[j]);
        out[j + 1] = (xr * c[j + 1] + xi * ic[j + 1]) + (yr * d[j + 1] + yi * id[j + 1]);
    }
}

#ifdef SHARPSIFT_AVX2_VARIANTS
SHARPSIFT_AVX2 void multiply_avx2(const double* x, const double* c, const double* ic, double* out, std::size_t count) {
    multiply_loop(x, c, ic, out, count);
}

SHARPSIFT_AVX2 void multiply_add_avx2(const double* x, const double* c, const double* ic, const double* y, const double* d,
                                      const double* id, double* out, std::size_t count) {
    multiply_add_loop(x, c, ic, y, d, id, out, count);
}
#endif

// Sequences transformed together: as many as keep a batch's work within BATCH_BYTES, so that it
// stays in a 1 MB level-2 cache beside the sequences themselves, and at most MAX_BATCH.
constexpr std::size_t BATCH_BYTES = 512 * 1024;
constexpr int MAX_BATCH = 16;

int batch_size(std::size_t work_values_per_sequence) {
    const std::size_t bytes = std::max<std::size_t>(work_values_per_sequence, 1) * sizeof(std::complex<double>);
    const std::size_t fits = BATCH_BYTES / bytes;
    return static_cast<int>(std::clamp<std::size_t>(fits, 1, MAX_BATCH));
}

}  // namespace

ComplexFactors::ComplexFactors(std::vector<std::complex<double>> values) : values_(std::move(values)) {
    rotated_.reserve(values_.size());
    for (const auto& c : values_) rotated_.emplace_back(-c.imag(), c.real());
}

void ComplexFactors::multiply(const std::complex<double>* x, std::complex<double>* out, std::size_t count) const {
    const double* c = pairs(values_.data());
    const double* ic = pairs(rotated_.data());
#ifdef SHARPSIFT_AVX2_VARIANTS
    if (cpu_has_avx2()) return multiply_avx2(pairs(x), c, ic, pairs(out), count);
#endif
    multiply_loop(pairs(x), c, ic, pairs(out), count);
}

void ComplexFactors::multiply_add(const std::complex<double>* x, const ComplexFactors& other,
                                  const std::complex<double>* y, std::complex<double>* out, std::size_t count) const {
    const double* c = pairs(values_.data());
    const double* ic = pairs(rotated_.data());
    const double* d = pairs(other.values_.data());
    const double* id = pairs(other.rotated_.data());
#ifdef SHARPSIFT_AVX2_VARIANTS
    if (cpu_has_avx2()) return multiply_add_avx2(pairs(x), c, ic, pairs(y), d, id, pairs(out), count);
#endif
    multiply_add_loop(pairs(x), c, ic, pairs(y), d, id, pairs(out), count);
}

int largest_prime_factor(int n) {
    const std::vector<int> factors = distinct_prime_factors(n);
    return factors.empty() ? 1 : factors.back();
}

bool PrimeLengthDft::suits(int n) {
    return n > 128 && is_prime(n) && largest_prime_factor(n - 1) <= FFTW_SMOOTH_PRIME_LIMIT;
}

PrimeLengthDft::PrimeLengthDft(int n) : n_(n), batch_(batch_size(2 * sequence_distance(n - 1))) {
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
    for (int q = 0; q < cycle; ++q) scatter_[q] = gather_[(cycle - q) % cycle];

    // b[m] = w^(g^-m); its transform, divided by n - 1 for the unnormalised inverse to come.
    const FftwComplexBuffer b = allocate_fftw_complex_buffer(sequence_distance(cycle));
    for (int m = 0; m < cycle; ++m) {
        const double angle = -2.0 * std::numbers::pi * scatter_[m] / n;
        b[m] = {std::cos(angle), std::sin(angle)};
    }
    execute_sequences_c2c(*sequences_c2c_plan(cycle, 1), b.get());
    const double scale = 1.0 / cycle;
    std::vector<std::complex<double>> kernel(static_cast<std::size_t>(cycle));
    for (int m = 0; m < cycle; ++m) kernel[m] = b[m] * scale;
    kernel_ = ComplexFactors(std::move(kernel));
}

std::size_t PrimeLengthDft::work_size(int count) const {
    return 2 * static_cast<std::size_t>(std::min(count, batch_)) * sequence_distance(n_ - 1);
}

void PrimeLengthDft::execute(std::complex<double>* sequences, int count, std::complex<double>* work) const {
    const int cycle = n_ - 1;
    const std::size_t distance = sequence_distance(n_);
    const std::size_t stride = sequence_distance(cycle);
    std::complex<double>* gathered = work;
    std::complex<double>* spectra = work + stride * std::min(count, batch_);
    for (int s0 = 0; s0 < count; s0 += batch_) {
        const int batch = std::min(batch_, count - s0);
        for (int s = 0; s < batch; ++s) {
            const std::complex<double>* x = sequences + distance * (s0 + s);
            std::complex<double>* a = gathered + stride * s;
            for (int p = 0; p < cycle; ++p) a[p] = x[gather_[p]];
        }
        execute_sequences_c2c(*sequences_c2c_copy_plan(cycle, batch), gathered, spectra);
        // The first value of each transform is the sum of x[1 .. n-1]: X[0] without x[0].
        std::complex<double> rest[MAX_BATCH];
        for (int s = 0; s < batch; ++s) {
            std::complex<double>* a = spectra + stride * s;
            rest[s] = a[0];
            kernel_.multiply(a, a, static_cast<std::size_t>(cycle));
        }
        execute_sequences_c2c(*sequences_c2c_inverse_copy_plan(cycle, batch), spectra, gathered);
        for (int s = 0; s < batch; ++s) {
            std::complex<double>* x = sequences + distance * (s0 + s);
            const std::complex<double>* c = gathered + stride * s;
            const std::complex<double> first = x[0];
            // The scatter only writes indices 1 .. n-1, so x[0] is still the input here.
            for (int q = 0; q < cycle; ++q) x[scatter_[q]] = first + c[q];
            x[0] = first + rest[s];
        }
    }
}

namespace {

// Bluestein's algorithm pays off for lengths with a prime factor above this. Measured side by
// side with FFTW's estimated plans for lengths near 3000 and 5500: it is twice as fast for factors
// of 53 and more, level for 47, and slower for 43 and below.
constexpr int BLUESTEIN_MIN_PRIME_FACTOR = 50;

// The smallest length >= n with no prime factor above 7. FFTW's kernels for 11 and 13 are
// slower: p = 3003 = 3 * 7 * 11 * 13 cost more than p = 3024 = 2^4 * 3^3 * 7.
int smooth_length_from(int n) {
    while (largest_prime_factor(n) > 7) ++n;
    return n;
}

// exp(-pi i (j^2 / n + j * shift / p)), with j^2 reduced modulo 2n first so that the angle stays
// small and exact for large j.
std::complex<double> chirp_value(std::int64_t j, int n, int shift, int p) {
    const std::int64_t r = j * j % (2 * static_cast<std::int64_t>(n));
    const double angle = -std::numbers::pi * (static_cast<double>(r) / n + static_cast<double>(j * shift) / p);
    return {std::cos(angle), std::sin(angle)};
}

}  // namespace

bool BluesteinDft::suits(int n) { return largest_prime_factor(n) > BLUESTEIN_MIN_PRIME_FACTOR; }

BluesteinDft::BluesteinDft(int n)
    : n_(n), p_(smooth_length_from(n)), batch_(batch_size(4 * sequence_distance(p_))) {
    if (!suits(n)) throw std::invalid_argument("BluesteinDft: unsuitable length " + std::to_string(n));
    std::vector<std::complex<double>> chirp(static_cast<std::size_t>(n));
    std::vector<std::complex<double>> chirp_down(static_cast<std::size_t>(n));
    std::vector<std::complex<double>> chirp_up(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        chirp[j] = chirp_value(j, n, 0, p_);
        chirp_down[j] = chirp_value(j, n, 1, p_);
        chirp_up[j] = chirp_value(j, n, -1, p_);
    }

    // b[m] = conj c[|m|] for -n < m < n, stored cyclically in 2p values; its transform, divided by
    // 2p for the unnormalised inverse to come, split into even and odd values.
    const int m = 2 * p_;
    const FftwComplexBuffer b = allocate_fftw_complex_buffer(sequence_distance(m));
    std::fill_n(b.get(), m, std::complex<double>{});
    for (int j = 0; j < n; ++j) {
        b[j] = std::conj(chirp[j]);
        if (j > 0) b[m - j] = std::conj(chirp[j]);
    }
    execute_sequences_c2c(*sequences_c2c_plan(m, 1), b.get());
    const double scale = 1.0 / m;
    std::vector<std::complex<double>> kernel_even(static_cast<std::size_t>(p_));
    std::vector<std::complex<double>> kernel_odd(static_cast<std::size_t>(p_));
    for (int k = 0; k < p_; ++k) {
        kernel_even[k] = b[2 * k] * scale;
        kernel_odd[k] = b[2 * k + 1] * scale;
    }
    chirp_ = ComplexFactors(std::move(chirp));
    chirp_down_ = ComplexFactors(std::move(chirp_down));
    chirp_up_ = ComplexFactors(std::move(chirp_up));
    kernel_even_ = ComplexFactors(std::move(kernel_even));
    kernel_odd_ = ComplexFactors(std::move(kernel_odd));
}

std::size_t BluesteinDft::work_size(int count) const {
    return 4 * static_cast<std::size_t>(std::min(count, batch_)) * sequence_distance(p_);
}

void BluesteinDft::execute(std::complex<double>* sequences, int count, std::complex<double>* work) const {
    const std::size_t distance = sequence_distance(n_);
    const std::size_t stride = sequence_distance(p_);
    // Sequence s of a batch becomes two p-point sequences: 2s for the even outputs, 2s + 1 for the
    // odd ones.
    std::complex<double>* spread = work;
    std::complex<double>* spectra = work + 2 * stride * std::min(count, batch_);
    for (int s0 = 0; s0 < count; s0 += batch_) {
        const int batch = std::min(batch_, count - s0);
        for (int s = 0; s < batch; ++s) {
            const std::complex<double>* x = sequences + distance * (s0 + s);
            std::complex<double>* even = spread + 2 * stride * s;
            std::complex<double>* odd = even + stride;
            chirp_.multiply(x, even, static_cast<std::size_t>(n_));
            chirp_down_.multiply(x, odd, static_cast<std::size_t>(n_));
            std::fill(even + n_, even + p_, std::complex<double>{});
            std::fill(odd + n_, odd + p_, std::complex<double>{});
        }
        execute_sequences_c2c(*sequences_c2c_copy_plan(p_, 2 * batch), spread, spectra);
        for (int s = 0; s < batch; ++s) {
            std::complex<double>* even = spectra + 2 * stride * s;
            std::complex<double>* odd = even + stride;
            kernel_even_.multiply(even, even, static_cast<std::size_t>(p_));
            kernel_odd_.multiply(odd, odd, static_cast<std::size_t>(p_));
        }
        execute_sequences_c2c(*sequences_c2c_inverse_copy_plan(p_, 2 * batch), spectra, spread);
        for (int s = 0; s < batch; ++s) {
            std::complex<double>* x = sequences + distance * (s0 + s);
            const std::complex<double>* even = spread + 2 * stride * s;
            const std::complex<double>* odd = even + stride;
            chirp_.multiply_add(even, chirp_up_, odd, x, static_cast<std::size_t>(n_));
        }
    }
}

}  // namespace sharpsift
