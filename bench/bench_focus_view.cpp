// Opening the preview's 100 % view of a 24 MP JPEG (6000 x 4000), offscreen: the longest time the
// user-interface thread is kept from its event loop (the longest stretch from the event
// dispatcher waking up to it waiting again) between the key press and the picture being shown at
// 1:1 with its focus map. Decoding and analysis run in the background, so this is the
// cost of the request, of taking the result in and of painting.
//
// The reported time is the mean of each iteration's longest stall (manual time); the counters
// give their median ("stall_median_ms") and their maximum ("stall_max_ms"), and "load_ms" is the
// median time the picture took to arrive. Two different photos alternate, and the view forgets the last one
// between iterations, so every iteration decodes afresh.
#include "app/action_guard.hpp"
#include "app/focus_view.hpp"
#include "app/image_preview.hpp"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
#include <QTimer>
#include <QtGlobal>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A 6000 x 4000 photo-like JPEG: smooth shapes, with fine noise in one region only.
fs::path write_photo(const fs::path& folder, int seed) {
    const fs::path path = folder / ("photo24mp_" + std::to_string(seed) + ".jpg");
    if (fs::exists(path)) return path;
    cv::Mat small(400, 600, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(small, cv::RNG::UNIFORM, 0, 255);
    cv::Mat photo;
    cv::resize(small, photo, cv::Size(6000, 4000), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(photo, photo, cv::Size(), 6.0);
    cv::Mat detail(1000, 1500, CV_8UC3);
    rng.fill(detail, cv::RNG::NORMAL, 0, 40);
    cv::Mat region = photo(cv::Rect(3600 - seed * 500, 800 + seed * 300, 1500, 1000));
    cv::add(region, detail, region);
    cv::imwrite(path.string(), photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    return path;
}

// Two 24 MP photos and a shown preview of 900 x 700.
struct ShownPreview {
    ShownPreview() {
        const fs::path folder = fs::temp_directory_path() / "sharpsift-bench-focus-view";
        fs::create_directories(folder);
        photos = {write_photo(folder, 1), write_photo(folder, 2)};
        window.resize(900, 700);
        preview.resize(900, 700);
        window.show();
        QApplication::processEvents();
    }
    const fs::path& next_photo() { return photos[next++ % photos.size()]; }

    std::vector<fs::path> photos;
    std::size_t next = 0;
    QWidget window;
    sharpsift::gui::ImagePreview preview{&window};
};

void open_at_100_percent(benchmark::State& state) {
    ShownPreview shown;
    sharpsift::gui::ImagePreview& preview = shown.preview;
    sharpsift::gui::FocusView* view = preview.focus_view;

    // The event dispatcher wakes for events and goes back to waiting once it has handled them:
    // each stretch between the two is time in which a key press or a repaint would wait.
    QElapsedTimer clock;
    clock.start();
    qint64 awake_since = -1;
    qint64 longest = 0;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] {
        if (awake_since < 0) awake_since = clock.nsecsElapsed();
    });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        if (awake_since >= 0) longest = std::max(longest, clock.nsecsElapsed() - awake_since);
        awake_since = -1;
    });

    std::vector<double> loads;
    std::vector<double> stalls;
    for (auto _ : state) {
        state.PauseTiming();
        preview.set_zoomed(false);
        view->clear();
        preview.set_preview("photo.jpg", shown.next_photo(), 1.0);  // the fitted read, as on selection
        QApplication::processEvents();
        state.ResumeTiming();

        const qint64 start = clock.nsecsElapsed();
        awake_since = start;  // the key press is handled from here
        longest = 0;
        preview.set_zoomed(true);  // the Z key
        view->set_map_shown(true);
        // The event loop runs as in the program, until 100 ms after the picture came (its paint).
        QEventLoop loop;
        qint64 loaded = 0;
        view->on_loaded = [&] {
            loaded = clock.nsecsElapsed();
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
        };
        loop.exec();
        state.SetIterationTime(static_cast<double>(longest) / 1e9);
        loads.push_back(static_cast<double>(loaded - start) / 1e6);
        stalls.push_back(static_cast<double>(longest) / 1e6);
    }
    std::sort(loads.begin(), loads.end());
    std::sort(stalls.begin(), stalls.end());
    if (!loads.empty()) {
        state.counters["load_ms"] = loads[loads.size() / 2];
        state.counters["stall_median_ms"] = stalls[stalls.size() / 2];
        state.counters["stall_max_ms"] = stalls.back();
    }
}

// For comparison: selecting a row shows the fitted picture the way it always has, on the
// user-interface thread (a reduced-size JPEG decode).
void select_fitted(benchmark::State& state) {
    ShownPreview shown;
    for (auto _ : state) {
        shown.preview.set_preview("photo.jpg", shown.next_photo(), 1.0);
        QApplication::processEvents();
    }
}

BENCHMARK(select_fitted)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(open_at_100_percent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    sharpsift::gui::Application app(argc, argv);
    QImageReader::setAllocationLimit(1024);  // as the program does, for large photos
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
