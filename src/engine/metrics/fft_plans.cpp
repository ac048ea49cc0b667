// The cache of FFTW plans and aligned buffers the Fourier metric reuses.
#include "engine/metrics/fft_plans.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace sharpsift {

namespace {

// Making or destroying a plan changes state that FFTW shares between plans, so both take this one
// lock. Executing a plan is thread-safe and needs no lock.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr std::size_t MAX_CACHED_PLANS = 32;
// With FFTW_ESTIMATE the planner picks a plan by rule of thumb, without timing trials and without
// touching the arrays it is given, so make_plan can pass uninitialised buffers.
constexpr unsigned PLAN_FLAGS = FFTW_ESTIMATE;
constexpr std::size_t LINE_BYTES = 64;

// A plan is tied to being in place or not and to its direction, so each combination is a kind of
// its own in the cache key. The two numbers beside it are the transform length and how many
// transforms one call does.
enum class Kind { rows_r2c, sequences_c2c, sequences_c2c_copy, sequences_c2c_inverse_copy };
using Key = std::tuple<Kind, int, int>;

// Whole cache lines, which also satisfies FFTW's SIMD alignment (16 or 32 bytes).
void* fftw_allocate(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{LINE_BYTES}); }

}  // namespace

// Sole owner of one FFTW plan. Copying is deleted because two owners would destroy the same plan
// twice. The destructor takes the planner lock, so the last reference must not be dropped by a
// thread that already holds it.
class FftPlan {
public:
    FftPlan(Key key, fftw_plan plan) : key_(key), plan_(plan) {}
    ~FftPlan() {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan_);
    }
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    const Key& key() const { return key_; }
    fftw_plan get() const { return plan_; }

private:
    Key key_;
    fftw_plan plan_;
};

// Memory from the aligned operator new must go back through the aligned delete with the same
// alignment.
void FftwFree::operator()(void* p) const noexcept { ::operator delete(p, std::align_val_t{LINE_BYTES}); }

FftwBuffer allocate_fftw_buffer(std::size_t count) {
    // Without this check a huge count would wrap around in the multiplication and give a buffer
    // that is too small.
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    return FftwBuffer(static_cast<double*>(fftw_allocate(count * sizeof(double))));
}

FftwComplexBuffer allocate_fftw_complex_buffer(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(std::complex<double>)) throw std::bad_alloc();
    return FftwComplexBuffer(static_cast<std::complex<double>*>(fftw_allocate(count * sizeof(std::complex<double>))));
}

namespace {
std::size_t round_up(std::size_t count, std::size_t multiple) { return (count + multiple - 1) / multiple * multiple; }

void check_alignment(const void* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % LINE_BYTES != 0) {
        throw std::logic_error("FFT data must start on a 64-byte boundary");
    }
}
}  // namespace

// A row of n reals gives n / 2 + 1 complex values, or twice as many doubles, rounded up to whole
// cache lines. For 10 columns that is 6 complex values, 12 doubles, padded to 16.
std::size_t r2c_padded_row_length(std::size_t cols) {
    return round_up(2 * (cols / 2 + 1), LINE_BYTES / sizeof(double));
}

// A cache line holds 4 complex values, so sequences of length 10 start 12 apart.
std::size_t sequence_distance(int length) {
    return round_up(static_cast<std::size_t>(length), LINE_BYTES / sizeof(std::complex<double>));
}

namespace {

// The arrays made here only describe the layout to the planner and are freed on return; the
// execute functions supply the real ones. Returns null when FFTW can't plan.
fftw_plan make_plan(const Key& key) {
    const auto [kind, n, howmany] = key;
    const int lengths[1] = {n};
    std::lock_guard lock(planner_mutex());
    if (kind == Kind::rows_r2c) {
        const int padded = static_cast<int>(r2c_padded_row_length(static_cast<std::size_t>(n)));
        FftwBuffer in = allocate_fftw_buffer(static_cast<std::size_t>(padded) * howmany);
        FftwComplexBuffer out = allocate_fftw_complex_buffer(static_cast<std::size_t>(padded / 2) * howmany);
        // Output rows lie padded / 2 complex values apart, the same number of bytes as the input
        // rows.
        return fftw_plan_many_dft_r2c(1, lengths, howmany, in.get(), nullptr, 1, padded,
                                      reinterpret_cast<fftw_complex*>(out.get()), nullptr, 1, padded / 2,
                                      PLAN_FLAGS | FFTW_DESTROY_INPUT);
    }
    const int distance = static_cast<int>(sequence_distance(n));
    const bool copy = kind != Kind::sequences_c2c;
    FftwComplexBuffer in = allocate_fftw_complex_buffer(static_cast<std::size_t>(distance) * howmany);
    FftwComplexBuffer out = copy ? allocate_fftw_complex_buffer(static_cast<std::size_t>(distance) * howmany) : nullptr;
    auto* data = reinterpret_cast<fftw_complex*>(in.get());
    auto* result = copy ? reinterpret_cast<fftw_complex*>(out.get()) : data;
    const int sign = kind == Kind::sequences_c2c_inverse_copy ? FFTW_BACKWARD : FFTW_FORWARD;
    return fftw_plan_many_dft(1, lengths, howmany, data, nullptr, 1, distance, result, nullptr, 1, distance, sign,
                              copy ? PLAN_FLAGS | FFTW_DESTROY_INPUT : PLAN_FLAGS);
}

// Most recently used last. Looking up a cached plan never waits for somebody else's planning.
std::shared_ptr<const FftPlan> cached_plan(const Key& key) {
    static std::mutex cache_mutex;
    static std::vector<std::shared_ptr<const FftPlan>> cache;
    const auto find = [&] {
        return std::find_if(cache.begin(), cache.end(), [&](const auto& plan) { return plan->key() == key; });
    };
    {
        std::lock_guard lock(cache_mutex);
        if (auto it = find(); it != cache.end()) {
            // Moves the hit to the back and keeps the order of the rest: a hit on b turns a, b, c,
            // d into a, c, d, b.
            std::rotate(it, it + 1, cache.end());
            return cache.back();
        }
    }
    // Planned without the cache lock, so two threads may plan the same key at once; the second
    // lookup below keeps the first result and drops the other.
    fftw_plan raw = make_plan(key);
    if (raw == nullptr) throw std::runtime_error("FFTW could not plan the Fourier transform");
    auto plan = std::make_shared<const FftPlan>(key, raw);

    std::shared_ptr<const FftPlan> evicted;  // destroyed after the cache lock is released
    std::lock_guard lock(cache_mutex);
    if (auto it = find(); it != cache.end()) return *it;  // planned by another thread meanwhile
    if (cache.size() == MAX_CACHED_PLANS) {
        // The front is the least recently used plan. Callers still holding it can go on using it,
        // as they share ownership.
        evicted = std::move(cache.front());
        cache.erase(cache.begin());
    }
    cache.push_back(plan);
    return plan;
}

}  // namespace

std::shared_ptr<const FftPlan> rows_r2c_plan(int cols, int howmany) {
    return cached_plan({Kind::rows_r2c, cols, howmany});
}

// The rows must be laid out as r2c_padded_row_length says, and `out` must be a separate array. The
// transform may overwrite the input rows.
void execute_rows_r2c(const FftPlan& plan, double* rows, std::complex<double>* out) {
    check_alignment(rows);
    check_alignment(out);
    fftw_execute_dft_r2c(plan.get(), rows, reinterpret_cast<fftw_complex*>(out));
}

std::shared_ptr<const FftPlan> sequences_c2c_plan(int length, int howmany) {
    return cached_plan({Kind::sequences_c2c, length, howmany});
}

void execute_sequences_c2c(const FftPlan& plan, std::complex<double>* sequences) {
    check_alignment(sequences);
    auto* data = reinterpret_cast<fftw_complex*>(sequences);
    fftw_execute_dft(plan.get(), data, data);
}

std::shared_ptr<const FftPlan> sequences_c2c_copy_plan(int length, int howmany) {
    return cached_plan({Kind::sequences_c2c_copy, length, howmany});
}

// FFTW doesn't scale: a forward transform followed by this one gives the input times `length`.
std::shared_ptr<const FftPlan> sequences_c2c_inverse_copy_plan(int length, int howmany) {
    return cached_plan({Kind::sequences_c2c_inverse_copy, length, howmany});
}

// Serves both copy kinds, as the plan fixes the direction. The arrays must differ, and the
// contents of `in` are lost.
void execute_sequences_c2c(const FftPlan& plan, std::complex<double>* in, std::complex<double>* out) {
    check_alignment(in);
    check_alignment(out);
    fftw_execute_dft(plan.get(), reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out));
}

}  // namespace sharpsift
