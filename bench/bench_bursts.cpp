// What bursts cost next to scoring: grouping 10,000 records as they arrive, against scoring one
// image (ten thousand of them cost 10,000 times that); and the frame signature every scored image
// now gets, against the metric it follows.
//
// The image is a 4000 x 3000 photo-like JPEG (quality 92) read as the processor reads it: "focus"
// (libjpeg's 4/8 scale, the cheapest path of a 12 MP JPEG) and "laplacian" (decoded whole).
// Records arrive shuffled, in bursts of 1 to 12 frames 0.3 s apart, a regroup after every
// arrival (the worst case: the window regroups at most once per poll).
#include "corpus.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/files/bursts.hpp"
#include "engine/metrics/frame_signature.hpp"
#include "engine/metrics/lib.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sharpsift;

const fs::path& photo_file() {
    static const fs::path path = [] {
        const fs::path file = fs::temp_directory_path() / "sharpsift-bench-bursts-4000x3000.jpg";
        cv::imwrite(file.string(), bench::natural_image(3000, 4000, 11, false), {cv::IMWRITE_JPEG_QUALITY, 92});
        return file;
    }();
    return path;
}

std::vector<ImageRecord> arriving_records(std::size_t count) {
    std::mt19937 random(5);
    std::vector<ImageRecord> records;
    std::int64_t time = 0;
    std::uint64_t hash = 0;
    while (records.size() < count) {
        const int frames = std::uniform_int_distribution<int>(1, 12)(random);
        hash = (std::uint64_t{random()} << 32) | random();
        time += 30000;
        for (int f = 0; f < frames && records.size() < count; ++f) {
            const std::string name = "IMG_" + std::to_string(records.size()) + ".JPG";
            ImageRecord record{name, fs::path("/photos") / name, std::uniform_real_distribution<double>(10, 100)(random)};
            record.capture_time_ms = time + 300 * f;
            record.perceptual_hash = hash ^ (std::uint64_t{1} << (random() % 64));
            records.push_back(std::move(record));
        }
    }
    std::shuffle(records.begin(), records.end(), random);
    return records;
}

void group_records(benchmark::State& state) {
    const std::vector<ImageRecord> records = arriving_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        BurstGrouping grouping;
        for (const auto& record : records) {
            grouping.add(record);
            benchmark::DoNotOptimize(grouping.burst_count());
        }
        benchmark::DoNotOptimize(grouping.place(records.front().image_path));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(group_records)->Arg(10000)->Unit(benchmark::kMillisecond);

void score_image(benchmark::State& state, Algorithm algorithm, bool with_signature) {
    ImageFileReader reader;
    BlurWorkspace workspace;
    for (auto _ : state) {
        reader.open(photo_file(), minimum_decode_long_side(algorithm));
        const cv::Mat& grey = reader.decode_grey();
        benchmark::DoNotOptimize(grey_blurriness_score(grey, algorithm, workspace));
        if (with_signature) benchmark::DoNotOptimize(frame_signature(grey).perceptual_hash);
    }
}
BENCHMARK_CAPTURE(score_image, focus_4000x3000_jpeg, Algorithm::focus, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score_image, focus_4000x3000_jpeg_with_signature, Algorithm::focus, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score_image, laplacian_4000x3000_jpeg, Algorithm::laplacian, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(score_image, laplacian_4000x3000_jpeg_with_signature, Algorithm::laplacian, true)->Unit(benchmark::kMillisecond);

void signature_alone(benchmark::State& state) {
    cv::Mat grey;
    cv::cvtColor(bench::natural_image(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), 3, false), grey,
                 cv::COLOR_BGR2GRAY);
    for (auto _ : state) benchmark::DoNotOptimize(frame_signature(grey).perceptual_hash);
}
BENCHMARK(signature_alone)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

}  // namespace
