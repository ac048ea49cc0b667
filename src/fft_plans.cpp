/*
 * Makes and caches the FFTW plans for in-place real-to-complex transforms, and allocates the
 * buffers they work on. A lookup goes through a small list ordered by last use; a miss plans under
 * the planner mutex and then stores the result under the cache mutex. The two mutexes are never
 * held together, so slow planning doesn't hold up cached sizes. Plans are shared pointers, so one
 * dropped from the cache lives until its last user lets go.
 */
#include "fft_plans.hpp"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sharpsift {

namespace {

std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr std::size_t MAX_CACHED_PLANS = 16;

}  // namespace

class R2cPlan {
public:
    R2cPlan(int rows, int cols, fftw_plan plan) : rows_(rows), cols_(cols), plan_(plan) {}
    // Destroying a plan locks the planner mutex, so the last reference must not be dropped by a
    // thread that already holds it.
    ~R2cPlan() {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan_);
    }
    R2cPlan(const R2cPlan&) = delete;
    R2cPlan& operator=(const R2cPlan&) = delete;

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    fftw_plan get() const { return plan_; }

private:
    int rows_;
    int cols_;
    fftw_plan plan_;
};

void FftwFree::operator()(double* p) const noexcept { fftw_free(p); }

FftwBuffer allocate_fftw_buffer(std::size_t count) {
    // Without this check the byte count could wrap round and a far too small buffer would be
    // returned.
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    auto* p = static_cast<double*>(fftw_malloc(count * sizeof(double)));
    if (p == nullptr) throw std::bad_alloc();
    return FftwBuffer(p);
}

// Both 4 and 5 columns give 2 * (2 + 1) = 6 doubles, room for 3 complex values.
std::size_t r2c_padded_row_length(std::size_t cols) { return 2 * (cols / 2 + 1); }

void execute_r2c_in_place(const std::shared_ptr<const R2cPlan>& plan, double* data) {
    fftw_execute_dft_r2c(plan->get(), data, reinterpret_cast<fftw_complex*>(data));
}

std::shared_ptr<const R2cPlan> r2c_plan_in_place(int rows, int cols, double* data) {
    // Most recently used last. Guarded by its own mutex so that looking up a cached plan never
    // waits for somebody else's planning.
    static std::mutex cache_mutex;
    static std::vector<std::shared_ptr<const R2cPlan>> cache;

    {
        std::lock_guard lock(cache_mutex);
        auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& plan) {
            return plan->rows() == rows && plan->cols() == cols;
        });
        if (it != cache.end()) {
            // Copied before the erase, which invalidates the iterator; pushing it back marks it as
            // the most recently used.
            auto plan = *it;
            cache.erase(it);
            cache.push_back(plan);
            return plan;
        }
    }

    fftw_plan raw = nullptr;
    {
        std::lock_guard lock(planner_mutex());
        raw = fftw_plan_dft_r2c_2d(rows, cols, data, reinterpret_cast<fftw_complex*>(data),
                                   FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    if (raw == nullptr) throw std::runtime_error("FFTW could not plan the Fourier transform");
    auto plan = std::make_shared<const R2cPlan>(rows, cols, raw);

    // Declared before the lock, so it is destroyed after the lock is released. The same holds for
    // plan when another thread's copy is returned below.
    std::shared_ptr<const R2cPlan> evicted;  // destroyed outside the cache lock
    std::lock_guard lock(cache_mutex);
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& cached) {
        return cached->rows() == rows && cached->cols() == cols;
    });
    if (it != cache.end()) return *it;  // another thread planned the same size meanwhile
    // The front entry is the one unused for longest, since each hit in the first lookup moves its
    // plan to the back.
    if (cache.size() == MAX_CACHED_PLANS) {
        evicted = std::move(cache.front());
        cache.erase(cache.begin());
    }
    cache.push_back(plan);
    return plan;
}

}  // namespace sharpsift
