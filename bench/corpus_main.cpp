// sharpsift-bench-corpus FOLDER [COUNT] [WIDTH HEIGHT]
// Writes COUNT (32) JPEGs of WIDTH x HEIGHT (4000 x 3000), quality 92, into FOLDER; every second
// one is blurred. Existing files of the right name are kept, so the corpus is made once.
#include "corpus.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sharpsift-bench-corpus FOLDER [COUNT] [WIDTH HEIGHT]\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int count = argc > 2 ? std::stoi(argv[2]) : 32;
    const int width = argc > 4 ? std::stoi(argv[3]) : 4000;
    const int height = argc > 4 ? std::stoi(argv[4]) : 3000;
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const bool blurred = i % 2 == 1;
        char name[64];
        std::snprintf(name, sizeof name, "photo_%dx%d_%02d_%s.jpg", width, height, i, blurred ? "blurred" : "sharp");
        const auto path = folder / name;
        if (std::filesystem::exists(path)) continue;
        const cv::Mat image = sharpsift::bench::natural_image(height, width, 1000u + static_cast<unsigned>(i), blurred);
        const auto tmp = folder / (std::string(name) + ".part.jpg");
        if (!cv::imwrite(tmp.string(), image, {cv::IMWRITE_JPEG_QUALITY, 92})) return 1;
        std::filesystem::rename(tmp, path);
        std::printf("%s\n", path.string().c_str());
    }
    return 0;
}
