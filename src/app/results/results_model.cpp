// ImageTableModel: the results table's rows, their order, looks and marks.
#include "app/results/results_model.hpp"

#include "app/common/qt_paths.hpp"
#include "app/results/burst_cells.hpp"
#include "app/results/results_style.hpp"
#include "engine/image_formats.hpp"
#include "engine/score_text.hpp"

#include <QBrush>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <numeric>
#include <utility>

namespace sharpsift::gui {

// Presents the records of a FilterSession as a sortable Qt table. The session numbers its records
// from 0; rows_ gives the number shown at a row and row_of_ the row of a number, and the two must
// stay inverse to each other. Cells are read from the session when the view asks for them, so a
// change shows only once it is signalled: the methods change the session first, then call
// insert_from for new records, reorder for a new order or repaint for changed looks. Emptying the
// table goes through a model reset instead.
QString verdict_text(SidecarVerdict verdict) {
    switch (verdict) {
        case SidecarVerdict::rejected: return QStringLiteral("rejected");
        case SidecarVerdict::kept: return QStringLiteral("kept");
        case SidecarVerdict::none: break;
    }
    return {};
}

namespace {

// Sorted by the Sidecar column, descending: rejected, then kept, then the rest.
int verdict_rank(SidecarVerdict verdict) {
    return verdict == SidecarVerdict::rejected ? 2 : verdict == SidecarVerdict::kept ? 1 : 0;
}

// The RAW files of the record's shot (paired when the run listed all formats).
QStringList raw_companions(const ImageRecord& record) {
    QStringList raws;
    for (const auto& companion : record.companions) {
        // Companions that aren't RAW get no mark in the name; the name's tooltip still lists them
        // under "Moves with".
        if (image_format(companion.filename()) == ImageFormat::raw) raws << to_qstring(companion.filename());
    }
    return raws;
}

// The mark after a name whose shot holds a RAW: " [+ CR2]".
QString raw_mark(const QStringList& raws) {
    if (raws.isEmpty()) return {};
    QStringList endings;
    // Takes what follows the last dot, in capitals: companions a.cr2 and a.dng give " [+ CR2,
    // DNG]".
    for (const QString& raw : raws) endings << raw.section(QLatin1Char('.'), -1).toUpper();
    return QStringLiteral(" [+ %1]").arg(endings.join(QStringLiteral(", ")));
}
}  // namespace

ImageTableModel::ImageTableModel(QObject* parent, const std::filesystem::path& journal_file)
    : QAbstractTableModel(parent), session_(journal_file) {}

// A valid parent is a cell, and cells of a flat table have no children, so Qt expects 0 there.
int ImageTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows(); }

int ImageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows()) return {};
    const ImageRecord& record = record_at(index.row());
    const RecordMarks& marks = marks_at(index.row());
    // A lambda, so the session is asked for the burst only by the roles and columns that show it,
    // not for each cell drawn.
    const auto burst = [&] { return session_.burst_place(index_at(index.row())); };
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == NAME_COLUMN) {
                const QString name = QString::fromStdString(record.image_name) + raw_mark(raw_companions(record));
                return marks.moved() ? QStringLiteral("%1 (moved)").arg(name) : name;
            }
            if (index.column() == BLURRINESS_COLUMN) return QString::fromStdString(format_score(record.blurriness));
            if (index.column() == SIDECAR_COLUMN) return verdict_text(record.sidecar);
            if (index.column() == BURST_COLUMN) return burst_text(burst());
            return {};
        case Qt::DecorationRole:
            if (index.column() == NAME_COLUMN) return row_picture(record.thumbnail);
            return {};
        case Qt::AccessibleTextRole:
            if (index.column() == BURST_COLUMN) return burst_spoken(burst());
            return {};
        case Qt::CheckStateRole:
            if (index.column() == KEEP_COLUMN) return marks.keep ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::ForegroundRole:
            // Tested before the threshold, so a moved row keeps the moved colour whatever its
            // score.
            if (marks.moved()) return QBrush(MOVED_COLOUR);
            // would_move takes the record's session number, not its row, hence index_at. Without a
            // threshold no row gets the warning colour.
            if (threshold_ && session_.would_move(index_at(index.row()), *threshold_)) return QBrush(WARNING_COLOUR);
            return {};
        case Qt::ToolTipRole:
            // Comes first, so on a moved row every column's tooltip tells where the file went.
            if (marks.moved()) return QStringLiteral("Moved to %1").arg(to_qstring(*marks.moved_to));
            if (index.column() == BURST_COLUMN) return burst_tooltip(burst());
            if (index.column() == NAME_COLUMN) {
                // The whole name, which the row may show cut in the middle.
                QString tip = QString::fromStdString(record.image_name);
                if (!record.companions.empty()) {
                    QStringList names;
                    for (const auto& companion : record.companions) names << to_qstring(companion.filename());
                    tip += QStringLiteral("\nMoves with: %1").arg(names.join(QStringLiteral(", ")));
                }
                if (marks.keep) tip += QStringLiteral("\nKept: Filter leaves this image where it is (K to unkeep)");
                return tip;
            }
            if (index.column() == SIDECAR_COLUMN && record.sidecar != SidecarVerdict::none) {
                return record.sidecar == SidecarVerdict::rejected
                           ? QStringLiteral("Its XMP sidecar says rejected (xmp:Rating -1 or digiKam:PickLabel 1)")
                           : QStringLiteral("Its XMP sidecar says kept (stars, or digiKam:PickLabel 3): Filter and "
                                            "Mark leave it alone");
            }
            if (index.column() == BLURRINESS_COLUMN && record.crispest) {
                // The deciding region's centre, in the picture as shown: where the 100 % view opens.
                const QLocale grouped(QLocale::English);
                const PixelPoint centre = record.crispest->centre();
                return QStringLiteral("crispest at 100 % around x %1, y %2")
                    .arg(grouped.toString(centre.x), grouped.toString(centre.y));
            }
            // For a kept row this also serves the columns that fell through above: a Sidecar cell
            // without a verdict and a score without a crispest region. An unkept row gets the hint
            // in the Keep column only.
            if (index.column() == KEEP_COLUMN || marks.keep) {
                return marks.keep ? QStringLiteral("Kept: Filter leaves this image where it is (K to unkeep)")
                                  : QStringLiteral("Keep this image whatever its score (K)");
            }
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == BLURRINESS_COLUMN) return int(Qt::AlignRight | Qt::AlignVCenter);
            if (index.column() == BURST_COLUMN) return int(Qt::AlignCenter);
            return {};
        default:
            return {};
    }
}

// The view calls this when a Keep box is clicked; any other column or role is refused with false.
// dataChanged isn't emitted here because set_keep repaints the row if its mark changed.
bool ImageTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != KEEP_COLUMN || role != Qt::CheckStateRole) return false;
    if (index.row() >= rows()) return false;
    set_keep({index.row()}, value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags ImageTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Without this flag the view would draw the box from CheckStateRole but not let the user
    // toggle it.
    if (index.isValid() && index.column() == KEEP_COLUMN) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant ImageTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::ToolTipRole && section == SIDECAR_COLUMN) {
        return QStringLiteral("What the image's XMP sidecar says: rejected, kept, or nothing");
    }
    if (role == Qt::ToolTipRole && section == KEEP_COLUMN) {
        return QStringLiteral("Kept images stay where they are when you filter; K keeps or unkeeps the selected rows");
    }
    if (role == Qt::ToolTipRole && section == BURST_COLUMN) {
        return QStringLiteral("Burst number · frame / frames, in capture order; ★ marks the sharpest frame. "
                              "C compares the current frame with the sharpest at 100 %, Shift+C chooses the frame to compare with");
    }
    if (role != Qt::DisplayRole) return {};
    if (section == NAME_COLUMN) return NAME_HEADING;
    if (section == KEEP_COLUMN) return KEEP_HEADING;
    if (section == BURST_COLUMN) return BURST_HEADING;
    if (section == SIDECAR_COLUMN) return SIDECAR_HEADING;
    // Whatever column is left by now is taken as the score column, so a new column needs its own
    // test above this line.
    if (!scored_by_) return BLURRINESS_HEADING;
    return QStringLiteral("%1 (%2)").arg(BLURRINESS_HEADING, QString::fromUtf8(algorithm_name(*scored_by_)));
}

void ImageTableModel::set_scored_by(std::optional<Algorithm> algorithm) {
    if (algorithm == scored_by_) return;
    scored_by_ = algorithm;
    emit headerDataChanged(Qt::Horizontal, BLURRINESS_COLUMN, BLURRINESS_COLUMN);
}

// Compares two session numbers, not rows. Descending order swaps the operands rather than negating
// the result: two records scoring 10 must compare false both ways, or the stable sorts and the
// merge lose the strict ordering they require. Ties therefore keep their present order in both
// directions.
bool ImageTableModel::before(std::size_t a, std::size_t b) const {
    const ImageRecord& x = session_.record(a);
    const ImageRecord& y = session_.record(b);
    if (sort_by_ == "burst") {
        // Reversed, the bursts come in the other order but each one's frames stay in capture order.
        const BurstPlace pa = session_.burst_place(a), pb = session_.burst_place(b);
        if (sort_reverse_ && pa.burst != pb.burst) return burst_order(pb, y.image_name, pa, x.image_name);
        return burst_order(pa, x.image_name, pb, y.image_name);
    }
    // Names compare as UTF-8 bytes, which is code-point order: capitals before small letters.
    if (sort_by_ == "blurriness") return sort_reverse_ ? y.blurriness < x.blurriness : x.blurriness < y.blurriness;
    if (sort_by_ == "sidecar") {
        return sort_reverse_ ? verdict_rank(y.sidecar) < verdict_rank(x.sidecar)
                             : verdict_rank(x.sidecar) < verdict_rank(y.sidecar);
    }
    // Also the fallback for a sort key that none of the tests above knows.
    return sort_reverse_ ? y.image_name < x.image_name : x.image_name < y.image_name;
}

// Takes a permutation of rows_ and carries the view's persistent indexes along, so that the
// selection and the current cell stay on their records. With rows_ 0, 1, 2 and the new order 2, 0,
// 1, an index on row 1 stood for record 1; row_of_[1] is now 2, so it moves to row 2.
void ImageTableModel::reorder(std::vector<std::size_t> order) {
    if (order == rows_) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The persistent indexes still hold old row numbers, and only the old order can tell which
    // record each one meant.
    const std::vector<std::size_t> old_rows = std::move(rows_);
    rows_ = std::move(order);
    for (std::size_t row = 0; row < rows_.size(); ++row) row_of_[rows_[row]] = static_cast<int>(row);
    // Read after layoutAboutToBeChanged, because selection models and views may create persistent
    // indexes in answer to that signal.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& old : from) {
        to << index(row_of_[old_rows[static_cast<std::size_t>(old.row())]], old.column());
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Shows the session's records from number `first` on. The table must hold exactly the records
// below `first`, since the new ones are appended and their row numbers follow from rows_.size().
void ImageTableModel::insert_from(std::size_t first) {
    const std::size_t count = session_.size() - first;
    if (count == 0) return;
    // New rows go in at the end, then move into place: the rows shown are sorted already, so a
    // stable sort of the new ones and a stable merge (which puts present rows before new ones with
    // equal keys) give what a stable sort of the whole list would, in O(n).
    const int first_row = rows();
    // Qt wants the last row inclusive: 5 rows shown and 3 new ones give 5 to 7. A count of 0 would
    // make an invalid range, which the early return prevents.
    beginInsertRows({}, first_row, first_row + static_cast<int>(count) - 1);
    row_of_.resize(session_.size());
    for (std::size_t index = first; index < session_.size(); ++index) {
        row_of_[index] = static_cast<int>(rows_.size());
        rows_.push_back(index);
    }
    endInsertRows();
    // Sorted as a copy, because rows_ may only change between the two layout signals that reorder
    // emits.
    std::vector<std::size_t> order = rows_;
    const auto comparator = [this](std::size_t a, std::size_t b) { return before(a, b); };
    const auto middle = order.begin() + first_row;
    if (sort_by_ == "burst") {
        // New frames change the bursts of rows shown before them: everything is sorted again.
        std::stable_sort(order.begin(), order.end(), comparator);
    } else {
        // By ascending score, with 3, 9 shown and 7, 1 arriving, the new part becomes 1, 7 and the
        // merge gives 1, 3, 7, 9.
        std::stable_sort(middle, order.end(), comparator);
        std::inplace_merge(order.begin(), middle, order.end(), comparator);
    }
    reorder(std::move(order));
    if (first_row > 0) {
        // The bursts of rows shown before may have changed: their Burst cells, and with the burst
        // rule on, their colours.
        if (session_.burst_percent() > 0) {
            emit dataChanged(index(0, 0), index(first_row - 1, columnCount() - 1));
        } else {
            emit dataChanged(index(0, BURST_COLUMN), index(first_row - 1, BURST_COLUMN));
        }
    }
}

// The session takes the records first and returns the number of the first new one, which is where
// insert_from starts.
void ImageTableModel::add(std::vector<ImageRecord> records) { insert_from(session_.add(std::move(records))); }

// The session and both maps are emptied inside one reset, so the view never asks for a row whose
// record is gone. The sort key, the threshold and the scoring algorithm stay.
void ImageTableModel::clear() {
    beginResetModel();
    session_.clear();
    rows_.clear();
    row_of_.clear();
    endResetModel();
}

void ImageTableModel::new_run(const std::string& algorithm, const std::filesystem::path& folder) {
    clear();
    session_.new_run(algorithm, folder);
}

// Starts from the order shown, so ties keep the previous sort: by name and then by sidecar leaves
// the names in order within each verdict. The key is stored, and insert_from places later records
// by it.
void ImageTableModel::sort_rows(const std::string& sort_by, bool reverse) {
    sort_by_ = sort_by;
    sort_reverse_ = reverse;
    std::vector<std::size_t> order = rows_;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) { return before(a, b); });
    reorder(std::move(order));
}

void ImageTableModel::set_threshold(std::optional<int> threshold) {
    const std::optional<int> old = threshold_;
    threshold_ = threshold;
    session_.set_threshold(threshold);
    // Returns only after storing the value, so a threshold set on an empty table applies to the
    // records that come later.
    if (old == threshold || rows_.empty()) return;
    // Only rows whose colour changes are repainted: those a filter would move at one threshold
    // and not at the other.
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < session_.size(); ++index) {
        // No threshold counts as moving nothing: going from none to 50 repaints just the rows that
        // would move at 50.
        const bool was = old && session_.would_move(index, *old);
        const bool is = threshold && session_.would_move(index, *threshold);
        if (was != is) changed.push_back(index);
    }
    repaint(std::move(changed));
}

void ImageTableModel::set_burst_percent(int percent) {
    if (percent == session_.burst_percent()) return;
    // The answers under the old percentage must be saved before the session is changed, since it
    // holds one percentage at a time and would_move then answers by the new one. Without a
    // threshold both answers are false and nothing is repainted.
    std::vector<bool> was(session_.size());
    for (std::size_t index = 0; index < session_.size(); ++index) was[index] = threshold_ && session_.would_move(index, *threshold_);
    session_.set_burst_percent(percent);
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < session_.size(); ++index) {
        if (was[index] != (threshold_ && session_.would_move(index, *threshold_))) changed.push_back(index);
    }
    repaint(std::move(changed));
}

void ImageTableModel::expect_files(std::vector<std::filesystem::path> listed) {
    session_.expect_files(std::move(listed));
    // Any row may belong to a burst that now waits for a frame, so all session numbers, 0 to size
    // - 1, are repainted.
    std::vector<std::size_t> all(session_.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    repaint(std::move(all));
}

void ImageTableModel::listing_complete() {
    // With no listing open there is no waiting burst to update, so the full repaint is spared.
    if (!session_.listing_open()) return;
    session_.listing_complete();
    std::vector<std::size_t> all(session_.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    repaint(std::move(all));
}

// Takes session numbers in any order, duplicates allowed, and signals the rows they stand at now.
void ImageTableModel::repaint(std::vector<std::size_t> indices) {
    if (indices.empty()) return;
    std::vector<int> rows;
    rows.reserve(indices.size());
    // at() throws for a number that has no row yet, so only records already inserted may be
    // passed.
    for (const std::size_t index : indices) rows.push_back(row_of_.at(index));
    std::sort(rows.begin(), rows.end());
    // One signal per run of adjacent rows; past a few dozen runs one signal for the span between
    // the first and the last is cheaper for the view than many.
    constexpr std::size_t MAX_RUNS = 32;
    std::vector<std::pair<int, int>> runs;
    for (const int row : rows) {
        // Rows 2, 3, 3, 7 give the runs 2-3 and 7-7; the >= lets a duplicate join its run instead
        // of starting another. This relies on the sort above.
        if (!runs.empty() && runs.back().second + 1 >= row) {
            runs.back().second = row;
        } else {
            runs.emplace_back(row, row);
        }
    }
    // With 33 runs between rows 4 and 900, one signal covers 4 to 900, unchanged rows included.
    if (runs.size() > MAX_RUNS) runs = {{rows.front(), rows.back()}};
    for (const auto& [first, last] : runs) emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

// Takes rows but returns session numbers, those of the records the session reports as changed.
// Only these are repainted.
std::vector<std::size_t> ImageTableModel::set_keep(const std::vector<int>& rows, bool keep) {
    std::vector<std::size_t> indices;
    indices.reserve(rows.size());
    for (const int row : rows) indices.push_back(index_at(row));
    std::vector<std::size_t> changed = session_.set_keep(indices, keep);
    repaint(changed);
    return changed;
}

void ImageTableModel::restore(const std::vector<MarkedRecord>& records) {
    const std::size_t first = session_.restore(records);
    // Records below `first` were in the table before; they are repainted ahead of insert_from
    // because the added ones have no row until then.
    std::vector<std::size_t> held(first);
    std::iota(held.begin(), held.end(), std::size_t{0});
    repaint(std::move(held));  // marks may have changed on any row already shown
    insert_from(first);
}

SessionReport ImageTableModel::filter(int threshold, const std::filesystem::path& target_root) {
    const std::vector<std::size_t> order = rows_;
    SessionReport report = session_.filter(threshold, target_root, order);
    // An empty session behind a table that still has rows means the records were released. The
    // numbers in report.marked then name nothing, so the table is reset rather than repainted.
    if (session_.empty() && !rows_.empty()) {
        // The filter ran to its end and let go of the records.
        beginResetModel();
        rows_.clear();
        row_of_.clear();
        endResetModel();
    } else {
        repaint(report.marked);
    }
    return report;
}

SessionReport ImageTableModel::mark(int threshold, SidecarNames names) {
    SessionReport report = session_.mark(threshold, names, rows_);
    // The report lists session numbers, which repaint takes as they are.
    repaint(report.marked);
    return report;
}

SessionReport ImageTableModel::undo_mark() {
    SessionReport report = session_.undo_mark();
    repaint(report.marked);
    return report;
}

SessionReport ImageTableModel::undo() {
    // Counted before the undo, which may append records: numbers below `held` are rows already
    // shown, the rest are new. After a filter that emptied the table `held` is 0, so nothing is
    // repainted and the returning records all come in through insert_from.
    const std::size_t held = session_.size();
    SessionReport report = session_.undo();
    std::vector<std::size_t> shown(held);
    std::iota(shown.begin(), shown.end(), std::size_t{0});
    repaint(std::move(shown));
    insert_from(held);
    return report;
}

}  // namespace sharpsift::gui
