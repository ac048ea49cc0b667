// One poll bringing 1,000 records into a results table that already holds 100,000, including the
// relayout and repaint of the shown table (offscreen Qt).
#include "app/action_guard.hpp"
#include "app/image_table.hpp"
#include "app/observable.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QtGlobal>

#include <string>
#include <vector>

namespace {

std::vector<sharpsift::ImageRecord> records(int count, unsigned seed) {
    std::vector<sharpsift::ImageRecord> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::string name = "IMG_" + std::to_string(seed % 1000000) + ".jpg";
        out.push_back({name, "/photos/" + name, (seed >> 8) % 100000 / 10.0});
    }
    return out;
}

void poll_into_large_table(benchmark::State& state, const std::string& sort_by) {
    QWidget window;
    sharpsift::gui::IntVar threshold(600);
    sharpsift::gui::ImageTable table(&window, threshold);
    window.resize(1100, 500);
    table.resize(1100, 500);
    window.show();
    table.sort(sort_by);
    table.add_values(records(100'000, 1));
    QApplication::processEvents();
    unsigned seed = 2;
    for (auto _ : state) {
        auto batch = records(1'000, seed++);
        table.add_values(std::move(batch));
        QApplication::processEvents();  // the relayout and repaint the user waits for
        state.PauseTiming();
        table.images.resize(100'000);  // back to 100,000 (still sorted) for the next round
        table.recreate_rows();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

BENCHMARK_CAPTURE(poll_into_large_table, by_score, std::string("blurriness"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poll_into_large_table, by_name, std::string("name"))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    sharpsift::gui::Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
