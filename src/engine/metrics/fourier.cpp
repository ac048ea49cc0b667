// The Fourier metric: row pass, spectrum tiles and column pass of the 2-D DFT.
#include "engine/metrics/fourier.hpp"

#include "engine/cancellation.hpp"
#include "engine/metrics/compensated_sum.hpp"
#include "engine/metrics/fft_plans.hpp"
#include "engine/metrics/prime_fft.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sharpsift {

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

struct FourierWorkspace::Buffers {
    FftwScratch<std::complex<double>> spectrum;     // the half spectrum, in tiles of columns
    FftwScratch<double> row_block;                  // a block of rows for the real transforms
    FftwScratch<std::complex<double>> column_block;   // a block of columns (and of row spectra before)
    FftwScratch<std::complex<double>> pair_block;
    FftwScratch<std::complex<double>> transformed;  // FFTW's output for column_block or pair_block
    FftwScratch<std::complex<double>> prime_work;
    std::vector<std::unique_ptr<const PrimeLengthDft>> prime_dfts;      // one per length met
    std::vector<std::unique_ptr<const BluesteinDft>> bluestein_dfts;
    std::vector<double> magnitudes;  // one column's, on their way into the sum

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

FourierWorkspace::FourierWorkspace() : buffers_(std::make_unique<Buffers>()) {}
FourierWorkspace::~FourierWorkspace() = default;

void FourierWorkspace::release() { buffers_ = std::make_unique<Buffers>(); }

namespace {

// Rows per batched row transform and columns per gathered column block: a block of 16 columns of
// a 3000-row image is 750 KB, which stays in the cache while it is transformed.
constexpr int FFT_ROW_BLOCK = 16;
constexpr int FFT_COLUMN_BLOCK = 16;

// FFTW's real-to-complex transform is slow for lengths with a large prime factor (a 4001-point row
// costs seven times a 4000-point one), where its complex transform is not much slower than for
// real data. For such widths two real rows go through one complex transform.
bool has_large_prime_factor(int n) { return largest_prime_factor(n) > FFTW_SMOOTH_PRIME_LIMIT; }

// Forward DFT of `count` complex sequences of length n, sequence_distance(n) apart: by Rader's
// algorithm for the prime lengths it suits, by Bluestein's for other lengths with a large prime
// factor, otherwise by FFTW. Returns where the transforms are: `data` itself, or for FFTW, whose
// plans into another buffer are faster than in place, buffers.transformed (`data` is then lost).
const std::complex<double>* transform_sequences(int n, int count, std::complex<double>* data,
                                                FourierWorkspace::Buffers& buffers) {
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
void transform_rows(const cv::Mat& grey, const SpectrumTiles& tiles, FourierWorkspace::Buffers& buffers,
                    const std::stop_token& stop) {
    const int rows = grey.rows;
    const int cols = grey.cols;
    const int half = cols / 2 + 1;
    const std::size_t stride = r2c_padded_row_length(static_cast<std::size_t>(cols));
    double* block = buffers.row_block.reserve(stride * FFT_ROW_BLOCK);
    std::complex<double>* spectra = buffers.column_block.reserve(stride / 2 * FFT_ROW_BLOCK);
    for (int y0 = 0; y0 < rows; y0 += FFT_ROW_BLOCK) {
        stop_point(stop);
        const int count = std::min(FFT_ROW_BLOCK, rows - y0);
        for (int k = 0; k < count; ++k) load_row(grey, y0 + k, block + stride * static_cast<std::size_t>(k));
        execute_rows_r2c(*rows_r2c_plan(cols, count), block, spectra);
        tiles.store_rows(y0, count, spectra, stride / 2, half);
    }
}

// Pass 1 for widths with a large prime factor: two rows per complex transform. With z = x1 + i x2
// and Z its DFT, X1[k] = (Z[k] + conj Z[n-k]) / 2 and X2[k] = (Z[k] - conj Z[n-k]) / 2i. An odd
// last row gets a real-to-complex transform of its own.
void transform_row_pairs(const cv::Mat& grey, const SpectrumTiles& tiles, FourierWorkspace::Buffers& buffers,
                         const std::stop_token& stop) {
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
        stop_point(stop);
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

double mean_dft_magnitude(const cv::Mat& grey, FourierWorkspace& workspace, const std::stop_token& stop) {
    CV_Assert(grey.type() == CV_8UC1);
    auto& buffers = workspace.buffers();
    const int rows = grey.rows;
    const int cols = grey.cols;
    const int half = cols / 2 + 1;  // columns u = 0 .. cols/2 of the spectrum
    const SpectrumTiles tiles(buffers.spectrum.reserve(SpectrumTiles::size(rows, half)), rows);

    // Pass 1: the half spectrum of every row.
    if (has_large_prime_factor(cols)) {
        transform_row_pairs(grey, tiles, buffers, stop);
    } else {
        transform_rows(grey, tiles, buffers, stop);
    }

    // Pass 2: complex transform down every kept column, a tile of columns at a time, gathered
    // into one contiguous sequence per column first. The other columns u > cols/2 are complex
    // conjugates, F(u, v) = conj F(cols - u, (rows - v) mod rows), so every kept column except
    // u = 0 (and u = cols/2 for an even width) stands for two columns of the full spectrum.
    const std::size_t distance = sequence_distance(rows);
    std::complex<double>* block = buffers.column_block.reserve(distance * FFT_COLUMN_BLOCK);
    const bool even = cols % 2 == 0;
    auto& magnitudes = buffers.magnitudes;
    magnitudes.resize(static_cast<std::size_t>(rows));
    CompensatedSum total;
    for (int u0 = 0; u0 < half; u0 += FFT_COLUMN_BLOCK) {
        stop_point(stop);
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
    return total.total() / (static_cast<double>(rows) * static_cast<double>(cols));
}

std::size_t fourier_memory_bytes(std::size_t width, std::size_t height) {
    constexpr std::size_t COMPLEX = sizeof(std::complex<double>);
    const std::size_t half = width / 2 + 1;
    const std::size_t spectrum = SpectrumTiles::size(static_cast<int>(height), static_cast<int>(half)) * COMPLEX;
    // Every block buffer holds at most FFT_ROW_BLOCK or FFT_COLUMN_BLOCK (16) sequences of a side
    // padded to whole cache lines, two of them for the row pairs' split halves.
    const std::size_t longest = std::max(sequence_distance(static_cast<int>(width)), sequence_distance(static_cast<int>(height)));
    const std::size_t blocks = 5 * 2 * FFT_ROW_BLOCK * (longest + 8) * COMPLEX;
    // Rader's and Bluestein's tables and work for a side with a large prime factor: Bluestein
    // transforms sequences of up to twice the next 7-smooth length, itself below twice the side.
    std::size_t prime = 0;
    for (const std::size_t side : {width, height}) {
        if (has_large_prime_factor(static_cast<int>(side))) prime += (10 + 4 * FFT_ROW_BLOCK) * 4 * (side + 8) * COMPLEX;
    }
    return spectrum + blocks + prime + height * sizeof(double);
}


}  // namespace sharpsift
