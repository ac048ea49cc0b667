// Each metric on the grey image of one 12-MP photo-like picture ("focus" on the reduced picture
// its reader decodes), with a workspace reused across
// iterations as the processor's scoring slots reuse theirs. The 4001 x 2999 case shows what prime
// sides cost the Fourier metric next to 4000 x 3000. Two sensor formats of 42 and 50 MP follow,
// whose sides have large prime factors (7952 = 2^4 * 7 * 71, 5304 = 2^3 * 3 * 13 * 17,
// 8688 = 2^4 * 3 * 181, 5792 = 2^5 * 181).
#include "corpus.hpp"
#include "engine/metrics/lib.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <map>
#include <utility>

namespace {

// The grey image the processor's reader hands to the metrics.
const cv::Mat& photo(int rows, int cols) {
    static std::map<std::pair<int, int>, cv::Mat> cache;
    auto& image = cache[{rows, cols}];
    if (image.empty()) cv::cvtColor(sharpsift::bench::natural_image(rows, cols, 7, false), image, cv::COLOR_BGR2GRAY);
    return image;
}

void score(benchmark::State& state, sharpsift::Algorithm algorithm, int rows, int cols) {
    const cv::Mat& image = photo(rows, cols);
    sharpsift::BlurWorkspace workspace;
    for (auto _ : state) benchmark::DoNotOptimize(sharpsift::grey_blurriness_score(image, algorithm, workspace));
    state.SetItemsProcessed(state.iterations() * image.total());
}

void score_fresh(benchmark::State& state, sharpsift::Algorithm algorithm, int rows, int cols) {
    const cv::Mat& image = photo(rows, cols);
    for (auto _ : state) {
        sharpsift::BlurWorkspace workspace;
        benchmark::DoNotOptimize(sharpsift::grey_blurriness_score(image, algorithm, workspace));
    }
    state.SetItemsProcessed(state.iterations() * image.total());
}

using sharpsift::Algorithm;
BENCHMARK_CAPTURE(score, laplacian_4000x3000, Algorithm::laplacian, 3000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, sobel_4000x3000, Algorithm::sobel, 3000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, fourier_4000x3000, Algorithm::fourier, 3000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, fourier_4001x2999, Algorithm::fourier, 2999, 4001)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, fourier_7952x5304, Algorithm::fourier, 5304, 7952)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, fourier_8688x5792, Algorithm::fourier, 5792, 8688)->Unit(benchmark::kMillisecond);
// "focus" on what its reader hands it from a 4000 x 3000 JPEG (its luma at full size), and on a
// picture already at its working size (no reduction).
BENCHMARK_CAPTURE(score, focus_4000x3000, Algorithm::focus, 3000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score, focus_1000x750, Algorithm::focus, 750, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score_fresh, laplacian_4000x3000_fresh_workspace, Algorithm::laplacian, 3000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score_fresh, fourier_4000x3000_fresh_workspace, Algorithm::fourier, 3000, 4000)->Unit(benchmark::kMillisecond);

}  // namespace
