// The results table: the records of the current run as a sortable list ("Image name",
// "Blurriness", and a "Keep" check), with the image preview to its right, and under both the score
// histogram (which also sets the threshold) and the count line saying what a filter would move.
//
// `images` is always in display order: every change to the records, to the sort order or to the
// threshold value sorts it in place (stable: records with equal keys keep their present relative
// order) and resets the model, which redraws the rows. Selection is lost at each rebuild. Every
// rebuild also refits the histogram's axis and rewrites the count line.
//
// Beside the records the table keeps what the user and the window have done with them, as
// RecordMarks per image path: "keep" (Filter leaves the image where it is) and where a filter moved
// the file. A mark changes one row in place (the selection stays). Marks last until the table is
// cleared. It also keeps which algorithm scored the records: the score heading names it, and while
// the form names another algorithm no row is marked against the threshold, whose value is meant
// for that other metric's scores.
//
// Threads: the user-interface thread only. Records come in through add_value / add_values.
#pragma once

#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"
#include "app/observable.hpp"
#include "app/score_histogram.hpp"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QLabel;
class QTableView;

namespace sharpsift::gui {

class HistogramStrip;
class ImagePreview;
class ImageTable;

// "1 image", "12 images".
QString images_text(std::size_t count);

// "181 MB": decimal units, one decimal below 10.
QString format_size(std::uintmax_t bytes);

// What the user and the window have done with one record, beside its score. A record without
// marks has them all empty.
struct RecordMarks {
    bool keep = false;                              // the user keeps it: Filter leaves it
    std::optional<std::filesystem::path> moved_to;  // where a filter moved the file

    bool moved() const { return moved_to.has_value(); }
    // Kept or moved already: a filter leaves it, and it is never counted as one a filter would move.
    bool exempt() const { return keep || moved(); }
    bool empty() const { return !exempt(); }
};

// A record with its marks, as the table hands them out and takes them back.
struct MarkedRecord {
    ImageRecord record;
    RecordMarks marks;
};

// The table's record list as rows. Rows a filter would move (below the threshold, not kept, not
// moved yet) are drawn in a warning colour; rows whose file a filter moved are greyed and say so.
// The "Keep" column's check box sets the keep mark.
class ImageTableModel : public QAbstractTableModel {
public:
    ImageTableModel(ImageTable& table, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Call around every change of the record list.
    void begin_rebuild() { beginResetModel(); }
    void end_rebuild(std::optional<int> threshold) {
        threshold_ = threshold;
        endResetModel();
    }
    // Call after a change of the marks of rows `first` to `last`, or of the heading.
    void rows_changed(int first, int last);
    void heading_changed();

private:
    ImageTable& table_;
    std::optional<int> threshold_;
};

class ImageTable : public QWidget {
public:
    ImageTable(QWidget* master, IntVar& threshold_var);

    void add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness);
    // Appends a batch and rebuilds once; the result is the same as one add_value per record.
    void add_values(std::vector<ImageRecord> records);
    void clear_values();
    void recreate_rows();
    void sort(const std::string& sort_by);
    void on_select();

    // The marks of a record (all empty when it has none).
    const RecordMarks& marks(const ImageRecord& record) const;
    // Marks the record at `row` of `images` as moved to `target`.
    void mark_moved(std::size_t row, const std::filesystem::path& target);
    void set_keep(std::size_t row, bool keep);
    // Marks many rows at once (one redraw, one count).
    void set_keep(const std::vector<std::size_t>& rows, bool keep);
    // The K key: keeps every selected row, or, when all of them are kept already, unkeeps them.
    void toggle_keep_selected();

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

    std::vector<ImageRecord> images;
    std::string sort_by = "blurriness";
    bool sort_reverse = true;

    QTableView* table = nullptr;
    ImageTableModel* model = nullptr;
    ImagePreview* preview = nullptr;
    ScoreHistogram histogram;  // the scores of `images`
    HistogramStrip* histogram_strip = nullptr;
    QLabel* count_label = nullptr;

    static inline const QString NAME_HEADING = QStringLiteral("Image name");
    static inline const QString BLURRINESS_HEADING = QStringLiteral("Blurriness");
    static inline const QString KEEP_HEADING = QStringLiteral("Keep");
    static constexpr int NAME_COLUMN = 0;
    static constexpr int BLURRINESS_COLUMN = 1;
    static constexpr int KEEP_COLUMN = 2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The comparison of the current sort: true when `a` is listed before `b`.
    auto display_order() const;
    void finish_rebuild();
    void show_sort_indicator();
    std::optional<int> threshold() const;

    // What the count line says: records a filter would move (and their bytes), kept ones below
    // the threshold, moved ones.
    struct Tally {
        std::size_t moving = 0;
        std::size_t kept = 0;
        std::size_t moved = 0;
        std::uintmax_t bytes = 0;
        // Adds (`sign` +1) or takes away (-1) one record's part.
        void count(const ImageRecord& record, const RecordMarks& record_marks, int threshold, int sign);
    };
    // Counts every record anew at `threshold` (at each rebuild), or shows the tally as it stands.
    void update_count(std::optional<int> threshold);
    void show_count();
    // Applies `change` to the marks of `rows`, keeping the tally and the rows' look up to date.
    template <class Change>
    void change_marks(const std::vector<std::size_t>& rows, Change change);

    IntVar& threshold_var_;
    // By image path (its native text: hashing it is far cheaper than comparing paths, which walks
    // their components, and the count line looks every record up); records without marks have none.
    std::unordered_map<std::filesystem::path::string_type, RecordMarks> marks_;
    std::optional<int> counted_threshold_;  // the threshold `tally_` was counted at; none if not a number
    Tally tally_;
    std::optional<Algorithm> scored_by_;
    Algorithm selected_algorithm_ = DEFAULT_ALGORITHM;
};

}  // namespace sharpsift::gui
