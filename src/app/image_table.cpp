// ImageTable and its model: the results table, its sorting, colours, marks and count line.
#include "app/image_table.hpp"

#include "app/action_guard.hpp"
#include "app/focus_view.hpp"
#include "app/burst_cells.hpp"
#include "app/compare_view.hpp"
#include "app/histogram_strip.hpp"
#include "app/image_preview.hpp"
#include "engine/image_formats.hpp"
#include "engine/score_text.hpp"
#include "app/qt_paths.hpp"

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QKeyEvent>
#include <QPointer>
#include <QSplitter>
#include <QVBoxLayout>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>

namespace sharpsift::gui {

namespace {

// No verdict gives a null string, so the Sidecar cell of an undecided image stays blank. The
// switch has no default, which lets a compiler warn when a new verdict is added without a text.
QString verdict_text(SidecarVerdict verdict) {
    switch (verdict) {
        case SidecarVerdict::rejected: return QStringLiteral("rejected");
        case SidecarVerdict::kept: return QStringLiteral("kept");
        case SidecarVerdict::none: break;
    }
    return {};
}

// Sorted by the Sidecar column, descending: rejected, then kept, then the rest.
int verdict_rank(SidecarVerdict verdict) {
    // The ranks only order the rows and are not shown. A first click on the Sidecar heading sorts
    // in reverse, so rank 2 (rejected) comes out on top.
    return verdict == SidecarVerdict::rejected ? 2 : verdict == SidecarVerdict::kept ? 1 : 0;
}

// ImageTable::marks returns a reference, so the marks of an unknown path need an object that
// outlives the call.
const RecordMarks NO_MARKS;
const QColor WARNING_COLOUR(0xB0, 0x30, 0x20);
const QColor MOVED_COLOUR(0x80, 0x80, 0x80);

// The RAW files of the record's shot (paired when the run listed all formats).
QStringList raw_companions(const ImageRecord& record) {
    // The format is judged from the companion's file name without its folder. Companions of other
    // formats are skipped here but still appear in the tooltip of the name.
    QStringList raws;
    for (const auto& companion : record.companions) {
        if (image_format(companion.filename()) == ImageFormat::raw) raws << to_qstring(companion.filename());
    }
    return raws;
}

// The mark after a name whose shot holds a RAW: " [+ CR2]".
QString raw_mark(const QStringList& raws) {
    if (raws.isEmpty()) return {};
    QStringList endings;
    // The text after the last dot is the ending, so "IMG_1.cr2" gives "CR2". A shot with two RAW
    // files lists both endings, separated by a comma.
    for (const QString& raw : raws) endings << raw.section(QLatin1Char('.'), -1).toUpper();
    return QStringLiteral(" [+ %1]").arg(endings.join(QStringLiteral(", ")));
}

// Copies the scores out so that the histogram can have them before the records themselves are
// moved into the model.
std::vector<double> scores_of(const std::vector<ImageRecord>& records) {
    std::vector<double> scores;
    scores.reserve(records.size());
    for (const ImageRecord& record : records) scores.push_back(record.blurriness);
    return scores;
}

}  // namespace

// The full qualification is needed: inside this namespace the bare name would find this function
// itself and recurse.
QString images_text(std::size_t count) { return QString::fromStdString(sharpsift::images_text(count)); }

// Units are decimal, with 1 KB as 1,000 bytes. Sizes under 1,000 are given exactly, with the
// singular for 1. The last unit is PB, and larger values just grow in it because the loop stops at
// the end of the list.
QString format_size(std::uintmax_t bytes) {
    if (bytes < 1000) return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Round first, so 999,999 bytes reads "1.0 MB", not "1000 KB".
    while (unit + 1 < std::size(UNITS) && std::round(value * 10) / 10 >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    // The limit is 9.95 rather than 10 because one decimal would round anything from there up to
    // "10.0". So 9,400 bytes reads "9.4 KB" and 9,960 bytes reads "10 KB".
    const int decimals = value < 9.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(UNITS[unit]));
}

// The model keeps a reference to the table that owns it, and asks it for the scoring algorithm and
// sends it changes of the Keep box. It is created as the table's child, so it does not outlive
// that reference.
ImageTableModel::ImageTableModel(ImageTable& table, QObject* parent, const std::filesystem::path& journal_file)
    : QAbstractTableModel(parent), table_(table), session_(journal_file) {}

// A valid parent means the view asks for the children of a cell. A flat table has none, so the
// answer must be 0 there, and likewise for the columns.
int ImageTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows(); }

int ImageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

// Answers for one cell by its place on screen. The row is a display row, and index_at turns it
// into the session's index, which stays the same when the table is sorted. Roles a column has no
// answer for return an empty variant, which makes the view use its default.
QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows()) return {};
    const ImageRecord& record = record_at(index.row());
    const RecordMarks& marks = marks_at(index.row());
    // A lambda, so that the burst is looked up just for the cells and roles that use it. Views
    // call data() for many roles per cell while painting.
    const auto burst = [&] { return session_.burst_place(index_at(index.row())); };
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == ImageTable::NAME_COLUMN) {
                const QString name = QString::fromStdString(record.image_name) + raw_mark(raw_companions(record));
                return marks.moved() ? QStringLiteral("%1 (moved)").arg(name) : name;
            }
            if (index.column() == ImageTable::BLURRINESS_COLUMN) return QString::fromStdString(format_score(record.blurriness));
            if (index.column() == ImageTable::SIDECAR_COLUMN) return verdict_text(record.sidecar);
            if (index.column() == ImageTable::BURST_COLUMN) return burst_text(burst());
            return {};
        case Qt::DecorationRole:
            if (index.column() == ImageTable::NAME_COLUMN) return row_picture(record.thumbnail);
            return {};
        case Qt::AccessibleTextRole:
            // Spells the place out in words, since the cell itself shows it with symbols. The
            // fourth argument is empty for other frames, which gives "burst 3, frame 2 of 5", and
            // with ", sharpest" added for the best one.
            if (index.column() == ImageTable::BURST_COLUMN) {
                const BurstPlace place = burst();
                if (!place.in_burst()) return QStringLiteral("single shot");
                return QStringLiteral("burst %1, frame %2 of %3%4")
                    .arg(place.burst)
                    .arg(place.frame)
                    .arg(place.size)
                    .arg(place.sharpest ? QStringLiteral(", sharpest") : QString());
            }
            return {};
        case Qt::CheckStateRole:
            // The other columns must return an empty variant here, because any valid check state
            // makes the view draw a box in the cell.
            if (index.column() == ImageTable::KEEP_COLUMN) return marks.keep ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::ForegroundRole:
            // Tested before the threshold, so a moved row stays grey even if its score is below
            // the limit. With no threshold set, no row gets the warning colour.
            if (marks.moved()) return QBrush(MOVED_COLOUR);
            if (threshold_ && session_.would_move(index_at(index.row()), *threshold_)) return QBrush(WARNING_COLOUR);
            return {};
        case Qt::ToolTipRole:
            // The order of these tests decides which tip wins. The new place of a moved file hides
            // all the others. Each column with something of its own to say comes next, and the
            // Keep text near the end serves as the fallback.
            if (marks.moved()) return QStringLiteral("Moved to %1").arg(to_qstring(*marks.moved_to));
            if (index.column() == ImageTable::BURST_COLUMN) return burst_tooltip(burst());
            if (index.column() == ImageTable::NAME_COLUMN) {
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
            if (index.column() == ImageTable::SIDECAR_COLUMN && record.sidecar != SidecarVerdict::none) {
                return record.sidecar == SidecarVerdict::rejected
                           ? QStringLiteral("Its XMP sidecar says rejected (xmp:Rating -1 or digiKam:PickLabel 1)")
                           : QStringLiteral("Its XMP sidecar says kept (stars, or digiKam:PickLabel 3): Filter and "
                                            "Mark leave it alone");
            }
            // Without a known crispest spot the cell falls through to the Keep text below, which a
            // kept row shows. The English locale groups digits, so 4032 reads "4,032" whatever the
            // desktop's language.
            if (index.column() == ImageTable::BLURRINESS_COLUMN && record.crispest_at) {
                const QLocale grouped(QLocale::English);
                return QStringLiteral("crispest at 100 % around x %1, y %2")
                    .arg(grouped.toString(record.crispest_at->x), grouped.toString(record.crispest_at->y));
            }
            // The Keep column always has a tip, which tells what the box does. Other columns reach
            // this line when they had no tip of their own, and then get the text only for a kept
            // row.
            if (index.column() == ImageTable::KEEP_COLUMN || marks.keep) {
                return marks.keep ? QStringLiteral("Kept: Filter leaves this image where it is (K to unkeep)")
                                  : QStringLiteral("Keep this image whatever its score (K)");
            }
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == ImageTable::BLURRINESS_COLUMN) return int(Qt::AlignRight | Qt::AlignVCenter);
            if (index.column() == ImageTable::BURST_COLUMN) return int(Qt::AlignCenter);
            return {};
        default:
            return {};
    }
}

// A click on a Keep box arrives here. It goes to the table's set_keep and not straight to the
// session, because the histogram and the count line must change too. The table calls back into
// this model's set_keep, which emits dataChanged, so no signal is sent from here.
bool ImageTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != ImageTable::KEEP_COLUMN || role != Qt::CheckStateRole) return false;
    if (index.row() >= rows()) return false;
    table_.set_keep(static_cast<std::size_t>(index.row()), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags ImageTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Without this flag the view would draw the box but ignore clicks on it. The other columns
    // keep the flags of the base class.
    if (index.isValid() && index.column() == ImageTable::KEEP_COLUMN) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant ImageTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::ToolTipRole && section == ImageTable::SIDECAR_COLUMN) {
        return QStringLiteral("What the image's XMP sidecar says: rejected, kept, or nothing");
    }
    if (role == Qt::ToolTipRole && section == ImageTable::KEEP_COLUMN) {
        return QStringLiteral("Kept images stay where they are when you filter; K keeps or unkeeps the selected rows");
    }
    if (role == Qt::ToolTipRole && section == ImageTable::BURST_COLUMN) {
        return QStringLiteral("Burst number · frame / frames, in capture order; ★ marks the sharpest frame. "
                              "C compares the current frame with the sharpest at 100 %, Shift+C chooses the frame to compare with");
    }
    if (role != Qt::DisplayRole) return {};
    if (section == ImageTable::NAME_COLUMN) return ImageTable::NAME_HEADING;
    if (section == ImageTable::KEEP_COLUMN) return ImageTable::KEEP_HEADING;
    if (section == ImageTable::BURST_COLUMN) return ImageTable::BURST_HEADING;
    if (section == ImageTable::SIDECAR_COLUMN) return ImageTable::SIDECAR_HEADING;
    // Before a run has named its algorithm the heading is plain. After that the algorithm's name
    // follows in brackets, and heading_changed makes the view ask again when it changes.
    if (!table_.scored_by()) return ImageTable::BLURRINESS_HEADING;
    return QStringLiteral("%1 (%2)").arg(ImageTable::BLURRINESS_HEADING, QString::fromUtf8(algorithm_name(*table_.scored_by())));
}

void ImageTableModel::heading_changed() {
    emit headerDataChanged(Qt::Horizontal, ImageTable::BLURRINESS_COLUMN, ImageTable::BLURRINESS_COLUMN);
}

// Takes session indices, not rows. The reverse order swaps the two sides instead of negating the
// result: negation would call two equal records "before" each other, which breaks the ordering the
// standard sorts require. As written, equal records are before neither way, and a stable sort
// leaves them as they were.
bool ImageTableModel::before(std::size_t a, std::size_t b) const {
    const ImageRecord& x = session_.record(a);
    const ImageRecord& y = session_.record(b);
    if (sort_by_ == "burst") {
        // Reversed, the bursts come in the other order but each one's frames stay in capture order.
        const BurstPlace pa = session_.burst_place(a), pb = session_.burst_place(b);
        // Only a comparison across two bursts is swapped. Inside one burst the call below is used
        // in both directions, so reversed bursts 1 and 2 read 2 then 1, each still running from
        // its first frame to its last.
        if (sort_reverse_ && pa.burst != pb.burst) return burst_order(pb, y.image_name, pa, x.image_name);
        return burst_order(pa, x.image_name, pb, y.image_name);
    }
    // Names compare as UTF-8 bytes, which is code-point order: capitals before small letters.
    if (sort_by_ == "blurriness") return sort_reverse_ ? y.blurriness < x.blurriness : x.blurriness < y.blurriness;
    if (sort_by_ == "sidecar") {
        return sort_reverse_ ? verdict_rank(y.sidecar) < verdict_rank(x.sidecar)
                             : verdict_rank(x.sidecar) < verdict_rank(y.sidecar);
    }
    // Names are also the fallback for any key not matched above.
    return sort_reverse_ ? y.image_name < x.image_name : x.image_name < y.image_name;
}

// Puts the rows in a new order without losing selection or current row. The order must hold the
// same session indices as rows_, just rearranged. An unchanged order returns without signals,
// which makes repeated calls cheap and leaves the view alone.
void ImageTableModel::reorder(std::vector<std::size_t> order) {
    if (order == rows_) return;
    // This signal must come before rows_ changes. On it the selection model turns its selection
    // into persistent indexes, which still have to mean the old rows, and the list read below
    // would miss them if it were taken earlier.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const std::vector<std::size_t> old_rows = std::move(rows_);
    rows_ = std::move(order);
    for (std::size_t row = 0; row < rows_.size(); ++row) row_of_[rows_[row]] = static_cast<int>(row);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& old : from) {
        // Goes from the old row to the record and from the record to its new row. If rows 0, 1, 2
        // held records 0, 1, 2 and the order becomes 2, 0, 1, an index on row 0 held record 0 and
        // now moves to row 1. This needs row_of_ filled already.
        to << index(row_of_[old_rows[static_cast<std::size_t>(old.row())]], old.column());
    }
    // Has to happen before layoutChanged, because the views and the selection model read their
    // persistent indexes back on that signal.
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Shows the session's records from `first` to its end. They must be in the session already but not
// yet in rows_, while all earlier ones are. When nothing was added the call returns without a
// signal.
void ImageTableModel::insert_from(std::size_t first) {
    const std::size_t count = session_.size() - first;
    if (count == 0) return;
    // New rows go in at the end, then move into place: the rows shown are sorted already, so a
    // stable sort of the new ones and a stable merge (which puts present rows before new ones with
    // equal keys) give what a stable sort of the whole list would, in O(n).
    const int first_row = rows();
    // The last row is inclusive, hence the -1: 3 new rows after 10 shown are rows 10 to 12. Both
    // maps must be extended between the begin and end calls, so that the row count matches what
    // was announced.
    beginInsertRows({}, first_row, first_row + static_cast<int>(count) - 1);
    row_of_.resize(session_.size());
    for (std::size_t index = first; index < session_.size(); ++index) {
        row_of_[index] = static_cast<int>(rows_.size());
        rows_.push_back(index);
    }
    endInsertRows();
    std::vector<std::size_t> order = rows_;
    const auto comparator = [this](std::size_t a, std::size_t b) { return before(a, b); };
    const auto middle = order.begin() + first_row;
    if (sort_by_ == "burst") {
        // New frames change the bursts of rows shown before them: everything is sorted again.
        std::stable_sort(order.begin(), order.end(), comparator);
    } else {
        std::stable_sort(middle, order.end(), comparator);
        // Needs both halves sorted by the same comparator. With shown keys 1, 4 and new keys 3, 1,
        // the new half is first sorted to 1, 3 and the merge gives 1, 1, 3, 4, with the shown 1
        // ahead of the new one.
        std::inplace_merge(order.begin(), middle, order.end(), comparator);
    }
    reorder(std::move(order));
    // If reorder moved rows, its layoutChanged already has the view drawn anew. If it moved
    // nothing, the earlier rows still stand at 0 to first_row - 1, which is the span named here.
    if (first_row > 0) {
        // The bursts of rows shown before may have changed: their Burst cells, and with the burst
        // rule on, their colours.
        if (session_.burst_percent() > 0) {
            emit dataChanged(index(0, 0), index(first_row - 1, columnCount() - 1));
        } else {
            emit dataChanged(index(0, ImageTable::BURST_COLUMN), index(first_row - 1, ImageTable::BURST_COLUMN));
        }
    }
}

// The session returns the index of the first record it added, and insert_from shows everything
// from there on.
void ImageTableModel::add(std::vector<ImageRecord> records) { insert_from(session_.add(std::move(records))); }

// The session and both maps are emptied inside one reset, so the view does not ask for a row whose
// record is gone. Selection and current row are lost with it.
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

// Remembers the key and direction, which insert_from uses to place later rows. The sort starts
// from the order on screen and is stable, so sorting by name and then by sidecar leaves the names
// in order within each verdict.
void ImageTableModel::sort_rows(const std::string& sort_by, bool reverse) {
    sort_by_ = sort_by;
    sort_reverse_ = reverse;
    std::vector<std::size_t> order = rows_;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) { return before(a, b); });
    reorder(std::move(order));
}

// The session is told first and on every call, even when nothing here changes, because its own
// count depends on the threshold. An empty value means that no row would move, so all warning
// colours go.
void ImageTableModel::set_threshold(std::optional<int> threshold) {
    const std::optional<int> old = threshold_;
    threshold_ = threshold;
    session_.set_threshold(threshold);
    if (old == threshold || rows_.empty()) return;
    // Only rows whose colour changes are repainted: those a filter would move at one threshold
    // and not at the other.
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < session_.size(); ++index) {
        // Both questions are asked with the session's present marks. A record that would stay at
        // 100 but move at 120 differs between the two and is repainted when the limit goes from
        // 100 to 120, while one that would move at both is left alone.
        const bool was = old && session_.would_move(index, *old);
        const bool is = threshold && session_.would_move(index, *threshold);
        if (was != is) changed.push_back(index);
    }
    repaint(std::move(changed));
}

void ImageTableModel::set_burst_percent(int percent) {
    if (percent == session_.burst_percent()) return;
    // The old answers must be collected before the session gets the new percentage, since
    // would_move is asked again afterwards and only the difference is repainted. With no threshold
    // all answers are false and nothing is repainted.
    std::vector<bool> was(session_.size());
    for (std::size_t index = 0; index < session_.size(); ++index) was[index] = threshold_ && session_.would_move(index, *threshold_);
    session_.set_burst_percent(percent);
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < session_.size(); ++index) {
        if (was[index] != (threshold_ && session_.would_move(index, *threshold_))) changed.push_back(index);
    }
    repaint(std::move(changed));
}

// Takes session indices in any order and tells the view which rows to draw again, over all
// columns, because a mark changes the colour of the whole row. Each index must have a row already:
// row_of_.at throws for one that insert_from has not yet placed.
void ImageTableModel::repaint(std::vector<std::size_t> indices) {
    if (indices.empty()) return;
    std::vector<int> rows;
    rows.reserve(indices.size());
    for (const std::size_t index : indices) rows.push_back(row_of_.at(index));
    std::sort(rows.begin(), rows.end());
    // One signal per run of adjacent rows; past a few dozen runs one signal for the span between
    // the first and the last is cheaper for the view than many.
    constexpr std::size_t MAX_RUNS = 32;
    std::vector<std::pair<int, int>> runs;
    for (const int row : rows) {
        // Sorted rows 3, 4, 5, 9 become the runs 3 to 5 and 9 to 9. The >= also takes a repeated
        // row into the same run.
        if (!runs.empty() && runs.back().second + 1 >= row) {
            runs.back().second = row;
        } else {
            runs.emplace_back(row, row);
        }
    }
    // The single span covers the rows in between as well, so some are redrawn without need but
    // none is missed.
    if (runs.size() > MAX_RUNS) runs = {{rows.front(), rows.back()}};
    for (const auto& [first, last] : runs) emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

// Translates display rows to session indices and returns those the session reports as changed. It
// updates only the rows. The histogram and count line belong to ImageTable::set_keep, which should
// be the way in.
std::vector<std::size_t> ImageTableModel::set_keep(const std::vector<int>& rows, bool keep) {
    std::vector<std::size_t> indices;
    indices.reserve(rows.size());
    for (const int row : rows) indices.push_back(index_at(row));
    std::vector<std::size_t> changed = session_.set_keep(indices, keep);
    repaint(changed);
    return changed;
}

void ImageTableModel::restore(const std::vector<MarkedRecord>& records) {
    // The returned index splits the records: those below it were held already and may have new
    // marks, those from it on are new and have no row yet.
    const std::size_t first = session_.restore(records);
    std::vector<std::size_t> held(first);
    std::iota(held.begin(), held.end(), std::size_t{0});
    // Must stay before insert_from and stop at `first`, because a new index has no entry in
    // row_of_ until insert_from adds it.
    repaint(std::move(held));  // marks may have changed on any row already shown
    insert_from(first);
}

SessionReport ImageTableModel::filter(int threshold, const std::filesystem::path& target_root) {
    // The session gets the rows as they stand on screen. The copy keeps that order fixed for the
    // whole run.
    const std::vector<std::size_t> order = rows_;
    SessionReport report = session_.filter(threshold, target_root, order);
    // A session that is empty while rows are still listed is the sign of a finished run. A stopped
    // one keeps its records, and then only the rows it marked are drawn again. The second test
    // avoids a needless reset when the table was empty from the start.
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
    repaint(report.marked);
    return report;
}

SessionReport ImageTableModel::undo_mark() {
    SessionReport report = session_.undo_mark();
    repaint(report.marked);
    return report;
}

SessionReport ImageTableModel::undo() {
    // Read before the undo, since the session may grow by the records that a finished filter let
    // go. After such a filter `held` is 0, so repaint has nothing to do and all rows come in
    // through insert_from.
    const std::size_t held = session_.size();
    SessionReport report = session_.undo();
    std::vector<std::size_t> shown(held);
    std::iota(shown.begin(), shown.end(), std::size_t{0});
    repaint(std::move(shown));
    insert_from(held);
    return report;
}

ImageTable::ImageTable(QWidget* master, IntVar& threshold_var, const std::filesystem::path& journal_file)
    : QWidget(master), threshold_var_(threshold_var) {
    // Splitters between the table and the picture, and between both and the histogram.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // A splitter lays its children out in the order they are created. The table therefore has to
    // be made before the preview, and the upper splitter before the histogram's pane.
    histogram_splitter = new QSplitter(Qt::Vertical, this);
    histogram_splitter->setAccessibleName(QStringLiteral("Divider above the histogram"));
    histogram_splitter->setChildrenCollapsible(false);
    outer->addWidget(histogram_splitter);
    picture_splitter = new QSplitter(Qt::Horizontal, histogram_splitter);
    picture_splitter->setAccessibleName(QStringLiteral("Divider between the table and the picture"));
    picture_splitter->setChildrenCollapsible(false);

    model = new ImageTableModel(*this, this, journal_file);
    table = new ResultsView(picture_splitter);
    // Comes before the column settings below because the header has no sections to size until a
    // model supplies the columns. The selection model connected further down is also created by
    // this call.
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells open no editor. The Keep box still works, because its clicks are handled by the item
    // delegate and not by an edit trigger.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTabKeyNavigation(false);  // Tab leaves the table for the next control; arrows move in it
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);  // a long name keeps its start and its ending
    table->setAlternatingRowColors(true);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);  // no per-row measuring
    // Each row shows a small picture of its image.
    table->verticalHeader()->setDefaultSectionSize(std::max(table->fontMetrics().height() + 6, ROW_PICTURE_SIZE.height() + 4));
    table->setIconSize(ROW_PICTURE_SIZE);
    auto* header = table->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    header->setSectionResizeMode(BLURRINESS_COLUMN, QHeaderView::Interactive);
    header->resizeSection(BLURRINESS_COLUMN, table->fontMetrics().horizontalAdvance(QStringLiteral("0")) * 20);
    // A fixed width: sizing it to its contents would measure a thousand rows at every rebuild.
    header->setSectionResizeMode(KEEP_COLUMN, QHeaderView::Fixed);
    const QFontMetrics& metrics = table->fontMetrics();
    header->resizeSection(KEEP_COLUMN, metrics.horizontalAdvance(KEEP_HEADING) + 2 * metrics.height());
    header->setSectionResizeMode(BURST_COLUMN, QHeaderView::Fixed);
    header->resizeSection(BURST_COLUMN, metrics.horizontalAdvance(QStringLiteral("00 · 00/00 ★")) + metrics.height());
    // Its longest text, or its heading and the sort arrow.
    header->resizeSection(SIDECAR_COLUMN, std::max(metrics.horizontalAdvance(verdict_text(SidecarVerdict::rejected)),
                                                   metrics.horizontalAdvance(SIDECAR_HEADING) + metrics.height()) +
                                              metrics.height());
    header->setHighlightSections(false);
    table->viewport()->setCursor(Qt::PointingHandCursor);
    // Room for the other columns and for a camera's file name beside its small picture, whatever
    // the window's width: on a narrow screen the picture gives way, not the names.
    int least_width = 2 * table->frameWidth() + table->verticalScrollBar()->sizeHint().width() +
                      ROW_PICTURE_SIZE.width() + metrics.horizontalAdvance(QStringLiteral("DSC_0001.JPG")) + metrics.height();
    // Adds the widths given to the other columns above, so this loop has to stay after all
    // resizeSection calls. The Name column is left out because its share, the small picture and a
    // sample file name, is in the sum already.
    for (int column = 0; column < model->columnCount(); ++column) {
        if (column != NAME_COLUMN) least_width += header->sectionSize(column);
    }
    table->setMinimumWidth(least_width);
    table->setAccessibleName(QStringLiteral("Results table"));
    table->setToolTip(QStringLiteral("Up and Down arrows move through the rows and the preview follows; "
                                     "K keeps the selected rows (or unkeeps them), so Filter leaves them; "
                                     "Z shows the picture at 100 %, F its focus map; "
                                     "C compares the current frame with its burst's sharpest at 100 %, "
                                     "Shift+C chooses the frame to compare with"));
    // The same filter also handles Home, End, Z, F, C and Shift+C before the table sees them.
    table->installEventFilter(this);  // the K key

    preview = new ImagePreview(picture_splitter);
    // K keeps the shown row from the picture too.
    preview->focus_view->installEventFilter(this);
    preview->image_label->installEventFilter(this);
    // The picture takes half of the width (less where the table needs more than half for its
    // columns), and the names in the table the rest of theirs.
    picture_splitter->setStretchFactor(0, 1);
    picture_splitter->setStretchFactor(1, 1);
    picture_splitter->setSizes({table->minimumWidth(), table->minimumWidth()});

    // A window of its own over the main one, so both frames get the whole screen area.
    compare_view = new CompareView(this);
    compare_view->setWindowFlag(Qt::Window);
    compare_view->setWindowTitle(QStringLiteral("Compare frames at 100 %"));
    compare_view->hide();
    // Closing only hides the window, so compare_selected can use it again. Focus goes back to the
    // table, where the arrow keys and C carry on from the same row.
    compare_view->on_close = [this] {
        compare_view->hide();
        table->window()->activateWindow();
        table->setFocus();
    };

    auto* lower = new QWidget(histogram_splitter);
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 0, 0, 0);
    lower_layout->setSpacing(0);
    histogram_strip = new HistogramStrip(lower, histogram, threshold_var);
    lower_layout->addWidget(histogram_strip, 1);
    count_label = new QLabel(lower);
    count_label->setContentsMargins(5, 0, 5, 0);
    count_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    count_label->setAccessibleName(QStringLiteral("What a filter would move"));
    // With the width ignored, a long count text is cut off instead of forcing the whole window to
    // be wider.
    count_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lower_layout->addWidget(count_label);
    // Extra height goes to the table and the picture, while the histogram keeps the height it has
    // until its divider is dragged.
    histogram_splitter->setStretchFactor(0, 1);
    histogram_splitter->setStretchFactor(1, 0);

    // Qt has already moved the sort arrow to the clicked heading when this runs. For the Keep
    // column it is put back on the column that really sorts the table. The other headings go
    // through sort(), whose refresh sets the arrow.
    connect(header, &QHeaderView::sectionClicked, this, guarded([this](int section) {
                if (section == KEEP_COLUMN) return show_sort_indicator();  // not a sort key
                sort(section == NAME_COLUMN      ? "name"
                     : section == BURST_COLUMN   ? "burst"
                     : section == SIDECAR_COLUMN ? "sidecar"
                                                 : "blurriness");
            }));
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, guarded([this] { on_select(); }));

    // The threshold field lives as long as the window; the table may go first.
    QPointer<ImageTable> self(this);
    threshold_var.subscribe([self] {
        if (self) self->refresh();
    });
    // Fills in the count line, the sort arrow and the histogram for the empty table, which
    // otherwise would wait for the first change.
    refresh();
}

bool ImageTable::eventFilter(QObject* watched, QEvent* event) {
    // K marks the selection, Z and F switch the preview's 100 % view and focus map, so a person
    // can page through the rows at 100 %. Without this the table would jump to the next name
    // starting with that letter.
    const bool from_picture =
        preview && (watched == static_cast<QObject*>(preview->focus_view) || watched == preview->image_label);
    // Only K is taken from the picture. Its other keys fall through to the picture's own handling.
    if (from_picture && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is masked out, and any other modifier lets the key pass, so Ctrl+K is
        // not taken. guarded returns a wrapped action, and the trailing pair of brackets runs it
        // at once.
        if (key->key() == Qt::Key_K && !(key->modifiers() & ~Qt::KeypadModifier)) {
            guarded([this] { toggle_keep_selected(); })();
            return true;
        }
    }
    if (watched == table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Home and End (with or without Ctrl) select the first or the last row, as the arrows do.
        if ((key->key() == Qt::Key_Home || key->key() == Qt::Key_End) &&
            !(key->modifiers() & ~(Qt::KeypadModifier | Qt::ControlModifier)) && model->rows() > 0) {
            // The check for at least one row above keeps End from asking for row -1. Setting the
            // current index and selecting its row together makes the preview follow through
            // on_select, just as a click would.
            const int row = key->key() == Qt::Key_Home ? 0 : model->rows() - 1;
            const QModelIndex target = model->index(row, NAME_COLUMN);
            table->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            table->scrollTo(target);
            return true;
        }
        if (!(key->modifiers() & ~Qt::KeypadModifier)) {
            switch (key->key()) {
                case Qt::Key_K: guarded([this] { toggle_keep_selected(); })(); return true;
                case Qt::Key_Z: guarded([this] { preview->toggle_zoom(); })(); return true;
                case Qt::Key_F: guarded([this] { preview->toggle_map(); })(); return true;
                case Qt::Key_C: guarded([this] { compare_selected(); })(); return true;
                default: break;
            }
        }
        // Needs its own test because the switch above is entered only without modifiers, and Shift
        // is one.
        if (key->key() == Qt::Key_C && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
            guarded([this] { choose_compare_partner(); })();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ImageTable::add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness) {
    add_values({ImageRecord{.image_name = image_name, .image_path = image_path, .blurriness = blurriness}});
}

void ImageTable::add_values(std::vector<ImageRecord> records) {
    if (records.empty()) return;
    // Must come before model->add, which moves the records away.
    histogram.add(scores_of(records));
    // The number held so far marks where the new records begin, so that the loop below looks at
    // their marks only.
    const std::size_t first = session().size();
    model->add(std::move(records));
    // Kept files arrive kept: their part of the histogram is exempt.
    for (std::size_t index = first; index < session().size(); ++index) {
        if (session().marks(index).keep) histogram.add_exempt(session().record(index).blurriness);
    }
    refresh();
}

void ImageTable::clear_values() {
    // The chosen frame is forgotten with the rows, so a later C does not pair a new list with an
    // old choice.
    compare_partner_.reset();
    model->clear();
    histogram.clear();
    refresh();
    preview->clear_preview();  // its row is gone
}

void ImageTable::new_run(Algorithm algorithm, const std::filesystem::path& folder) {
    model->new_run(std::string(algorithm_name(algorithm)), folder);
    histogram.clear();
    refresh();
    preview->clear_preview();
}

void ImageTable::recreate_rows() {
    model->sort_rows(model->sort_by(), model->sort_reverse());  // moves nothing when the rows are in order
    refresh();
}

std::optional<int> ImageTable::threshold() const {
    // A threshold for another metric than the one that scored the records marks nothing.
    if (algorithm_mismatch()) return std::nullopt;
    return threshold_var_.try_get();  // none while the field holds no number: nothing is marked
}

// Brings everything that depends on the threshold, the sort order or the burst rule up to date,
// and is called after each such change. The model comes first because it passes the threshold to
// the session, and show_count at the end reads the session's threshold and count. With no usable
// threshold the histogram's axis is fitted to 0.
void ImageTable::refresh() {
    const std::optional<int> value = threshold();
    model->set_threshold(value);
    show_sort_indicator();
    reassign_burst_moving();
    histogram.fit_axis(value.value_or(0));
    histogram_strip->set_warning_shown(!algorithm_mismatch());
    histogram_strip->update();
    show_count();
}

void ImageTable::show_sort_indicator() {
    table->horizontalHeader()->setSortIndicator(sort_by() == "name"      ? NAME_COLUMN
                                                : sort_by() == "burst"   ? BURST_COLUMN
                                                : sort_by() == "sidecar" ? SIDECAR_COLUMN
                                                                         : BLURRINESS_COLUMN,
                                                sort_reverse() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void ImageTable::show_count() {
    // Tested before the threshold, because a mismatch also leaves the session without one and
    // would otherwise be reported as a bad number. A mismatch implies that scored_by_ holds a
    // value, so reading it here is valid.
    if (algorithm_mismatch()) {
        count_label->setText(QStringLiteral("The table holds %1 scores, but the algorithm is now %2: nothing is counted")
                                 .arg(QString::fromUtf8(algorithm_name(*scored_by_)),
                                      QString::fromUtf8(algorithm_name(selected_algorithm_))));
        return;
    }
    if (!session().threshold()) {
        count_label->setText(QStringLiteral("The threshold \"%1\" is not a whole number, so nothing is counted")
                                 .arg(threshold_var_.text()));
        return;
    }
    const FilterCount& count = session().count();
    // The first arg call fills %1 and the second fills %2 and %3 together. With 12 moving and 48
    // MB the line ends "below the threshold (48 MB) will be moved". The brackets are dropped when
    // no bytes are counted.
    QString text = QStringLiteral("%1 of %2 below the threshold%3 will be moved")
                       .arg(count.moving)
                       .arg(images_text(session().size()),
                            count.bytes > 0 ? QStringLiteral(" (%1)").arg(format_size(count.bytes)) : QString());
    if (count.kept > 0) text += QStringLiteral("; %1 below it kept").arg(count.kept);
    if (count.moved > 0) text += QStringLiteral("; %1 moved already").arg(count.moved);
    // What the photographer decided before, as the sidecars said it on Load (or after a mark).
    std::size_t rejected = 0;
    std::size_t kept = 0;
    for (const ImageRecord& record : session().records()) {
        // Each comparison counts as 1 or 0. The totals cover all records held, whatever their
        // score, unlike the figures before them.
        rejected += record.sidecar == SidecarVerdict::rejected;
        kept += record.sidecar == SidecarVerdict::kept;
    }
    if (rejected + kept > 0) text += QStringLiteral("; sidecars: %1 rejected, %2 kept").arg(rejected).arg(kept);
    count_label->setText(text);
}

// Returns copies in the order shown on screen, so the result stays valid when the table is sorted
// or cleared.
std::vector<ImageRecord> ImageTable::images() const {
    std::vector<ImageRecord> out;
    out.reserve(static_cast<std::size_t>(model->rows()));
    for (int row = 0; row < model->rows(); ++row) out.push_back(model->record_at(row));
    return out;
}

// The reference points into the session, so copy the marks if they are needed after a call that
// changes it.
const RecordMarks& ImageTable::marks(const ImageRecord& record) const {
    const auto index = session().find(record.image_path);
    return index ? session().marks(*index) : NO_MARKS;
}

// Updates the histogram after marks changed on a few records. The two lists run in parallel:
// were_exempt[i] is the state of indices[i] from before the change. Only a real switch adds or
// removes a score, so a record that was exempt and still is does not get counted twice.
void ImageTable::marks_changed(const std::vector<std::size_t>& indices, const std::vector<bool>& were_exempt) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const bool exempt = session().marks(indices[i]).exempt();
        const double score = session().record(indices[i]).blurriness;
        if (exempt && !were_exempt[i]) histogram.add_exempt(score);
        if (were_exempt[i] && !exempt) histogram.remove_exempt(score);
    }
    reassign_burst_moving();
    histogram_strip->update();
    show_count();
}

// Builds the exempt scores from nothing. It serves restore, filter and undo_filter, where no list
// of earlier states is at hand for marks_changed.
void ImageTable::reassign_exempt() {
    std::vector<double> exempt;
    for (std::size_t index = 0; index < session().size(); ++index) {
        if (session().marks(index).exempt()) exempt.push_back(session().record(index).blurriness);
    }
    histogram.assign_exempt(std::move(exempt));
    histogram_strip->update();
}

// Collects the scores of frames that the burst rule would move, leaving exempt ones out. It has to
// run again after a change of records, marks or percentage, since any of these can add or drop a
// frame.
void ImageTable::reassign_burst_moving() {
    std::vector<double> also;
    const int percent = session().burst_percent();
    if (percent > 0) {
        for (std::size_t index = 0; index < session().size(); ++index) {
            const ImageRecord& record = session().record(index);
            if (!session().marks(index).exempt() && under_share_of_sharpest(session().burst_place(index), record.blurriness, percent)) {
                also.push_back(record.blurriness);
            }
        }
    }
    // Runs with the rule off too: at 0 percent the list is empty and clears what an earlier
    // setting left in the histogram.
    histogram.assign_also_moving(std::move(also));
}

void ImageTable::set_burst_percent(int percent) {
    // The session must have the new percentage before refresh, which reads it back to rebuild the
    // histogram's part.
    model->set_burst_percent(percent);
    refresh();
}

void ImageTable::mark_moved(std::size_t row, const std::filesystem::path& target) {
    const int at = static_cast<int>(row);
    // Works on a copy of the present marks, so that the keep mark survives and only the new place
    // is added.
    RecordMarks moved = model->marks_at(at);
    moved.moved_to = target;
    // A copy, because record_at refers into the session, which restore is about to change. The old
    // path is needed afterwards to tell the preview which file has moved.
    const std::filesystem::path from = model->record_at(at).image_path;
    restore({{model->record_at(at), moved}});
    preview->follow_move(from, target);
}

void ImageTable::set_keep(std::size_t row, bool keep) { set_keep(std::vector<std::size_t>{row}, keep); }

// Rows are display rows. Their session indices and exempt states must all be read before the model
// changes the marks, since marks_changed compares old with new.
void ImageTable::set_keep(const std::vector<std::size_t>& rows, bool keep) {
    if (rows.empty()) return;
    std::vector<int> at;
    std::vector<std::size_t> indices;
    std::vector<bool> were_exempt;
    for (const std::size_t row : rows) {
        at.push_back(static_cast<int>(row));
        indices.push_back(model->index_at(static_cast<int>(row)));
        were_exempt.push_back(model->marks_at(static_cast<int>(row)).exempt());
    }
    // The model's list of changed records is not needed here: marks_changed skips rows whose
    // exempt state stayed the same.
    model->set_keep(at, keep);
    marks_changed(indices, were_exempt);
}

void ImageTable::toggle_keep_selected() {
    const QModelIndexList selected = table->selectionModel()->selectedRows(NAME_COLUMN);
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(selected.size()));
    for (const QModelIndex& index : selected) rows.push_back(static_cast<std::size_t>(index.row()));
    // A mixed selection is kept as a whole. With 2 of 3 rows kept, the first K keeps all 3 and the
    // next one unkeeps all 3. For an empty selection all_of is true, and set_keep returns at once
    // for the empty list.
    const bool all_kept = std::all_of(rows.begin(), rows.end(),
                                      [this](std::size_t row) { return model->marks_at(static_cast<int>(row)).keep; });
    set_keep(rows, !all_kept);
}

std::vector<MarkedRecord> ImageTable::marked_records() const {
    std::vector<MarkedRecord> out;
    out.reserve(static_cast<std::size_t>(model->rows()));
    for (int row = 0; row < model->rows(); ++row) out.push_back({model->record_at(row), model->marks_at(row)});
    return out;
}

void ImageTable::restore(const std::vector<MarkedRecord>& records) {
    // Only records from this index on are new to the histogram. Adding the scores of the others
    // again would count them twice.
    const std::size_t held = session().size();
    model->restore(records);
    std::vector<double> added;
    for (std::size_t index = held; index < session().size(); ++index) added.push_back(session().record(index).blurriness);
    if (!added.empty()) histogram.add(std::move(added));
    reassign_exempt();
    refresh();
}

// The threshold comes from the caller and is not read from the field here. After a finished run
// the histogram is emptied with the rows. After a stopped one the records stay in the table, so
// their scores stay in the histogram and only the exempt part is rebuilt.
SessionReport ImageTable::filter(int threshold, const std::filesystem::path& target_root) {
    SessionReport report = model->filter(threshold, target_root);
    if (session().empty()) {
        histogram.clear();
        preview->clear_preview();  // the rows are gone
    } else if (!preview->image_path.empty()) {
        // A stopped filter: the file shown may have moved.
        if (const auto index = session().find(preview->image_path); index && session().marks(*index).moved()) {
            preview->follow_move(preview->image_path, *session().marks(*index).moved_to);
        }
    }
    reassign_exempt();
    refresh();
    return report;
}

// Marking changes neither scores nor rows, and the model repaints the cells. The count line is
// refreshed for its sidecar figures.
SessionReport ImageTable::mark(int threshold, SidecarNames names) {
    SessionReport report = model->mark(threshold, names);
    show_count();
    return report;
}

SessionReport ImageTable::undo_mark() {
    SessionReport report = model->undo_mark();
    show_count();
    return report;
}

SessionReport ImageTable::undo_filter() {
    // Records beyond this index are those the undo brought back, and their scores are added again.
    // After a finished filter that is all of them, since the histogram was cleared then. When the
    // records had stayed in the table none are added.
    const std::size_t held = session().size();
    SessionReport report = model->undo();
    std::vector<double> added;
    for (std::size_t index = held; index < session().size(); ++index) added.push_back(session().record(index).blurriness);
    if (!added.empty()) histogram.add(std::move(added));
    reassign_exempt();
    refresh();
    return report;
}

void ImageTable::sort(const std::string& key) {
    // A first click sorts names A to Z, scores highest first, bursts from the first one and
    // sidecar verdicts rejected first; a second click reverses.
    const bool reverse = key == sort_by() ? !sort_reverse() : key == "blurriness" || key == "sidecar";
    // The key and direction are stored in the model, from where refresh reads them to place the
    // sort arrow.
    model->sort_rows(key, reverse);
    refresh();
}

void ImageTable::on_select() {
    const QModelIndexList rows = table->selectionModel()->selectedRows(NAME_COLUMN);
    // With nothing selected the last picture stays in view.
    if (rows.isEmpty()) return;
    // Only the first selected row in display order is previewed.
    const auto first = std::min_element(rows.begin(), rows.end(),
                                        [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const ImageRecord& record = model->record_at(first->row());
    // A moved file is shown from where it is now.
    preview->set_preview(record.image_name, model->marks_at(first->row()).moved_to.value_or(record.image_path),
                         record.blurriness);
}

namespace {

// The caption of a frame in the comparison: its name, where it stands in its burst, its score.
QString compare_caption(const ImageRecord& record, const BurstPlace& place) {
    // A frame in a burst reads "name · frame 2 of 5 ★ sharpest · score", and a single shot just
    // "name · score".
    QString caption = QString::fromStdString(record.image_name);
    if (place.in_burst()) {
        caption += QStringLiteral(" · frame %1 of %2").arg(place.frame).arg(place.size);
        if (place.sharpest) caption += QStringLiteral(" ★ sharpest");
    }
    return caption + QStringLiteral(" · %1").arg(QString::fromStdString(format_score(record.blurriness)));
}

}  // namespace

void ImageTable::choose_compare_partner() {
    const QModelIndex current = table->currentIndex();
    if (!current.isValid()) return;
    const ImageRecord& record = model->record_at(current.row());
    // Stored as a path and not as an index, because indices start again when the table is emptied.
    // compare_selected looks the path up anew each time.
    compare_partner_ = record.image_path;
    count_label->setText(QStringLiteral("%1 chosen to compare with: select a frame and press C").arg(QString::fromStdString(record.image_name)));
}

void ImageTable::compare_selected() {
    const QModelIndex current = table->currentIndex();
    if (!current.isValid()) return;
    const FilterSession& frames_of = session();
    // From here on everything works with session indices, so the result does not depend on how the
    // table is sorted.
    const std::size_t selected = model->index_at(current.row());
    const BurstPlace place = frames_of.burst_place(selected);
    // The current frame's burst in capture order (itself alone for a single shot).
    std::vector<std::size_t> frames;
    if (place.in_burst()) {
        for (std::size_t index = 0; index < frames_of.size(); ++index) {
            if (frames_of.burst_place(index).burst == place.burst) frames.push_back(index);
        }
        std::sort(frames.begin(), frames.end(), [&](std::size_t a, std::size_t b) {
            return frames_of.burst_place(a).frame < frames_of.burst_place(b).frame;
        });
    } else {
        frames.push_back(selected);
    }
    // The other side: the frame chosen by Shift+C, else the burst's sharpest (and for the sharpest
    // itself, the frame after it, or before it when it is the last).
    std::optional<std::size_t> other;
    if (compare_partner_) {
        // A chosen frame that is no longer in the session, or is the current one itself, is passed
        // over, and the burst's sharpest takes its place.
        const auto partner = frames_of.find(*compare_partner_);
        if (partner && *partner != selected) other = partner;
    }
    if (!other && place.in_burst()) {
        const auto sharpest = std::find_if(frames.begin(), frames.end(), [&](std::size_t index) { return frames_of.burst_place(index).sharpest; });
        if (sharpest != frames.end() && *sharpest != selected) {
            other = *sharpest;
        } else if (sharpest != frames.end()) {
            // Reached when the current frame is the sharpest. In a burst of 4 with frame 3
            // sharpest the partner is frame 4, and with frame 4 sharpest it is frame 3. Stepping
            // back relies on a burst having at least two frames.
            other = std::next(sharpest) != frames.end() ? *std::next(sharpest) : *std::prev(sharpest);
        }
    }
    if (!other) {
        count_label->setText(QStringLiteral("%1 is in no burst: choose a frame to compare it with by Shift+C")
                                 .arg(QString::fromStdString(frames_of.record(selected).image_name)));
        return;
    }
    // Takes a moved file from its new place, so frames can still be compared after a filter was
    // stopped.
    const auto frame_of = [&](std::size_t index) {
        const ImageRecord& record = frames_of.record(index);
        return CompareFrame{frames_of.marks(index).moved_to.value_or(record.image_path), compare_caption(record, frames_of.burst_place(index))};
    };
    std::vector<CompareFrame> burst;
    std::size_t left = 0;
    for (const std::size_t index : frames) {
        // The size before the frame is added is the position it will have, so `left` ends up as
        // the current frame's place in the burst.
        if (index == selected) left = burst.size();
        burst.push_back(frame_of(index));
    }
    // Laid over the main window only when it is hidden, so a comparison window that is already
    // open stays where it was put.
    if (!compare_view->isVisible()) compare_view->setGeometry(table->window()->geometry());
    compare_view->compare(std::move(burst), left, frame_of(*other));
    compare_view->raise();
    compare_view->activateWindow();
}

void ImageTable::set_scored_by(std::optional<Algorithm> algorithm) {
    // Whether the algorithms match decides if there is a threshold at all, so a full refresh is
    // needed when that answer flips. The heading shows the algorithm's name and is renewed in any
    // case.
    const bool was_mismatch = algorithm_mismatch();
    scored_by_ = algorithm;
    model->heading_changed();
    if (algorithm_mismatch() != was_mismatch) refresh();
}

void ImageTable::set_selected_algorithm(Algorithm algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    selected_algorithm_ = algorithm;
    if (algorithm_mismatch() != was_mismatch) refresh();
}

// Scores without a named algorithm count as matching, so the threshold applies to them.
bool ImageTable::algorithm_mismatch() const { return scored_by_ && *scored_by_ != selected_algorithm_; }

}  // namespace sharpsift::gui
