// sharpsift-bench-raw-corpus FOLDER [COUNT] [WIDTH HEIGHT]
// Writes COUNT (6) DNGs of a WIDTH x HEIGHT (6000 x 4000) sensor in three subfolders, the same raw
// data in each, so that each takes one path through the RAW reader:
//   preview-full/  with a full-size embedded JPEG preview (as Canon and Nikon write them)
//   preview-1620/  with a 1620 px preview (as Sony writes them): since engine version 4 not used
//                  for the score, the raw data is read at the sensor's size
//   half-size/     without a preview: the raw data at the sensor's size (the name is from the
//                  engines before version 4, which developed it at half size)
// Every second shot is blurred. Existing files are kept, so the corpus is made once.
#include "corpus.hpp"
#include "support/format_fixtures.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sharpsift-bench-raw-corpus FOLDER [COUNT] [WIDTH HEIGHT]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    const int count = argc > 2 ? std::stoi(argv[2]) : 6;
    const int width = argc > 4 ? std::stoi(argv[3]) : 6000;
    const int height = argc > 4 ? std::stoi(argv[4]) : 4000;
    for (const char* sub : {"preview-full", "preview-1620", "half-size"}) fs::create_directories(folder / sub);
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "DSC_%04d.dng", i);
        if (fs::exists(folder / "preview-full" / name) && fs::exists(folder / "preview-1620" / name) &&
            fs::exists(folder / "half-size" / name)) {
            continue;
        }
        const cv::Mat scene = sharpsift::bench::natural_image(height, width, 2000u + static_cast<unsigned>(i), i % 2 == 1);
        sharpsift::test::DngContents dng;
        dng.cfa = sharpsift::test::bayer_mosaic(scene);
        cv::Mat small;
        cv::resize(scene, small, cv::Size(1620, 1620 * height / width), 0, 0, cv::INTER_AREA);
        for (const auto& [sub, preview] : {std::pair<const char*, cv::Mat>{"preview-full", scene},
                                           std::pair<const char*, cv::Mat>{"preview-1620", small},
                                           std::pair<const char*, cv::Mat>{"half-size", cv::Mat()}}) {
            dng.preview = preview;
            const fs::path part = folder / sub / (std::string(name) + ".part");
            sharpsift::test::write_dng(part, dng);
            fs::rename(part, folder / sub / name);
        }
        std::printf("%s\n", name);
    }
    return 0;
}
