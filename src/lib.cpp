#include "lib.hpp"

#include "fft_plans.hpp"
#include "prime_fft.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace sharpsift {

InvalidAlgorithm::InvalidAlgorithm(std::string_view algorithm)
    : std::invalid_argument("Invalid algorithm: " + std::string(algorithm)) {}

Algorithm parse_algorithm(std::string_view algorithm) {
    if (algorithm == "laplacian") return Algorithm::laplacian;
    if (algorithm == "sobel") return Algorithm::sobel;
    if (algorithm == "fourier") return Algorithm::fourier;
    throw InvalidAlgorithm(algorithm);
}

std::string_view algorithm_name(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::laplacian: return "laplacian";
        case Algorithm::sobel: return "sobel";
        case Algorithm::fourier: return "fourier";
    }
    return {};
}

int get_default_threshold(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::laplacian: return LAPLACIAN_DEFAULT_THRESHOLD;
        case Algorithm::sobel: return SOBEL_DEFAULT_THRESHOLD;
        case Algorithm::fourier: return FOURIER_DEFAULT_THRESHOLD;
    }
    return 0;
}

int get_default_threshold(std::string_view algorithm) {
    return get_default_threshold(parse_algorithm(algorithm));
}

namespace {

// An FFTW-allocated buffer that grows on demand and is otherwise kept from one image to the next.
template <class T>
class FftwScratch {
public:
    T* reserve(std::size_t count) {
        if (capacity_ < count) {
            buffer_.reset();
            capacity_ = 0;
            if constexpr (std::is_same_v<T, double>) {
                buffer_ = allocate_fftw_buffer(count);
            } else {
                buffer_ = allocate_fftw_complex_buffer(count);
            }
            capacity_ = count;
        }
        return buffer_.get();
    }

private:
    std::unique_ptr<T[], FftwFree> buffer_;
    std::size_t capacity_ = 0;
};

}  // namespace

struct BlurWorkspace::Buffers {
    cv::Mat grey;
    std::vector<std::int16_t> row_a16;
    std::vector<std::int16_t> row_b16;
    std::vector<std::int32_t> row_a;
    std::vector<double> row_d;
    FftwScratch<std::complex<double>> spectrum;     // the half spectrum, in tiles of columns
    FftwScratch<double> row_block;                  // a block of rows for the real transforms
    FftwScratch<std::complex<double>> column_block;   // a block of columns (and of row spectra before)
    FftwScratch<std::complex<double>> pair_block;
    FftwScratch<std::complex<double>> transformed;  // FFTW's output for column_block or pair_block
    FftwScratch<std::complex<double>> prime_work;
    std::vector<std::unique_ptr<const PrimeLengthDft>> prime_dfts;      // one per length met
    std::vector<std::unique_ptr<const BluesteinDft>> bluestein_dfts;

    const PrimeLengthDft& prime_dft(int n) { return find_or_make(prime_dfts, n); }
    const BluesteinDft& bluestein_dft(int n) { return find_or_make(bluestein_dfts, n); }

private:
    template <class Dft>
    static const Dft& find_or_make(std::vector<std::unique_ptr<const Dft>>& dfts, int n) {
        for (const auto& dft : dfts) {
            if (dft->length() == n) return *dft;
        }
        return *dfts.emplace_back(std::make_unique<const Dft>(n));
    }
};

BlurWorkspace::BlurWorkspace() : buffers_(std::make_unique<Buffers>()) {}
BlurWorkspace::~BlurWorkspace() = default;

namespace {

// Laplacian values per 32-bit partial sum (see laplacian_of_grey).
constexpr int LAPLACIAN_CHUNK = 2048;
// Rows per batched row transform and columns per gathered column block: a block of 16 columns of
// a 3000-row image is 750 KB, which stays in the cache while it is transformed.
constexpr int FFT_ROW_BLOCK = 16;
constexpr int FFT_COLUMN_BLOCK = 16;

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
// of forming one long chain. The order is fixed by this code, not by the compiler or the machine.
void add_row(CompensatedSum& total, const double* values, std::size_t count) {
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

const cv::Mat& to_grey(const cv::Mat& image, BlurWorkspace::Buffers& buffers) {
    cv::cvtColor(image, buffers.grey, cv::COLOR_BGR2GRAY);
    return buffers.grey;
}

// Index of the neighbour of i (i - 1 or i + 1) under BORDER_REFLECT_101, for a side of length n.
int reflect101(int i, int n) {
    if (n == 1) return 0;
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// Rows above and below row y under the reflection rule.
struct Neighbourhood {
    const std::uint8_t* above;
    const std::uint8_t* row;
    const std::uint8_t* below;
};

Neighbourhood rows_around(const cv::Mat& grey, int y) {
    return {grey.ptr<std::uint8_t>(reflect101(y - 1, grey.rows)), grey.ptr<std::uint8_t>(y),
            grey.ptr<std::uint8_t>(reflect101(y + 1, grey.rows))};
}

std::size_t pixel_count(const cv::Mat& grey) {
    return static_cast<std::size_t>(grey.rows) * static_cast<std::size_t>(grey.cols);
}

// FFTW's real-to-complex transform is slow for lengths with a large prime factor (a 4001-point row
// costs seven times a 4000-point one), where its complex transform is not much slower than for
// real data. For such widths two real rows go through one complex transform.
bool has_large_prime_factor(int n) { return largest_prime_factor(n) > FFTW_SMOOTH_PRIME_LIMIT; }

// Forward DFT of `count` complex sequences of length n, sequence_distance(n) apart: by Rader's
// algorithm for the prime lengths it suits, by Bluestein's for other lengths with a large prime
// factor, otherwise by FFTW. Returns where the transforms are: `data` itself, or for FFTW, whose
// plans into another buffer are faster than in place, buffers.transformed (`data` is then lost).
const std::complex<double>* transform_sequences(int n, int count, std::complex<double>* data,
                                                BlurWorkspace::Buffers& buffers) {
    if (PrimeLengthDft::suits(n)) {
        const PrimeLengthDft& dft = buffers.prime_dft(n);
        dft.execute(data, count, buffers.prime_work.reserve(dft.work_size(count)));
        return data;
    }
    if (BluesteinDft::suits(n)) {
        const BluesteinDft& dft = buffers.bluestein_dft(n);
        dft.execute(data, count, buffers.prime_work.reserve(dft.work_size(count)));
        return data;
    }
    std::complex<double>* out = buffers.transformed.reserve(sequence_distance(n) * static_cast<std::size_t>(count));
    execute_sequences_c2c(*sequences_c2c_copy_plan(n, count), data, out);
    return out;
}

void load_row(const cv::Mat& grey, int y, double* dst) {
    const std::uint8_t* src = grey.ptr<std::uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) dst[x] = src[x];
}

// The half spectrum (rows x (cols / 2 + 1) complex values) as the column pass wants it: in tiles
// of FFT_COLUMN_BLOCK columns, each tile holding its columns' values row after row. The column pass
// then reads one contiguous tile per block of columns, instead of touching every row of a 100 MB
// array (a cache miss and a TLB miss per row) once per block.
class SpectrumTiles {
public:
    SpectrumTiles(std::complex<double>* data, int rows) : data_(data), rows_(rows) {}

    static std::size_t size(int rows, int half) {
        const std::size_t tiles = (static_cast<std::size_t>(half) + FFT_COLUMN_BLOCK - 1) / FFT_COLUMN_BLOCK;
        return tiles * static_cast<std::size_t>(rows) * FFT_COLUMN_BLOCK;
    }
    // The tile holding columns u0 .. u0 + FFT_COLUMN_BLOCK - 1; u0 is a multiple of the width.
    const std::complex<double>* tile(int u0) const {
        return data_ + static_cast<std::size_t>(u0 / FFT_COLUMN_BLOCK) * rows_ * FFT_COLUMN_BLOCK;
    }
    // Stores rows y0 .. y0 + count - 1, row y0 + k's values for columns 0 .. half - 1 being at
    // values + k * stride. Tile by tile: the count rows of one tile are one contiguous run, where
    // row by row would write to a different page for every 16 columns.
    void store_rows(int y0, int count, const std::complex<double>* values, std::size_t stride, int half) const {
        std::complex<double>* out = data_ + static_cast<std::size_t>(y0) * FFT_COLUMN_BLOCK;
        const std::size_t tile_size = static_cast<std::size_t>(rows_) * FFT_COLUMN_BLOCK;
        for (int u0 = 0; u0 < half; u0 += FFT_COLUMN_BLOCK, out += tile_size) {
            const int width = std::min(FFT_COLUMN_BLOCK, half - u0);
            for (int k = 0; k < count; ++k) {
                const std::complex<double>* src = values + stride * static_cast<std::size_t>(k) + u0;
                std::complex<double>* dst = out + static_cast<std::size_t>(k) * FFT_COLUMN_BLOCK;
                if (width == FFT_COLUMN_BLOCK) {
                    std::memcpy(dst, src, sizeof(std::complex<double>) * FFT_COLUMN_BLOCK);  // inlined
                } else {
                    std::copy_n(src, width, dst);
                }
            }
        }
    }

private:
    std::complex<double>* data_;
    int rows_;
};

// Pass 1 for widths FFTW transforms fast as real data: real-to-complex transforms of blocks of
// rows, each block filled from the grey image just before its transform, while it is in the cache.
void transform_rows(const cv::Mat& grey, const SpectrumTiles& tiles, BlurWorkspace::Buffers& buffers) {
    const int rows = grey.rows;
    const int cols = grey.cols;
    const int half = cols / 2 + 1;
    const std::size_t stride = r2c_padded_row_length(static_cast<std::size_t>(cols));
    double* block = buffers.row_block.reserve(stride * FFT_ROW_BLOCK);
    std::complex<double>* spectra = buffers.column_block.reserve(stride / 2 * FFT_ROW_BLOCK);
    for (int y0 = 0; y0 < rows; y0 += FFT_ROW_BLOCK) {
        const int count = std::min(FFT_ROW_BLOCK, rows - y0);
        for (int k = 0; k < count; ++k) load_row(grey, y0 + k, block + stride * static_cast<std::size_t>(k));
        execute_rows_r2c(*rows_r2c_plan(cols, count), block, spectra);
        tiles.store_rows(y0, count, spectra, stride / 2, half);
    }
}

// Pass 1 for widths with a large prime factor: two rows per complex transform. With z = x1 + i x2
// and Z its DFT, X1[k] = (Z[k] + conj Z[n-k]) / 2 and X2[k] = (Z[k] - conj Z[n-k]) / 2i. An odd
// last row gets a real-to-complex transform of its own.
void transform_row_pairs(const cv::Mat& grey, const SpectrumTiles& tiles, BlurWorkspace::Buffers& buffers) {
    const int rows = grey.rows;
    const int cols = grey.cols;
    const int half = cols / 2 + 1;
    const std::size_t distance = sequence_distance(cols);
    std::complex<double>* block = buffers.pair_block.reserve(distance * FFT_ROW_BLOCK);
    // The block's rows, split apart, one after the other, to be stored in the tiles together.
    const std::size_t split_stride = sequence_distance(half);
    std::complex<double>* split = buffers.column_block.reserve(2 * split_stride * FFT_ROW_BLOCK);

    const int pairs = rows / 2;
    for (int p0 = 0; p0 < pairs; p0 += FFT_ROW_BLOCK) {
        const int count = std::min(FFT_ROW_BLOCK, pairs - p0);
        for (int k = 0; k < count; ++k) {
            const std::uint8_t* first = grey.ptr<std::uint8_t>(2 * (p0 + k));
            const std::uint8_t* second = grey.ptr<std::uint8_t>(2 * (p0 + k) + 1);
            std::complex<double>* z = block + distance * static_cast<std::size_t>(k);
            for (int x = 0; x < cols; ++x) z[x] = {static_cast<double>(first[x]), static_cast<double>(second[x])};
        }
        const std::complex<double>* spectra = transform_sequences(cols, count, block, buffers);
        for (int k = 0; k < count; ++k) {
            const std::complex<double>* z = spectra + distance * static_cast<std::size_t>(k);
            std::complex<double>* x1 = split + 2 * split_stride * static_cast<std::size_t>(k);
            std::complex<double>* x2 = x1 + split_stride;
            for (int u = 0; u < half; ++u) {
                const std::complex<double> zu = z[u];
                const std::complex<double> mirrored = std::conj(z[u == 0 ? 0 : cols - u]);
                const std::complex<double> sum = zu + mirrored;
                const std::complex<double> difference = zu - mirrored;
                x1[u] = {0.5 * sum.real(), 0.5 * sum.imag()};
                x2[u] = {0.5 * difference.imag(), -0.5 * difference.real()};  // difference / 2i
            }
        }
        tiles.store_rows(2 * p0, 2 * count, split, split_stride, half);
    }
    if (rows % 2 == 1) {
        double* last = buffers.row_block.reserve(r2c_padded_row_length(static_cast<std::size_t>(cols)));
        load_row(grey, rows - 1, last);
        execute_rows_r2c(*rows_r2c_plan(cols, 1), last, split);
        tiles.store_rows(rows - 1, 1, split, 0, half);
    }
}

}  // namespace

namespace {

double laplacian_of_grey(const cv::Mat& grey, BlurWorkspace::Buffers& buffers) {
    const int width = grey.cols;
    auto& lap = buffers.row_a16;
    lap.resize(static_cast<std::size_t>(width));

    // The Laplacian of 8-bit data is an integer in [-1020, 1020]: it fits 16 bits, and the sums
    // over a chunk of LAPLACIAN_CHUNK values fit 32 bits (2048 * 1020^2 < 2^31), which lets the
    // compiler use packed multiply-adds. The totals are exact 64-bit integers.
    std::int64_t sum = 0;
    std::int64_t sum_of_squares = 0;
    for (int y = 0; y < grey.rows; ++y) {
        const auto [a, b, c] = rows_around(grey, y);
        std::int16_t* out = lap.data();
        if (width == 1) {
            out[0] = static_cast<std::int16_t>(a[0] + c[0] - 2 * b[0]);
        } else {
            out[0] = static_cast<std::int16_t>(a[0] + c[0] + 2 * b[1] - 4 * b[0]);
            for (int x = 1; x < width - 1; ++x) {
                out[x] = static_cast<std::int16_t>(a[x] + c[x] + b[x - 1] + b[x + 1] - 4 * b[x]);
            }
            out[width - 1] =
                static_cast<std::int16_t>(a[width - 1] + c[width - 1] + 2 * b[width - 2] - 4 * b[width - 1]);
        }
        for (int start = 0; start < width; start += LAPLACIAN_CHUNK) {
            const int end = std::min(width, start + LAPLACIAN_CHUNK);
            std::int32_t chunk_sum = 0;
            std::int32_t chunk_squares = 0;
            for (int x = start; x < end; ++x) {
                chunk_sum += out[x];
                chunk_squares += out[x] * out[x];
            }
            sum += chunk_sum;
            sum_of_squares += chunk_squares;
        }
    }

    // Population variance (N * S2 - S1^2) / N^2 without 128-bit arithmetic: with q the integer
    // nearest to the mean and S1 = q N + r, the variance is A / N - (r / N)^2 where
    // A = sum of (x - q)^2 = S2 - q^2 N - 2 q r is an exact 64-bit integer and |r / N| <= 1/2.
    // For integer data the variance is at least (r / N)^2, so at most one bit cancels.
    const auto n = static_cast<std::int64_t>(pixel_count(grey));
    std::int64_t q = sum / n;
    std::int64_t r = sum - q * n;
    if (2 * r > n) {
        ++q;
        r -= n;
    } else if (2 * r < -n) {
        --q;
        r += n;
    }
    const std::int64_t a = sum_of_squares - q * q * n - 2 * q * r;
    const double nd = static_cast<double>(n);
    const double f = static_cast<double>(r) / nd;
    const double variance = static_cast<double>(a) / nd - f * f;
    return variance < 0.0 ? 0.0 : variance;
}

double sobel_of_grey(const cv::Mat& grey, BlurWorkspace::Buffers& buffers) {
    const int width = grey.cols;
    auto& gx = buffers.row_a16;
    auto& gy = buffers.row_b16;
    auto& squares = buffers.row_a;
    auto& magnitudes = buffers.row_d;
    gx.resize(static_cast<std::size_t>(width));
    gy.resize(static_cast<std::size_t>(width));
    squares.resize(static_cast<std::size_t>(width));
    magnitudes.resize(static_cast<std::size_t>(width));

    CompensatedSum total;
    for (int y = 0; y < grey.rows; ++y) {
        const auto [a, b, c] = rows_around(grey, y);
        // gx = (a + 2b + c) at x+1 minus the same at x-1; gy = (c - a) smoothed by 1 2 1. Both
        // are integers in [-1020, 1020], so gx^2 + gy^2 is exact and so is its sqrt's rounding.
        auto gradient = [&](int left, int x, int right) {
            gx[x] = static_cast<std::int16_t>((a[right] - a[left]) + 2 * (b[right] - b[left]) + (c[right] - c[left]));
            gy[x] = static_cast<std::int16_t>((c[left] + 2 * c[x] + c[right]) - (a[left] + 2 * a[x] + a[right]));
        };
        gradient(reflect101(-1, width), 0, reflect101(1, width));
        for (int x = 1; x < width - 1; ++x) gradient(x - 1, x, x + 1);
        if (width > 1) gradient(width - 2, width - 1, reflect101(width, width));
        for (int x = 0; x < width; ++x) squares[x] = gx[x] * gx[x] + gy[x] * gy[x];
        for (int x = 0; x < width; ++x) magnitudes[x] = std::sqrt(static_cast<double>(squares[x]));
        add_row(total, magnitudes.data(), magnitudes.size());
    }
    return total.total() / static_cast<double>(pixel_count(grey));
}

double fourier_of_grey(const cv::Mat& grey, BlurWorkspace::Buffers& buffers) {
    const int rows = grey.rows;
    const int cols = grey.cols;
    const int half = cols / 2 + 1;  // columns u = 0 .. cols/2 of the spectrum
    const SpectrumTiles tiles(buffers.spectrum.reserve(SpectrumTiles::size(rows, half)), rows);

    // Pass 1: the half spectrum of every row.
    if (has_large_prime_factor(cols)) {
        transform_row_pairs(grey, tiles, buffers);
    } else {
        transform_rows(grey, tiles, buffers);
    }

    // Pass 2: complex transform down every kept column, a tile of columns at a time, gathered
    // into one contiguous sequence per column first. The other columns u > cols/2 are complex
    // conjugates, F(u, v) = conj F(cols - u, (rows - v) mod rows), so every kept column except
    // u = 0 (and u = cols/2 for an even width) stands for two columns of the full spectrum.
    const std::size_t distance = sequence_distance(rows);
    std::complex<double>* block = buffers.column_block.reserve(distance * FFT_COLUMN_BLOCK);
    const bool even = cols % 2 == 0;
    auto& magnitudes = buffers.row_d;
    magnitudes.resize(static_cast<std::size_t>(rows));
    CompensatedSum total;
    for (int u0 = 0; u0 < half; u0 += FFT_COLUMN_BLOCK) {
        const int count = std::min(FFT_COLUMN_BLOCK, half - u0);
        const std::complex<double>* tile = tiles.tile(u0);
        for (int y = 0; y < rows; ++y) {
            const std::complex<double>* row = tile + static_cast<std::size_t>(y) * FFT_COLUMN_BLOCK;
            // memcpy moves each value as one 16-byte unit; an assignment moves its two halves.
            for (int k = 0; k < count; ++k) {
                std::memcpy(&block[distance * static_cast<std::size_t>(k) + y], &row[k], sizeof(std::complex<double>));
            }
        }
        const std::complex<double>* spectra = transform_sequences(rows, count, block, buffers);
        for (int k = 0; k < count; ++k) {
            const int u = u0 + k;
            const double weight = (u == 0 || (even && u == half - 1)) ? 1.0 : 2.0;
            const std::complex<double>* column = spectra + distance * static_cast<std::size_t>(k);
            for (int v = 0; v < rows; ++v) {
                const double re = column[v].real();
                const double im = column[v].imag();
                magnitudes[v] = weight * std::sqrt(re * re + im * im);
            }
            add_row(total, magnitudes.data(), magnitudes.size());
        }
    }
    return total.total() / static_cast<double>(pixel_count(grey));
}

}  // namespace

double grey_blurriness_score(const cv::Mat& grey, Algorithm algorithm, BlurWorkspace& workspace) {
    CV_Assert(grey.type() == CV_8UC1);
    auto& buffers = workspace.buffers();
    switch (algorithm) {
        case Algorithm::laplacian: return laplacian_of_grey(grey, buffers);
        case Algorithm::sobel: return sobel_of_grey(grey, buffers);
        case Algorithm::fourier: return fourier_of_grey(grey, buffers);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double blurriness_score(const cv::Mat& image, Algorithm algorithm, BlurWorkspace& workspace) {
    return grey_blurriness_score(to_grey(image, workspace.buffers()), algorithm, workspace);
}

double laplacian_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::laplacian, workspace);
}

double sobel_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::sobel, workspace);
}

double fourier_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::fourier, workspace);
}

BlurTest is_grey_image_blurry(const cv::Mat& grey, Algorithm algorithm, double threshold,
                              BlurWorkspace& workspace) {
    const double score = grey_blurriness_score(grey, algorithm, workspace);
    return {score < threshold, score};
}

BlurTest is_image_blurry(const cv::Mat& image, Algorithm algorithm, double threshold,
                         BlurWorkspace& workspace) {
    return is_grey_image_blurry(to_grey(image, workspace.buffers()), algorithm, threshold, workspace);
}

namespace {
BlurTest test_with_fresh_workspace(const cv::Mat& image, Algorithm algorithm, double threshold) {
    BlurWorkspace workspace;
    return is_image_blurry(image, algorithm, threshold, workspace);
}
}  // namespace

BlurTest is_image_blurry_laplacian(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::laplacian, threshold);
}

BlurTest is_image_blurry_sobel(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::sobel, threshold);
}

BlurTest is_image_blurry_fourier(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::fourier, threshold);
}

BlurTest is_image_blurry(const cv::Mat& image, std::string_view algorithm, double threshold) {
    return test_with_fresh_workspace(image, parse_algorithm(algorithm), threshold);
}

}  // namespace sharpsift
