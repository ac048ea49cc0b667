// Hash distances between frames of one burst and between different scenes, to choose how far
// apart two frames' perceptual hashes may be and still be one burst.
//
//   sharpsift-bench-burst-hash [FOLDER...]
//
// Each scene (every JPEG or PNG of at least 1200 px found under the folders, or, without folders,
// 24 generated 1/f scenes) is reduced to a long side of 1600 and becomes a burst of 8 frames: a
// 1440 x 960 window moving 4 px right and 2 px down from frame to frame (a hand-held or panning
// camera), every other frame blurred (Gaussian sigma 0.5 to 3: missed focus or shake), the light
// drifting by up to 4 %. Printed: the distribution of distances between neighbouring frames of a
// burst, and between the first frames of every pair of scenes.
#include "corpus.hpp"
#include "engine/metrics/frame_signature.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sharpsift;

namespace {

std::vector<cv::Mat> scenes_from(const std::vector<fs::path>& folders) {
    std::vector<cv::Mat> scenes;
    for (const auto& folder : folders) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".jpg" || ext == ".png" || ext == ".jpeg")) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            cv::Mat grey = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
            if (grey.empty() || std::max(grey.cols, grey.rows) < 1200) continue;
            scenes.push_back(grey);
        }
    }
    if (folders.empty()) {
        for (std::uint32_t seed = 1; seed <= 24; ++seed) {
            cv::Mat grey;
            cv::cvtColor(bench::natural_image(1067, 1600, seed, false), grey, cv::COLOR_BGR2GRAY);
            scenes.push_back(grey);
        }
    }
    return scenes;
}

std::vector<std::uint64_t> burst_hashes(const cv::Mat& scene) {
    cv::Mat base;
    const double scale = 1600.0 / std::max(scene.cols, scene.rows);
    cv::resize(scene, base, cv::Size(), scale, scale, cv::INTER_AREA);
    if (base.cols < base.rows) cv::rotate(base, base, cv::ROTATE_90_CLOCKWISE);
    const int width = std::min(1440, base.cols - 40);
    const int height = std::min(960, base.rows - 20);
    std::vector<std::uint64_t> hashes;
    for (int frame = 0; frame < 8; ++frame) {
        cv::Mat window = base(cv::Rect(4 * frame, 2 * frame, width, height)).clone();
        if (frame % 2 == 1) cv::GaussianBlur(window, window, cv::Size(), 0.5 + 0.8 * (frame / 2));
        window.convertTo(window, CV_8U, 1.0 + 0.01 * ((frame % 5) - 2));
        hashes.push_back(frame_signature(window).perceptual_hash);
    }
    return hashes;
}

void print_distribution(const char* what, std::vector<int> distances) {
    std::sort(distances.begin(), distances.end());
    const auto at = [&distances](double share) { return distances[static_cast<std::size_t>(share * (distances.size() - 1))]; };
    std::printf("%-28s n=%5zu  min %2d  p1 %2d  p5 %2d  median %2d  p95 %2d  p99 %2d  max %2d\n", what, distances.size(),
                distances.front(), at(0.01), at(0.05), at(0.5), at(0.95), at(0.99), distances.back());
    std::printf("%-28s", "  share at or under");
    for (const int limit : {6, 8, 10, 12, 16, 20}) {
        const auto under = std::upper_bound(distances.begin(), distances.end(), limit) - distances.begin();
        std::printf("  %d: %.3f", limit, static_cast<double>(under) / static_cast<double>(distances.size()));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<fs::path> folders(argv + 1, argv + argc);
    const std::vector<cv::Mat> scenes = scenes_from(folders);
    if (scenes.size() < 2) {
        std::fprintf(stderr, "need at least two scenes\n");
        return 2;
    }
    std::vector<std::vector<std::uint64_t>> bursts;
    for (const auto& scene : scenes) bursts.push_back(burst_hashes(scene));
    std::vector<int> within, between;
    for (const auto& burst : bursts) {
        for (std::size_t i = 1; i < burst.size(); ++i) within.push_back(hash_distance(burst[i - 1], burst[i]));
    }
    for (std::size_t a = 0; a < bursts.size(); ++a) {
        for (std::size_t b = a + 1; b < bursts.size(); ++b) between.push_back(hash_distance(bursts[a][0], bursts[b][0]));
    }
    std::printf("%zu scenes\n", scenes.size());
    print_distribution("neighbours in a burst", within);
    print_distribution("first frames of two scenes", between);
    return 0;
}
