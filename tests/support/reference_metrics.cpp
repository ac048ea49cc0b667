#include "support/reference_metrics.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace sharpsift::test {

namespace {

// BORDER_REFLECT_101: ... 2 1 | 0 1 2 ... n-1 | n-2 n-3 ...
int mirror(int i, int n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}

double pixel(const cv::Mat& grey, int y, int x) {
    return grey.at<unsigned char>(mirror(y, grey.rows), mirror(x, grey.cols));
}

long double mean_of(const std::vector<double>& values) {
    long double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<long double>(values.size());
}

}  // namespace

double reference_laplacian(const cv::Mat& grey) {
    std::vector<double> lap;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            lap.push_back(pixel(grey, y - 1, x) + pixel(grey, y + 1, x) + pixel(grey, y, x - 1) +
                          pixel(grey, y, x + 1) - 4.0 * pixel(grey, y, x));
        }
    }
    const long double mean = mean_of(lap);
    long double squares = 0;
    for (double v : lap) squares += (v - mean) * (v - mean);
    return static_cast<double>(squares / static_cast<long double>(lap.size()));
}

double reference_sobel(const cv::Mat& grey) {
    static constexpr int kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static constexpr int ky[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    std::vector<double> magnitude;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            double gx = 0;
            double gy = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    gx += kx[dy + 1][dx + 1] * pixel(grey, y + dy, x + dx);
                    gy += ky[dy + 1][dx + 1] * pixel(grey, y + dy, x + dx);
                }
            }
            magnitude.push_back(std::sqrt(gx * gx + gy * gy));
        }
    }
    return static_cast<double>(mean_of(magnitude));
}

std::vector<std::complex<double>> reference_dft(std::span<const std::complex<double>> x) {
    const auto n = static_cast<long long>(x.size());
    std::vector<std::complex<double>> out(x.size());
    for (long long k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (long long j = 0; j < n; ++j) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
            sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

double reference_fourier(const cv::Mat& grey) {
    const int w = grey.cols;
    const int h = grey.rows;
    // Rows first: r(y, u) = sum_x g(x, y) e^(-2 pi i u x / W).
    std::vector<std::vector<std::complex<double>>> rows;
    for (int y = 0; y < h; ++y) {
        std::vector<std::complex<double>> row;
        for (int x = 0; x < w; ++x) row.emplace_back(pixel(grey, y, x));
        rows.push_back(reference_dft(row));
    }
    // Then columns: F(u, v) = sum_y r(y, u) e^(-2 pi i v y / H).
    std::vector<double> magnitude;
    for (int u = 0; u < w; ++u) {
        std::vector<std::complex<double>> column;
        for (int y = 0; y < h; ++y) column.push_back(rows[y][u]);
        for (const auto& value : reference_dft(column)) magnitude.push_back(std::abs(value));
    }
    return static_cast<double>(mean_of(magnitude));
}

}  // namespace sharpsift::test
