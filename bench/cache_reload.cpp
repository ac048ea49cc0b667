// sharpsift-bench-cache-reload [FILES] [ROUNDS] [ALGORITHM] [RELOADS] [WIDTH]
//
// Loading a folder a second time with the score cache, against the first time, in one process:
// a folder of FILES (default 5000) small generated JPEGs (WIDTH x 3/4 WIDTH, default 256 x 192;
// noise, half blurred; dated
// an hour back so their scores are stored), kept in ~/.cache/sharpsift-bench. Each round starts
// with an empty cache database (in a temporary folder) and one ImageProcessor, as the window has,
// then loads the folder once (everything scored and stored) and RELOADS (default 5) more times (everything
// from the cache). A load is timed from start() until every record has been taken from the queue
// and the run is done. Prints each round (the first load, the reloads' median and range, the
// resident memory after the first load and after each reload) and the medians over the rounds:
// the first load, the first reload ("second load"), every reload, and the ratio of the first load
// to the reloads' median.
#include "engine/run/image_processor.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

fs::path make_corpus(int files, int width) {
    const int height = width * 3 / 4;
    const char* home = std::getenv("HOME");
    const fs::path folder = fs::path(home ? home : "/tmp") / ".cache" / "sharpsift-bench" /
                            ("cache-reload-" + std::to_string(files) + "-" + std::to_string(width));
    const fs::path done_marker = folder / ".complete";
    if (fs::exists(done_marker)) return folder;
    fs::create_directories(folder);
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%05d.jpg", i);
        const fs::path path = folder / name;
        cv::Mat image(height, width, CV_8UC3);
        cv::RNG rng(static_cast<std::uint64_t>(i) + 1);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        if (i % 2 == 1) cv::GaussianBlur(image, image, cv::Size(), 2.0);
        cv::imwrite(path.string(), image, {cv::IMWRITE_JPEG_QUALITY, 90});
        fs::last_write_time(path, an_hour_ago);
    }
    std::ofstream(done_marker) << "ok\n";
    return folder;
}

// One load to its end; returns seconds. Every record must arrive.
double load(sharpsift::ImageProcessor& processor, const fs::path& folder, const std::string& algorithm, int files) {
    const auto start = Clock::now();
    processor.start(folder, sharpsift::parse_algorithm(algorithm), 0);
    std::size_t records = 0;
    for (;;) {
        const bool done = processor.is_done();
        records += processor.images.take_all().size();
        processor.logs.clear();
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (records != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "a load delivered %zu of %d records\n", records, files);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string algorithm = argc > 3 ? argv[3] : "laplacian";
    const int reload_count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const int width = argc > 5 ? std::max(16, std::atoi(argv[5])) : 256;
    const fs::path folder = make_corpus(files, width);
    const fs::path scratch = fs::temp_directory_path() / ("sharpsift-bench-cache-" + std::to_string(::getpid()));
    fs::create_directories(scratch);

    std::vector<double> firsts, seconds, all_reloads, ratios, rss_first, rss_last;
    std::printf("%d files of %d x %d in %s, %s, %d rounds of 1 + %d loads\n", files, width, width * 3 / 4,
                folder.c_str(), algorithm.c_str(), rounds, reload_count);
    std::printf("round  first load  reloads: first  median  range            ratio  RSS after first; after each reload (MB)\n");
    for (int round = 0; round < rounds; ++round) {
        const fs::path db = scratch / ("scores-" + std::to_string(round) + ".sqlite3");
        sharpsift::ProcessorSettings settings;
        settings.score_cache_file = db;
        settings.use_score_cache = true;
        sharpsift::ImageProcessor processor(nullptr, std::move(settings));
        const double first = load(processor, folder, algorithm, files);
        processor.join();
        const long rss_after_first = resident_kib();
        std::vector<double> reloads;
        std::vector<long> rss;
        for (int i = 0; i < reload_count; ++i) {
            reloads.push_back(load(processor, folder, algorithm, files));
            rss.push_back(resident_kib());
        }
        firsts.push_back(first);
        seconds.push_back(reloads[0]);
        all_reloads.insert(all_reloads.end(), reloads.begin(), reloads.end());
        ratios.push_back(first / median(reloads));
        rss_first.push_back(rss_after_first / 1024.0);
        rss_last.push_back(rss.back() / 1024.0);
        std::printf("%5d  %8.3f s  %12.4f s %7.4f s  %.4f-%.4f s  %5.0fx  %.0f;", round + 1, first, reloads[0],
                    median(reloads), *std::min_element(reloads.begin(), reloads.end()),
                    *std::max_element(reloads.begin(), reloads.end()), first / median(reloads),
                    rss_after_first / 1024.0);
        for (long r : rss) std::printf(" %.0f", r / 1024.0);
        std::printf("\n");
    }
    std::printf("medians: first load %.3f s, second load %.4f s (%.0fx), every reload %.4f s (%.0fx); "
                "ratio per round %.0fx; RSS %.0f MB after the first load, %.0f MB after the last reload\n",
                median(firsts), median(seconds), median(firsts) / median(seconds), median(all_reloads),
                median(firsts) / median(all_reloads), median(ratios), median(rss_first), median(rss_last));
    fs::remove_all(scratch);
    return 0;
}
