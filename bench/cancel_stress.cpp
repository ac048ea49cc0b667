// sharpsift-bench-cancel single|stress FOLDER [ALGORITHM] [CYCLES] [SEED]
//
// What impatient users do to the engine, measured in one process:
//   single  one run over FOLDER to its end;
//   stress  CYCLES (default 20) starts, each cancelled at a random moment (uniform, 0 to 800 ms
//           after its start), the next start following at once, as repeated Load presses do.
// Prints one line: wall time, peak resident memory, the most threads the process had at once
// (sampled every millisecond from /proc/self/task), the time from the last cancel (or the end of
// the single run) until no work of any run was left, and the resident memory once idle.
#include "engine/run/image_processor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

std::size_t thread_count() {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sharpsift-bench-cancel single|stress FOLDER [ALGORITHM] [CYCLES] [SEED]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    const sharpsift::Algorithm algorithm = sharpsift::parse_algorithm(argc > 3 ? argv[3] : "fourier");
    const int cycles = argc > 4 ? std::stoi(argv[4]) : 20;
    const unsigned seed = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1;

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak_threads{0};
    std::thread sampler([&] {
        while (sampling) {
            peak_threads = std::max(peak_threads.load(), thread_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const auto begin = Clock::now();
    double settle = 0.0;
    {
        sharpsift::ImageProcessor processor(nullptr);
        if (mode == "single") {
            processor.start(folder, algorithm, 0);
            while (!processor.is_done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto end = Clock::now();
            processor.join();
            settle = seconds_since(end);
        } else {
            std::mt19937 random(seed);
            std::uniform_int_distribution<int> moment_ms(0, 800);
            Clock::time_point last_cancel;
            for (int cycle = 0; cycle < cycles; ++cycle) {
                processor.start(folder, algorithm, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
                processor.cancel();
                last_cancel = Clock::now();
                processor.images.clear();
                processor.logs.clear();
            }
            processor.join();
            settle = seconds_since(last_cancel);
        }
        const long idle_kib = status_kib("VmRSS:");
        sampling = false;
        sampler.join();
        std::printf("mode=%s wall_s=%.3f peak_rss_mb=%.0f peak_threads=%zu settle_ms=%.1f idle_rss_mb=%.0f\n", mode.c_str(),
                    seconds_since(begin), status_kib("VmHWM:") / 1024.0, peak_threads.load(), settle * 1000.0,
                    idle_kib / 1024.0);
    }
    return 0;
}
