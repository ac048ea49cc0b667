// The results table: the records of the current run as a sortable list ("Image name" with a small
// picture, "Blurriness", a "Keep" check, "Burst", and "Sidecar": what the image's XMP sidecar says),
// with the image preview to its right, and under both the score
// histogram (which also sets the threshold) and the count line saying what a filter would move.
//
// The model owns the rows, as Qt's item views expect: it holds the run's FilterSession (the
// records and their marks, what a filter would move, the filter and its undo) and the display
// order, privately. Nothing else writes to them; every change goes through the model, which tells
// the view precisely: arriving records are inserted and then moved into place, a sort moves rows
// (stable: records with equal keys keep their present relative order), both keeping persistent
// indexes, so the selection, the current row and the scroll position survive them; a threshold
// change or a mark repaints only the rows whose look changes. Only clearing the table resets it.
// Every change of the records or the threshold refits the histogram's axis and rewrites the count
// line.
//
// "Moved" marks last until the table is cleared; keep marks belong to the files (FilterSession's
// KeepMarks), so a kept file's record arrives kept after any Load, until it is unkept. The table also keeps which algorithm scored
// the records: the score heading names it, and while the form names another algorithm no row is
// marked against the threshold, whose value is meant for that other metric's scores.
//
// Threads: the user-interface thread only. Records come in through add_value / add_values.
#pragma once

#include "engine/files/filter_session.hpp"
#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"
#include "app/observable.hpp"
#include "app/results_view.hpp"
#include "app/score_histogram.hpp"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QLabel;
class QSplitter;

namespace sharpsift::gui {

class CompareView;
class HistogramStrip;
class ImagePreview;
class ImageTable;

// "1 image", "12 images".
QString images_text(std::size_t count);

// "181 MB": decimal units, one decimal below 10.
QString format_size(std::uintmax_t bytes);

// The table's rows: the records of a FilterSession in display order. Rows a filter would move
// (below the threshold, not kept, not moved yet) are drawn in a warning colour; rows whose file a
// filter moved are greyed and say so. The "Keep" column's check box sets the keep mark.
class ImageTableModel : public QAbstractTableModel {
public:
    // `journal_file`: the session's history database (DecisionHistory; empty: in memory only).
    ImageTableModel(ImageTable& table, QObject* parent, const std::filesystem::path& journal_file = {});

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const FilterSession& session() const { return session_; }
    int rows() const { return static_cast<int>(rows_.size()); }
    // The session's index of the record shown at `row`, its record and its marks.
    std::size_t index_at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    const ImageRecord& record_at(int row) const { return session_.record(index_at(row)); }
    const RecordMarks& marks_at(int row) const { return session_.marks(index_at(row)); }
    // The row showing the session's record `index`.
    int row_of(std::size_t index) const { return row_of_.at(index); }
    // The session's indices in display order: the order a filter goes through them.
    const std::vector<std::size_t>& display_order() const { return rows_; }

    // Appends the records and moves them into place in the display order.
    void add(std::vector<ImageRecord> records);
    // Drops every record and mark (a reset: the selection goes too).
    void clear();
    // clear() for a new run (FilterSession::new_run).
    void new_run(const std::string& algorithm, const std::filesystem::path& folder);
    // Sorts the rows by score, by name, by burst or by sidecar verdict ("blurriness", "name",
    // "burst" or "sidecar"), moving them.
    void sort_rows(const std::string& sort_by, bool reverse);
    const std::string& sort_by() const { return sort_by_; }
    bool sort_reverse() const { return sort_reverse_; }
    // The threshold rows are drawn against (none: none is red), and the session's count.
    void set_threshold(std::optional<int> threshold);
    // The burst rule (FilterSession::set_burst_percent); repaints the rows whose colour changes.
    void set_burst_percent(int percent);
    // Changes the keep mark of the records at `rows`; returns the session indices that changed.
    std::vector<std::size_t> set_keep(const std::vector<int>& rows, bool keep);
    // Gives records their marks, adding those the session doesn't hold (by image path).
    void restore(const std::vector<MarkedRecord>& records);
    // The session's filter in display order, and its undo; the rows follow what they did.
    SessionReport filter(int threshold, const std::filesystem::path& target_root);
    SessionReport undo();
    // The folder whose steps Undo undoes before a Load (FilterSession::set_folder).
    void set_folder(const std::filesystem::path& folder) { session_.set_folder(folder); }
    // The session's mark in display order, and its undo; the rows whose sidecar verdict changed
    // are repainted.
    SessionReport mark(int threshold, SidecarNames names);
    SessionReport undo_mark();
    void heading_changed();

private:
    // Puts the rows in `order` (a permutation of the session's indices): the rows move, and the
    // persistent indexes (selection, current row) move with them.
    void reorder(std::vector<std::size_t> order);
    // Appends rows for the session's records from `first` on, then sorts them into place.
    void insert_from(std::size_t first);
    // Repaints the rows of the session's `indices` (one signal per run of adjacent rows).
    void repaint(std::vector<std::size_t> indices);
    bool before(std::size_t a, std::size_t b) const;

    ImageTable& table_;
    FilterSession session_;
    std::vector<std::size_t> rows_;    // the session's index at each row
    std::vector<int> row_of_;          // the row of each session index
    std::string sort_by_ = "blurriness";
    bool sort_reverse_ = true;
    std::optional<int> threshold_;
};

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

    // The rule "In a burst, also move frames under N % of its sharpest" (0: off).
    void set_burst_percent(int percent);
    // C and Shift+C: compares the current row with its burst's sharpest frame (or with the row
    // chosen by Shift+C), side by side at 100 %; Shift+C chooses the current row.
    void compare_selected();
    void choose_compare_partner();

    // The algorithm that scored the records (each Load sets it; nullopt when nothing is known),
    // named in the score heading.
    void set_scored_by(std::optional<Algorithm> algorithm);
    const std::optional<Algorithm>& scored_by() const { return scored_by_; }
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
    QSplitter* picture_splitter = nullptr;    // the table | the picture
    QSplitter* histogram_splitter = nullptr;  // the table and picture / the histogram and count line

    static inline const QString NAME_HEADING = QStringLiteral("Image name");
    static inline const QString BLURRINESS_HEADING = QStringLiteral("Blurriness");
    static inline const QString KEEP_HEADING = QStringLiteral("Keep");
    static inline const QString BURST_HEADING = QStringLiteral("Burst");
    static inline const QString SIDECAR_HEADING = QStringLiteral("Sidecar");
    static constexpr int NAME_COLUMN = 0;
    static constexpr int BLURRINESS_COLUMN = 1;
    static constexpr int KEEP_COLUMN = 2;
    static constexpr int BURST_COLUMN = 3;
    static constexpr int SIDECAR_COLUMN = 4;  // what the XMP sidecar says: "rejected", "kept" or nothing

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_sort_indicator();
    std::optional<int> threshold() const;
    // After the records or the threshold changed: the rows' colours, the histogram, the count.
    void refresh();
    // After marks changed: the histogram's exempt scores and the count line.
    void marks_changed(const std::vector<std::size_t>& indices, const std::vector<bool>& were_exempt);
    void reassign_exempt();
    // Tells the histogram which scores the burst rule moves (not kept, not moved yet).
    void reassign_burst_moving();
    void show_count();

    IntVar& threshold_var_;
    std::optional<Algorithm> scored_by_;
    Algorithm selected_algorithm_ = DEFAULT_ALGORITHM;
    std::optional<std::filesystem::path> compare_partner_;  // chosen by Shift+C
};

}  // namespace sharpsift::gui
