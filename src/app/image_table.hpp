// The results table: the records of the current run as a sortable two-column list ("Image name",
// "Blurriness"), with the image preview to its right.
//
// `images` is always in display order: every change to the records, to the sort order or to the
// threshold value sorts it in place (stable: records with equal keys keep their present relative
// order) and resets the model, which redraws the rows. Selection is lost at each rebuild.
//
// Beside the records the table keeps what the window has done with them, as RecordMarks per image
// path (a filter's "moved" mark), and which algorithm scored them: the score heading names it,
// and while the form names another algorithm no row is marked against the threshold, whose value
// is meant for that other metric's scores. Marks last until the table is cleared.
//
// Threads: the user-interface thread only. Records come in through add_value / add_values.
#pragma once

#include "engine/image_record.hpp"
#include "app/observable.hpp"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QTableView;

namespace sharpsift::gui {

class ImagePreview;
class ImageTable;

// What the window has done with one record, beside its score. A record with no marks has them all
// empty; further marks go here.
struct RecordMarks {
    std::optional<std::filesystem::path> moved_to;  // where a filter moved the file

    bool moved() const { return moved_to.has_value(); }
};

// A read-only view of the table's record list. Rows whose score is below the threshold are drawn
// in a warning colour, so the user sees what a filter would move; rows whose file a filter has
// moved are greyed and say so.
class ImageTableModel : public QAbstractTableModel {
public:
    ImageTableModel(const ImageTable& table, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Call around every change of the record list.
    void begin_rebuild() { beginResetModel(); }
    void end_rebuild(std::optional<int> threshold) {
        threshold_ = threshold;
        endResetModel();
    }
    // Call after a change of one row's marks, or of the heading.
    void row_changed(int row);
    void heading_changed();

private:
    const ImageTable& table_;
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

    // The algorithm that scored the records (each Load sets it; nullopt when nothing is known),
    // named in the score heading.
    void set_scored_by(std::optional<std::string> algorithm);
    const std::optional<std::string>& scored_by() const { return scored_by_; }
    // The algorithm the form names now.
    void set_selected_algorithm(const std::string& algorithm);
    // True when the records were scored by an algorithm other than the one the form names.
    bool algorithm_mismatch() const;

    std::vector<ImageRecord> images;
    std::string sort_by = "blurriness";
    bool sort_reverse = true;

    QTableView* table = nullptr;
    ImageTableModel* model = nullptr;
    ImagePreview* preview = nullptr;

    static inline const QString NAME_HEADING = QStringLiteral("Image name");
    static inline const QString BLURRINESS_HEADING = QStringLiteral("Blurriness");

private:
    // The comparison of the current sort: true when `a` is listed before `b`.
    auto display_order() const;
    void finish_rebuild();

    IntVar& threshold_var_;
    std::map<std::filesystem::path, RecordMarks> marks_;  // by image path; records without marks have none
    std::optional<std::string> scored_by_;
    std::string selected_algorithm_;
};

}  // namespace sharpsift::gui
