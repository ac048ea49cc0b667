// The results table at 100,000 records, shown with its score histogram and count line (offscreen
// Qt), including the relayout and repaint the user waits for:
//  - one poll bringing 1,000 more records in;
//  - a whole run's arrival: 100,000 records in polls of 250, as a run over a large folder brings them;
//  - one step of a drag on the histogram, which writes a new threshold through the field's value
//    and so recolours the rows, redraws the strip and recounts.
#include "app/common/action_guard.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/image_table.hpp"
#include "app/common/observable.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<sharpsift::ImageRecord> records(int count, unsigned seed) {
    std::vector<sharpsift::ImageRecord> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::string name = "IMG_" + std::to_string(seed % 1000000) + ".jpg";
        out.push_back({.image_name = name,
                       .image_path = "/photos/" + name,
                       .blurriness = (seed >> 8) % 100000 / 10.0,
                       .size_bytes = 2'000'000u + seed % 8'000'000u});
    }
    return out;
}

// A results table of `count` records, shown in a window of 1100 x `height`, sorted by `sort_by`.
struct ShownTable {
    ShownTable(const std::string& sort_by, int height, int count = 100'000) {
        window.resize(1100, height);
        table.resize(1100, height);
        window.show();
        table.sort(sort_by);
        if (count > 0) table.add_values(records(count, 1));
        QApplication::processEvents();
    }
    QWidget window;
    sharpsift::gui::IntVar threshold{600};
    sharpsift::gui::ImageTable table{&window, threshold};
};

void poll_into_large_table(benchmark::State& state, const std::string& sort_by) {
    ShownTable shown(sort_by, 500);
    sharpsift::gui::ImageTable& table = shown.table;
    unsigned seed = 2;
    for (auto _ : state) {
        auto batch = records(1'000, seed++);
        table.add_values(std::move(batch));
        QApplication::processEvents();  // the relayout and repaint the user waits for
        state.PauseTiming();
        table.clear_values();  // back to the same 100,000 for the next round
        table.add_values(records(100'000, 1));
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

void fill_table_in_polls(benchmark::State& state, const std::string& sort_by) {
    constexpr int TOTAL = 100'000;
    constexpr int POLL = 250;
    std::unique_ptr<ShownTable> shown;  // each window goes away outside the time
    for (auto _ : state) {
        state.PauseTiming();
        shown.reset();
        shown = std::make_unique<ShownTable>(sort_by, 500, 0);
        std::vector<std::vector<sharpsift::ImageRecord>> polls;
        for (int i = 0; i < TOTAL / POLL; ++i) polls.push_back(records(POLL, 7u + static_cast<unsigned>(i)));
        state.ResumeTiming();
        for (auto& poll : polls) {
            shown->table.add_values(std::move(poll));
            QApplication::processEvents();
        }
    }
}

// `kept_every`: every so many rows carry a keep mark (0: none), which the count line looks up.
void drag_threshold_over_large_table(benchmark::State& state, const std::string& sort_by, int kept_every) {
    ShownTable shown(sort_by, 700);
    sharpsift::gui::ImageTable& table = shown.table;
    sharpsift::gui::IntVar& threshold = shown.threshold;
    if (kept_every > 0) {
        std::vector<std::size_t> kept;
        for (std::size_t row = 0; row < table.session().size(); row += static_cast<std::size_t>(kept_every)) kept.push_back(row);
        table.set_keep(kept, true);
    }
    QApplication::processEvents();
    sharpsift::gui::HistogramStrip* strip = table.histogram_strip;
    const int y = strip->plot_rect().center().y();
    const int left = strip->x_at(strip->histogram().position_of(100.0));
    const int right = strip->x_at(strip->histogram().position_of(5000.0));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(left, y), strip->mapToGlobal(QPointF(left, y)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip, &press);
    QApplication::processEvents();
    int x = left;
    int step = 3;
    for (auto _ : state) {
        // Back and forth between 100 and 5,000, a few pixels at a time, as a hand drags.
        if (x + step > right || x + step < left) step = -step;
        x += step;
        QMouseEvent move(QEvent::MouseMove, QPointF(x, y), strip->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(strip, &move);
        QApplication::processEvents();  // the repaint of the table, the strip and the count line
    }
    state.counters["threshold"] = threshold.get();
}

BENCHMARK_CAPTURE(poll_into_large_table, by_score, std::string("blurriness"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poll_into_large_table, by_name, std::string("name"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fill_table_in_polls, by_score, std::string("blurriness"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(drag_threshold_over_large_table, by_score, std::string("blurriness"), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drag_threshold_over_large_table, by_name, std::string("name"), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drag_threshold_over_large_table, by_score_tenth_kept, std::string("blurriness"), 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    sharpsift::gui::Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
