// sharpsift-bench-jpeg-scales FOLDER [ROUNDS]
// What libjpeg alone needs per file, on one thread, for every output scale a metric could ask
// for: a plain decoding loop (file already in memory, luma only, libjpeg's default IDCT) at
// 8/8, 4/8, 3/8, 2/8 and 1/8, and the entropy decoding alone (jpeg_read_coefficients: Huffman
// data to coefficients, no IDCT, no output, but the whole image's coefficients in memory), which
// every scale has to do first. Next to them, Sharpsift's own paths from the file: "laplacian"
// (decoded to full-size grey exactly as OpenCV does, then the metric) and "focus" with the decode
// stopping at a long side of 2000 (its setting) or of 1000 (libjpeg's 2/8 for 4000 pixels), and
// "focus"'s reading alone (file to grey at its setting, no metric), which tells the metric's own
// share. All of
// them are interleaved file by file and round by round; the table gives the median over all files
// and rounds of the time per file, and its ratio to the full-size luma decode; next to it, the
// median processor time per file (std::clock), which a machine busy with other work disturbs
// far less than the wall time.
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t

#include <jpeglib.h>

#include "engine/decode/image_file.hpp"
#include "engine/metrics/lib.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wall and processor milliseconds of one piece of work.
struct Times {
    double wall = 0;
    double cpu = 0;
};

// Runs `work` and returns what it took.
template <typename Work>
Times timed(Work&& work) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    work();
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
            1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC};
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes `data` to grey at scale eighths/8 into `out`, or only its coefficients when eighths
// is 0.
void decode(const std::vector<unsigned char>& data, int eighths, std::vector<unsigned char>& out) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    if (eighths == 0) {
        jpeg_read_coefficients(&info);
    } else {
        info.out_color_space = JCS_GRAYSCALE;
        info.scale_num = static_cast<unsigned int>(eighths);
        info.scale_denom = 8;
        jpeg_start_decompress(&info);
        out.resize(static_cast<std::size_t>(info.output_width) * info.output_height);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width;
            jpeg_read_scanlines(&info, &row, 1);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: sharpsift-bench-jpeg-scales FOLDER [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 3 ? std::max(1, std::stoi(argv[2])) : 3;
    std::vector<std::vector<unsigned char>> files;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) files.push_back(read_file(path));
    if (files.empty()) {
        std::fprintf(stderr, "no JPEG in %s\n", argv[1]);
        return 1;
    }
    // Scales 8..1, 0 for the entropy decoding alone, then -1 for the "laplacian" path and -2,
    // -3 for "focus" decoded to at least focus_decode_long_side() and 1000 pixels.
    const std::vector<int> scales{8, 4, 3, 2, 1, 0, -1, -2, -3, -4};
    std::vector<std::vector<double>> times(scales.size());
    std::vector<std::vector<double>> cpu_times(scales.size());
    std::vector<unsigned char> out;
    sharpsift::ImageFileReader reader;
    sharpsift::BlurWorkspace workspace;
    double checksum = 0;
    auto engine = [&](const std::filesystem::path& path, int path_kind) {
        const bool focus = path_kind != -1;
        reader.open(path, path_kind == -1 ? 0 : path_kind == -3 ? sharpsift::FOCUS_WORKING_SIDE : sharpsift::focus_decode_long_side());
        const cv::Mat& grey = reader.decode_grey();
        if (path_kind == -4) {
            checksum += grey.at<unsigned char>(0, 0) + 1;
        } else {
            checksum += sharpsift::grey_blurriness_score(grey, focus ? sharpsift::Algorithm::focus : sharpsift::Algorithm::laplacian, workspace);
        }
    };
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t f = 0; f < files.size(); ++f) {
            // A different order of the scales for each file and round, so drift in the machine's
            // load spreads over all of them.
            for (std::size_t k = 0; k < scales.size(); ++k) {
                const std::size_t s = (k + static_cast<std::size_t>(round) + f) % scales.size();
                const Times t = timed([&] {
                    if (scales[s] >= 0) {
                        decode(files[f], scales[s], out);
                    } else {
                        engine(paths[f], scales[s]);
                    }
                });
                times[s].push_back(t.wall);
                cpu_times[s].push_back(t.cpu);
            }
        }
    }
    const double full = median(times[0]);
    const double full_cpu = median(cpu_times[0]);
    std::printf("%zu JPEGs, %d rounds, one thread; median time per file (wall, and processor time)\n", files.size(), rounds);
    std::printf("%-32s %8s %10s %8s %10s\n", "decode", "ms", "vs 8/8", "cpu ms", "vs 8/8");
    for (std::size_t s = 0; s < scales.size(); ++s) {
        const std::string name = scales[s] == 0    ? "entropy decoding alone"
                                 : scales[s] == -1 ? "laplacian (file to score)"
                                 : scales[s] == -2 ? "focus, decoded to >= " + std::to_string(sharpsift::focus_decode_long_side())
                                 : scales[s] == -3 ? "focus, decoded to >= 1000"
                                 : scales[s] == -4 ? "focus's reading alone"
                                                   : "luma at " + std::to_string(scales[s]) + "/8";
        std::printf("%-32s %8.1f %9.2fx %8.1f %9.2fx\n", name.c_str(), median(times[s]), median(times[s]) / full, median(cpu_times[s]),
                    median(cpu_times[s]) / full_cpu);
    }
    std::printf("laplacian against focus: %.2fx (decoded to >= %d), %.2fx (>= 1000)\n", median(times[6]) / median(times[7]),
                sharpsift::focus_decode_long_side(),
                median(times[6]) / median(times[8]));
    std::printf("in processor time: %.2fx, %.2fx\n", median(cpu_times[6]) / median(cpu_times[7]), median(cpu_times[6]) / median(cpu_times[8]));
    return checksum > 0 ? 0 : 1;
}
