// Opening the preview's 100 % view of a 24 MP JPEG (6000 x 4000), offscreen: the longest time the
// user-interface thread keeps an event waiting, from the key press until the picture has been
// shown at 1:1 with its focus map (and 100 ms more). A heartbeat thread posts a timestamped event
// every millisecond; the delay until the user-interface thread handles it is how long a key press
// or a repaint would have waited at that moment (timers and repaints included). Decoding and
// analysis run in the background, so this is the cost of the request, of taking the result in
// and of painting.
//
// The reported time is the mean of each iteration's longest stall (manual time); the counters
// give their median ("stall_median_ms") and their maximum ("stall_max_ms"), and "load_ms" is the
// median time the picture took to arrive. Two different photos alternate, and the view forgets
// the last one between iterations, so every iteration decodes afresh.
#include "app/common/action_guard.hpp"
#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
#include <QTimer>
#include <QtGlobal>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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

// Posts a timestamped event to the user-interface thread every millisecond and keeps the longest
// delay before one was handled.
class Heartbeat : public QObject {
public:
    Heartbeat() : thread_([this] { beat(); }) {}
    ~Heartbeat() override {
        stop_ = true;
        thread_.join();
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    qint64 now() const { return clock_.nsecsElapsed(); }
    void reset() { longest_ = 0; }
    qint64 longest() const { return longest_; }

protected:
    bool event(QEvent* event) override {
        if (event->type() != BEAT) return QObject::event(event);
        longest_ = std::max(longest_, now() - static_cast<Beat*>(event)->posted);
        return true;
    }

private:
    static inline const QEvent::Type BEAT = static_cast<QEvent::Type>(QEvent::registerEventType());
    struct Beat : QEvent {
        explicit Beat(qint64 at) : QEvent(BEAT), posted(at) {}
        qint64 posted;
    };
    void beat() {
        while (!stop_) {
            QCoreApplication::postEvent(this, new Beat(now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    QElapsedTimer clock_ = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    qint64 longest_ = 0;  // the user-interface thread's
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the rest exists
};

void open_at_100_percent(benchmark::State& state) {
    ShownPreview shown;
    sharpsift::gui::ImagePreview& preview = shown.preview;
    sharpsift::gui::FocusView* view = preview.focus_view;
    Heartbeat heartbeat;

    std::vector<double> loads;
    std::vector<double> stalls;
    for (auto _ : state) {
        state.PauseTiming();
        preview.set_zoomed(false);
        view->clear();
        preview.set_preview("photo.jpg", shown.next_photo(), 1.0);  // the fitted read, as on selection
        QApplication::processEvents();
        state.ResumeTiming();

        const qint64 start = heartbeat.now();
        heartbeat.reset();
        preview.set_zoomed(true);  // the Z key
        view->set_map_shown(true);
        // The event loop runs as in the program, until 100 ms after the picture came (its paint).
        QEventLoop loop;
        qint64 loaded = 0;
        view->on_loaded = [&] {
            loaded = heartbeat.now();
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
        };
        loop.exec();
        const qint64 longest = heartbeat.longest();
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
