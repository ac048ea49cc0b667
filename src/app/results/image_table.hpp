// The results pane: the table of the current run's records (its model is ImageTableModel,
// results_model.hpp) with the image preview to its right, and under both the score histogram (which
// also sets the threshold) and the count line saying what a filter would move.
//
// The pane shows the model and asks it for every change; it keeps no rows of its own. The
// histogram and the count line follow the model's signals (rows inserted, reset, repainted), so
// they always count what the table holds. "Moved" marks last until the table is cleared; keep
// marks belong to the files (FilterSession's KeepMarks), so a kept file's record arrives kept after
// any Load, until it is unkept. While the form names another algorithm than the one that scored
// the records, no row is marked against the threshold, whose value is meant for that other
// metric's scores.
//
// Threads: the user-interface thread only. Records come in through add_value / add_values.
#pragma once

#include "app/common/observable.hpp"
#include "app/results/results_model.hpp"
#include "app/results/results_style.hpp"
#include "app/results/results_view.hpp"
#include "app/results/score_histogram.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"

#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QLabel;
class QPushButton;
class QSplitter;

namespace sharpsift::gui {

class CompareView;
class HistogramStrip;
class ImagePreview;
class ImageTable : public QWidget {
public:
    ImageTable(QWidget* master, IntVar& threshold_var, const std::filesystem::path& journal_file = {});

    void add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness);
    // Appends a batch; the result is the same as one add_value per record.
    void add_values(std::vector<ImageRecord> records);
    void clear_values();
    // clear_values() for a new run of `algorithm` over `folder`: the undo of the last filter stays,
    // but its records come back here only if they belong to this run.
    void new_run(Algorithm algorithm, const std::filesystem::path& folder);
    // Sorts the rows again and repaints them against the threshold; the selection stays.
    void recreate_rows();
    void sort(const std::string& sort_by);
    void on_select();

    // The records in display order (a copy).
    std::vector<ImageRecord> images() const;
    const std::string& sort_by() const { return model->sort_by(); }
    bool sort_reverse() const { return model->sort_reverse(); }
    const FilterSession& session() const { return model->session(); }

    // The marks of a record (all empty when it has none, or when the table doesn't hold it).
    const RecordMarks& marks(const ImageRecord& record) const;
    // Marks the record at `row` as moved to `target`.
    void mark_moved(std::size_t row, const std::filesystem::path& target);
    void set_keep(std::size_t row, bool keep);
    // Marks many rows at once (one redraw, one count).
    void set_keep(const std::vector<std::size_t>& rows, bool keep);
    // The K key: keeps every selected row, or, when all of them are kept already, unkeeps them.
    void toggle_keep_selected();
    // K in the compare view: keeps the record of that image path (or unkeeps it) and recaptions it.
    void toggle_keep_compared(const std::filesystem::path& record);
    // Space and Shift+Space in the picture: selects the row `delta` rows on (within the table), so
    // the preview, at 100 % or not, follows.
    void step_row(int delta);

    // The rule "In a burst, also move frames under N % of its sharpest" (0: off).
    void set_burst_percent(int percent);
    // The run's listing (the image paths its records will have) and the run's end: until then a
    // burst with an image still to come next to it says so, stars nothing and the burst rule
    // leaves it (FilterSession::expect_files).
    void expect_files(std::vector<std::filesystem::path> listed);
    void listing_complete();
    // C and Shift+C: compares the current row with its burst's sharpest frame (or with the row
    // chosen by Shift+C), side by side at 100 %; Shift+C chooses the current row.
    void compare_selected();
    void choose_compare_partner();

    // The algorithm that scored the records (each Load sets it; nullopt when nothing is known),
    // named in the score heading.
    void set_scored_by(std::optional<Algorithm> algorithm);
    const std::optional<Algorithm>& scored_by() const { return model->scored_by(); }
    // The algorithm the form names now.
    void set_selected_algorithm(Algorithm algorithm);
    // True when the records were scored by an algorithm other than the one the form names.
    bool algorithm_mismatch() const;

    // Every record with its marks, in display order.
    std::vector<MarkedRecord> marked_records() const;
    // Gives each record its marks, adding the records the table doesn't hold (by image path).
    void restore(const std::vector<MarkedRecord>& records);

    // The filter at `threshold` into `target_root`, in display order, and its undo (FilterSession);
    // the rows, the histogram and the count line follow. The caller prints the report.
    SessionReport filter(int threshold, const std::filesystem::path& target_root);
    SessionReport undo_filter();
    bool can_undo() const { return model->session().can_undo(); }
    void set_folder(const std::filesystem::path& folder) { model->set_folder(folder); }
    // The mark at `threshold` in display order (FilterSession::mark), and its undo; the rows and the
    // count line follow. The caller prints the report.
    SessionReport mark(int threshold, SidecarNames names);
    SessionReport undo_mark();
    bool can_undo_mark() const { return model->session().can_undo_mark(); }

    ResultsView* table = nullptr;  // a QTableView that shows assistive technology the rows on screen
    ImageTableModel* model = nullptr;
    ImagePreview* preview = nullptr;
    CompareView* compare_view = nullptr;  // a window over the main one, opened by C
    ScoreHistogram histogram;  // the scores of the records
    HistogramStrip* histogram_strip = nullptr;
    QLabel* count_label = nullptr;
    // Beside the count line, shown when most of the table's camera-size photos are below a
    // whole-frame metric's threshold (focus_advice, run/focus_advice.hpp): "Score again with
    // focus", which calls on_offer_focus (the window chooses focus and loads again; nothing moves).
    QPushButton* focus_offer_button = nullptr;
    std::function<void()> on_offer_focus;
    static inline const QString FOCUS_OFFER_TEXT = QStringLiteral("Score again with focus");
    QSplitter* picture_splitter = nullptr;    // the table | the picture
    QSplitter* histogram_splitter = nullptr;  // the table and picture / the histogram and count line

    static inline const QString& NAME_HEADING = ImageTableModel::NAME_HEADING;
    static inline const QString& BLURRINESS_HEADING = ImageTableModel::BLURRINESS_HEADING;
    static inline const QString& KEEP_HEADING = ImageTableModel::KEEP_HEADING;
    static inline const QString& BURST_HEADING = ImageTableModel::BURST_HEADING;
    static inline const QString& SIDECAR_HEADING = ImageTableModel::SIDECAR_HEADING;
    static constexpr int NAME_COLUMN = ImageTableModel::NAME_COLUMN;
    static constexpr int BLURRINESS_COLUMN = ImageTableModel::BLURRINESS_COLUMN;
    static constexpr int KEEP_COLUMN = ImageTableModel::KEEP_COLUMN;
    static constexpr int BURST_COLUMN = ImageTableModel::BURST_COLUMN;
    static constexpr int SIDECAR_COLUMN = ImageTableModel::SIDECAR_COLUMN;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_sort_indicator();
    std::optional<int> threshold() const;
    // After the records or the threshold changed: the rows' colours, the histogram, the count.
    void refresh();
    // Connects the histogram and the count line to the model's signals.
    void follow_model();
    // After rows were repainted (marks, the threshold, bursts): the histogram's exempt and
    // burst-moving scores, and the count line.
    void marks_changed();
    // Tells the histogram which scores the burst rule moves (not kept, not moved yet).
    void reassign_burst_moving();
    void show_count();

    IntVar& threshold_var_;
    Algorithm selected_algorithm_ = DEFAULT_ALGORITHM;
    std::optional<std::filesystem::path> compare_partner_;  // chosen by Shift+C
};

}  // namespace sharpsift::gui
