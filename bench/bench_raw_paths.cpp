// Reading one 24 MP RAW (a generated 6000 x 4000 DNG without a preview) through each path of the
// RAW reader, one file at a time on one thread, in one run: the sensor's green photosites (what a
// score reads since engine version 4), the half-size development (what it read before, still
// what a fitted view may get), and the full-size colour development (the window's 100 % view).
// The DNG is written once to the system's temporary folder (bench_raw_paths_6000x4000.dng).
#include "corpus.hpp"
#include "engine/decode/image_file.hpp"
#include "support/format_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

const fs::path& raw_file() {
    static const fs::path path = [] {
        const fs::path file = fs::temp_directory_path() / "bench_raw_paths_6000x4000.dng";
        if (!fs::exists(file)) {
            sharpsift::test::DngContents dng;
            dng.cfa = sharpsift::test::bayer_mosaic(sharpsift::bench::natural_image(4000, 6000, 2000u, false));
            const fs::path part = file.string() + ".part";
            sharpsift::test::write_dng(part, dng);
            fs::rename(part, file);
        }
        return file;
    }();
    return path;
}

// min_long_side 0: the sensor's size; 3000: the half-size development (half of 6000 is enough).
void read(benchmark::State& state, int min_long_side, bool colour) {
    const fs::path& file = raw_file();
    sharpsift::ImageFileReader reader;
    std::size_t reserved = 0;
    for (auto _ : state) {
        const sharpsift::OpenedImage opened = reader.open(file, min_long_side);
        reserved = opened.decode_bytes + (colour ? opened.colour_extra_bytes : 0);
        const cv::Mat& picture = colour ? reader.decode_colour() : reader.decode_grey();
        benchmark::DoNotOptimize(picture.data);
        state.counters["width"] = picture.cols;
    }
    state.counters["reserved_MB"] = static_cast<double>(reserved) / (1 << 20);
}

void BM_SensorGreyFromGreenPhotosites(benchmark::State& state) { read(state, 0, false); }
void BM_HalfSizeDevelopmentGrey(benchmark::State& state) { read(state, 3000, false); }
void BM_SensorColourDevelopment(benchmark::State& state) { read(state, 0, true); }

BENCHMARK(BM_SensorGreyFromGreenPhotosites)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_HalfSizeDevelopmentGrey)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SensorColourDevelopment)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
