// sharpsift-bench-decode FOLDER
// Decodes every image of FOLDER to the grey image the metrics start from, on one thread per core,
// each thread reusing its buffers, and does nothing else: the time any metric needs at least.
#include "engine/decode/image_file.hpp"
#include "engine/run/image_processor.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sharpsift-bench-decode FOLDER\n");
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (sharpsift::ImageProcessor::is_image_filename(entry.path().filename())) files.push_back(entry.path());
    }
    std::atomic<std::size_t> next{0};
    std::atomic<long long> pixels{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < sharpsift::default_parallel_scoring(); ++t) {
        threads.emplace_back([&] {
            sharpsift::ImageFileReader reader;
            for (std::size_t i; (i = next++) < files.size();) pixels += static_cast<long long>(reader.read_grey(files[i]).total());
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("decoded %zu images, %lld pixels\n", files.size(), pixels.load());
    return 0;
}
