// The results table: the records of the current run as a sortable two-column list ("Image name",
// "Blurriness"), with the image preview to its right.
//
// `images` is always in display order: every change to the records, to the sort order or to the
// threshold value sorts it in place (stable: records with equal keys keep their present relative
// order) and resets the model, which redraws the rows. Selection is lost at each rebuild.
//
// Threads: the user-interface thread only. Records come in through add_value / add_values.
#pragma once

#include "engine/image_record.hpp"
#include "app/observable.hpp"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QItemSelection;
class QTableView;

namespace sharpsift::gui {

class ImagePreview;

// A read-only view of the table's record list. Rows whose score is below the threshold are drawn
// in a warning colour, so the user sees what a filter would move.
class ImageTableModel : public QAbstractTableModel {
public:
    ImageTableModel(const std::vector<ImageRecord>& records, QObject* parent);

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

private:
    const std::vector<ImageRecord>& records_;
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
};

}  // namespace sharpsift::gui
