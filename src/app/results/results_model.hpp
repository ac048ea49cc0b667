// The results table's model: the records of the current run in display order, as Qt's item views
// read them ("Image name" with a small picture, "Blurriness", a "Keep" check, "Burst", and
// "Sidecar": what the image's XMP sidecar says).
//
// The model owns the rows: it holds the run's FilterSession (the records and their marks, what a
// filter would move, the filter and its undo), the display order and the algorithm that scored the
// records, privately. Nothing else writes to them; every change goes through the model, which
// tells its views precisely through Qt's model signals: arriving records are inserted
// (rowsInserted) and then moved into place (layoutChanged), a sort moves rows (stable: records
// with equal keys keep their present relative order), both keeping persistent indexes, so the
// selection, the current row and the scroll position survive them; a threshold change or a mark
// repaints only the rows whose look changes (dataChanged). Only clearing the table resets it
// (modelReset). Whoever shows more than the rows (the histogram, the count line) follows those
// signals; the model knows nothing of them.
//
// Rows a filter would move (below the threshold, not kept, not moved yet) are drawn in the warning
// colour; rows whose file a filter moved are greyed and say so. The "Keep" column's check box sets
// the keep mark.
//
// Threads: the user-interface thread only.
#pragma once

#include "engine/files/filter_session.hpp"
#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"

#include <QAbstractTableModel>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift::gui {

// The "Sidecar" column's text: "rejected", "kept" or nothing.
QString verdict_text(SidecarVerdict verdict);

class ImageTableModel : public QAbstractTableModel {
public:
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
    static constexpr int COLUMNS = 5;

    // `journal_file`: the session's history database (DecisionHistory; empty: in memory only).
    explicit ImageTableModel(QObject* parent, const std::filesystem::path& journal_file = {});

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

    // The algorithm that scored the records (nullopt when nothing is known), named in the score
    // heading.
    void set_scored_by(std::optional<Algorithm> algorithm);
    const std::optional<Algorithm>& scored_by() const { return scored_by_; }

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
    // The run's listing and its end (FilterSession::expect_files, listing_complete): bursts that
    // may still miss frames say so; the rows are repainted.
    void expect_files(std::vector<std::filesystem::path> listed);
    void listing_complete();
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

private:
    // Puts the rows in `order` (a permutation of the session's indices): the rows move, and the
    // persistent indexes (selection, current row) move with them.
    void reorder(std::vector<std::size_t> order);
    // Appends rows for the session's records from `first` on, then sorts them into place.
    void insert_from(std::size_t first);
    // Repaints the rows of the session's `indices` (one signal per run of adjacent rows).
    void repaint(std::vector<std::size_t> indices);
    bool before(std::size_t a, std::size_t b) const;

    FilterSession session_;
    std::vector<std::size_t> rows_;    // the session's index at each row
    std::vector<int> row_of_;          // the row of each session index
    std::string sort_by_ = "blurriness";
    bool sort_reverse_ = true;
    std::optional<int> threshold_;
    std::optional<Algorithm> scored_by_;
};

}  // namespace sharpsift::gui
