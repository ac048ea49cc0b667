// ImageTable and its model: the results table, its sorting, colours, marks and count line.
#include "app/image_table.hpp"

#include "app/action_guard.hpp"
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
#include <QKeyEvent>
#include <QPointer>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>

namespace sharpsift::gui {

namespace {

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
    return verdict == SidecarVerdict::rejected ? 2 : verdict == SidecarVerdict::kept ? 1 : 0;
}

const RecordMarks NO_MARKS;
const QColor WARNING_COLOUR(0xB0, 0x30, 0x20);
const QColor MOVED_COLOUR(0x80, 0x80, 0x80);

// The RAW files of the record's shot (paired when the run listed all formats).
QStringList raw_companions(const ImageRecord& record) {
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
    for (const QString& raw : raws) endings << raw.section(QLatin1Char('.'), -1).toUpper();
    return QStringLiteral(" [+ %1]").arg(endings.join(QStringLiteral(", ")));
}

std::vector<double> scores_of(const std::vector<ImageRecord>& records) {
    std::vector<double> scores;
    scores.reserve(records.size());
    for (const ImageRecord& record : records) scores.push_back(record.blurriness);
    return scores;
}

}  // namespace

QString images_text(std::size_t count) { return QString::fromStdString(sharpsift::images_text(count)); }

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
    const int decimals = value < 9.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(UNITS[unit]));
}

ImageTableModel::ImageTableModel(ImageTable& table, QObject* parent) : QAbstractTableModel(parent), table_(table) {}

int ImageTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows(); }

int ImageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows()) return {};
    const ImageRecord& record = record_at(index.row());
    const RecordMarks& marks = marks_at(index.row());
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == ImageTable::NAME_COLUMN) {
                const QString name = QString::fromStdString(record.image_name) + raw_mark(raw_companions(record));
                return marks.moved() ? QStringLiteral("%1 (moved)").arg(name) : name;
            }
            if (index.column() == ImageTable::BLURRINESS_COLUMN) return QString::fromStdString(format_score(record.blurriness));
            if (index.column() == ImageTable::SIDECAR_COLUMN) return verdict_text(record.sidecar);
            return {};
        case Qt::CheckStateRole:
            if (index.column() == ImageTable::KEEP_COLUMN) return marks.keep ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::ForegroundRole:
            if (marks.moved()) return QBrush(MOVED_COLOUR);
            if (threshold_ && would_move(record, marks, *threshold_)) return QBrush(WARNING_COLOUR);
            return {};
        case Qt::ToolTipRole:
            if (marks.moved()) return QStringLiteral("Moved to %1").arg(to_qstring(*marks.moved_to));
            if (index.column() == ImageTable::NAME_COLUMN && !record.companions.empty()) {
                QStringList names;
                for (const auto& companion : record.companions) names << to_qstring(companion.filename());
                return QStringLiteral("Moves with: %1").arg(names.join(QStringLiteral(", ")));
            }
            if (index.column() == ImageTable::SIDECAR_COLUMN && record.sidecar != SidecarVerdict::none) {
                return record.sidecar == SidecarVerdict::rejected
                           ? QStringLiteral("Its XMP sidecar says rejected (xmp:Rating -1 or digiKam:PickLabel 1)")
                           : QStringLiteral("Its XMP sidecar says kept (stars, or digiKam:PickLabel 3): Filter and "
                                            "Mark leave it alone");
            }
            if (index.column() == ImageTable::KEEP_COLUMN || marks.keep) {
                return marks.keep ? QStringLiteral("Kept: Filter leaves this image where it is (K to unkeep)")
                                  : QStringLiteral("Keep this image whatever its score (K)");
            }
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == ImageTable::BLURRINESS_COLUMN) return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

bool ImageTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != ImageTable::KEEP_COLUMN || role != Qt::CheckStateRole) return false;
    if (index.row() >= rows()) return false;
    table_.set_keep(static_cast<std::size_t>(index.row()), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags ImageTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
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
    if (role != Qt::DisplayRole) return {};
    if (section == ImageTable::NAME_COLUMN) return ImageTable::NAME_HEADING;
    if (section == ImageTable::KEEP_COLUMN) return ImageTable::KEEP_HEADING;
    if (section == ImageTable::SIDECAR_COLUMN) return ImageTable::SIDECAR_HEADING;
    if (!table_.scored_by()) return ImageTable::BLURRINESS_HEADING;
    return QStringLiteral("%1 (%2)").arg(ImageTable::BLURRINESS_HEADING, QString::fromUtf8(algorithm_name(*table_.scored_by())));
}

void ImageTableModel::heading_changed() {
    emit headerDataChanged(Qt::Horizontal, ImageTable::BLURRINESS_COLUMN, ImageTable::BLURRINESS_COLUMN);
}

bool ImageTableModel::before(std::size_t a, std::size_t b) const {
    const ImageRecord& x = session_.record(a);
    const ImageRecord& y = session_.record(b);
    // Names compare as UTF-8 bytes, which is code-point order: capitals before small letters.
    if (sort_by_ == "blurriness") return sort_reverse_ ? y.blurriness < x.blurriness : x.blurriness < y.blurriness;
    if (sort_by_ == "sidecar") {
        return sort_reverse_ ? verdict_rank(y.sidecar) < verdict_rank(x.sidecar)
                             : verdict_rank(x.sidecar) < verdict_rank(y.sidecar);
    }
    return sort_reverse_ ? y.image_name < x.image_name : x.image_name < y.image_name;
}

void ImageTableModel::reorder(std::vector<std::size_t> order) {
    if (order == rows_) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const std::vector<std::size_t> old_rows = std::move(rows_);
    rows_ = std::move(order);
    for (std::size_t row = 0; row < rows_.size(); ++row) row_of_[rows_[row]] = static_cast<int>(row);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& old : from) {
        to << index(row_of_[old_rows[static_cast<std::size_t>(old.row())]], old.column());
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ImageTableModel::insert_from(std::size_t first) {
    const std::size_t count = session_.size() - first;
    if (count == 0) return;
    // New rows go in at the end, then move into place: the rows shown are sorted already, so a
    // stable sort of the new ones and a stable merge (which puts present rows before new ones with
    // equal keys) give what a stable sort of the whole list would, in O(n).
    const int first_row = rows();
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
    std::stable_sort(middle, order.end(), comparator);
    std::inplace_merge(order.begin(), middle, order.end(), comparator);
    reorder(std::move(order));
}

void ImageTableModel::add(std::vector<ImageRecord> records) { insert_from(session_.add(std::move(records))); }

void ImageTableModel::clear() {
    beginResetModel();
    session_.clear();
    rows_.clear();
    row_of_.clear();
    endResetModel();
}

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
    if (old == threshold || rows_.empty()) return;
    // Only rows whose colour changes are repainted: those a filter would move at one threshold
    // and not at the other.
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < session_.size(); ++index) {
        const bool was = old && session_.would_move(index, *old);
        const bool is = threshold && session_.would_move(index, *threshold);
        if (was != is) changed.push_back(index);
    }
    repaint(std::move(changed));
}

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
        if (!runs.empty() && runs.back().second + 1 >= row) {
            runs.back().second = row;
        } else {
            runs.emplace_back(row, row);
        }
    }
    if (runs.size() > MAX_RUNS) runs = {{rows.front(), rows.back()}};
    for (const auto& [first, last] : runs) emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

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
    std::vector<std::size_t> held(first);
    std::iota(held.begin(), held.end(), std::size_t{0});
    repaint(std::move(held));  // marks may have changed on any row already shown
    insert_from(first);
}

SessionReport ImageTableModel::filter(int threshold, const std::filesystem::path& target_root) {
    const std::vector<std::size_t> order = rows_;
    SessionReport report = session_.filter(threshold, target_root, order);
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
    const std::size_t held = session_.size();
    SessionReport report = session_.undo();
    std::vector<std::size_t> shown(held);
    std::iota(shown.begin(), shown.end(), std::size_t{0});
    repaint(std::move(shown));
    insert_from(held);
    return report;
}

ImageTable::ImageTable(QWidget* master, IntVar& threshold_var) : QWidget(master), threshold_var_(threshold_var) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(2, 1);

    model = new ImageTableModel(*this, this);
    table = new QTableView(this);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTabKeyNavigation(false);  // Tab leaves the table for the next control; arrows move in it
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setAlternatingRowColors(true);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);  // no per-row measuring
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
    auto* header = table->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    header->setSectionResizeMode(BLURRINESS_COLUMN, QHeaderView::Interactive);
    header->resizeSection(BLURRINESS_COLUMN, table->fontMetrics().horizontalAdvance(QStringLiteral("0")) * 20);
    // A fixed width: sizing it to its contents would measure a thousand rows at every rebuild.
    header->setSectionResizeMode(KEEP_COLUMN, QHeaderView::Fixed);
    header->resizeSection(KEEP_COLUMN, table->fontMetrics().horizontalAdvance(KEEP_HEADING) + 3 * table->fontMetrics().height());
    header->setHighlightSections(false);
    table->viewport()->setCursor(Qt::PointingHandCursor);
    table->setMinimumWidth(table->fontMetrics().averageCharWidth() * 72);
    table->setAccessibleName(QStringLiteral("Results table"));
    table->setToolTip(QStringLiteral("Up and Down arrows move through the rows and the preview follows; "
                                     "K keeps the selected rows (or unkeeps them), so Filter leaves them; "
                                     "Z shows the picture at 100 %, F its focus map"));
    table->installEventFilter(this);  // the K key
    grid->addWidget(table, 0, 0);

    preview = new ImagePreview(this);
    grid->addWidget(preview, 0, 2);

    histogram_strip = new HistogramStrip(this, histogram, threshold_var);
    grid->addWidget(histogram_strip, 1, 0, 1, 3);
    count_label = new QLabel(this);
    count_label->setContentsMargins(5, 0, 5, 0);
    count_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(count_label, 2, 0, 1, 3);

    connect(header, &QHeaderView::sectionClicked, this, guarded([this](int section) {
                if (section == KEEP_COLUMN) return show_sort_indicator();  // not a sort key
                sort(section == NAME_COLUMN ? "name" : section == SIDECAR_COLUMN ? "sidecar" : "blurriness");
            }));
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, guarded([this] { on_select(); }));

    // The threshold field lives as long as the window; the table may go first.
    QPointer<ImageTable> self(this);
    threshold_var.subscribe([self] {
        if (self) self->refresh();
    });
    refresh();
}

bool ImageTable::eventFilter(QObject* watched, QEvent* event) {
    // K marks the selection, Z and F switch the preview's 100 % view and focus map, so a person
    // can page through the rows at 100 %. Without this the table would jump to the next name
    // starting with that letter.
    if (watched == table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & ~Qt::KeypadModifier)) {
            switch (key->key()) {
                case Qt::Key_K: guarded([this] { toggle_keep_selected(); })(); return true;
                case Qt::Key_Z: guarded([this] { preview->toggle_zoom(); })(); return true;
                case Qt::Key_F: guarded([this] { preview->toggle_map(); })(); return true;
                default: break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ImageTable::add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness) {
    add_values({ImageRecord{.image_name = image_name, .image_path = image_path, .blurriness = blurriness}});
}

void ImageTable::add_values(std::vector<ImageRecord> records) {
    if (records.empty()) return;
    histogram.add(scores_of(records));
    model->add(std::move(records));
    refresh();
}

void ImageTable::clear_values() {
    model->clear();
    histogram.clear();
    refresh();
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

void ImageTable::refresh() {
    const std::optional<int> value = threshold();
    model->set_threshold(value);
    show_sort_indicator();
    histogram.fit_axis(value.value_or(0));
    histogram_strip->set_warning_shown(!algorithm_mismatch());
    histogram_strip->update();
    show_count();
}

void ImageTable::show_sort_indicator() {
    table->horizontalHeader()->setSortIndicator(sort_by() == "name"      ? NAME_COLUMN
                                                : sort_by() == "sidecar" ? SIDECAR_COLUMN
                                                                         : BLURRINESS_COLUMN,
                                                sort_reverse() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void ImageTable::show_count() {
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
        rejected += record.sidecar == SidecarVerdict::rejected;
        kept += record.sidecar == SidecarVerdict::kept;
    }
    if (rejected + kept > 0) text += QStringLiteral("; sidecars: %1 rejected, %2 kept").arg(rejected).arg(kept);
    count_label->setText(text);
}

std::vector<ImageRecord> ImageTable::images() const {
    std::vector<ImageRecord> out;
    out.reserve(static_cast<std::size_t>(model->rows()));
    for (int row = 0; row < model->rows(); ++row) out.push_back(model->record_at(row));
    return out;
}

const RecordMarks& ImageTable::marks(const ImageRecord& record) const {
    const auto index = session().find(record.image_path);
    return index ? session().marks(*index) : NO_MARKS;
}

void ImageTable::marks_changed(const std::vector<std::size_t>& indices, const std::vector<bool>& were_exempt) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const bool exempt = session().marks(indices[i]).exempt();
        const double score = session().record(indices[i]).blurriness;
        if (exempt && !were_exempt[i]) histogram.add_exempt(score);
        if (were_exempt[i] && !exempt) histogram.remove_exempt(score);
    }
    histogram_strip->update();
    show_count();
}

void ImageTable::reassign_exempt() {
    std::vector<double> exempt;
    for (std::size_t index = 0; index < session().size(); ++index) {
        if (session().marks(index).exempt()) exempt.push_back(session().record(index).blurriness);
    }
    histogram.assign_exempt(std::move(exempt));
    histogram_strip->update();
}

void ImageTable::mark_moved(std::size_t row, const std::filesystem::path& target) {
    const int at = static_cast<int>(row);
    RecordMarks moved = model->marks_at(at);
    moved.moved_to = target;
    restore({{model->record_at(at), moved}});
}

void ImageTable::set_keep(std::size_t row, bool keep) { set_keep(std::vector<std::size_t>{row}, keep); }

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
    model->set_keep(at, keep);
    marks_changed(indices, were_exempt);
}

void ImageTable::toggle_keep_selected() {
    const QModelIndexList selected = table->selectionModel()->selectedRows(NAME_COLUMN);
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(selected.size()));
    for (const QModelIndex& index : selected) rows.push_back(static_cast<std::size_t>(index.row()));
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
    const std::size_t held = session().size();
    model->restore(records);
    std::vector<double> added;
    for (std::size_t index = held; index < session().size(); ++index) added.push_back(session().record(index).blurriness);
    if (!added.empty()) histogram.add(std::move(added));
    reassign_exempt();
    refresh();
}

SessionReport ImageTable::filter(int threshold, const std::filesystem::path& target_root) {
    SessionReport report = model->filter(threshold, target_root);
    if (session().empty()) histogram.clear();
    reassign_exempt();
    refresh();
    return report;
}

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
    const bool reverse = key == sort_by() ? !sort_reverse() : true;
    model->sort_rows(key, reverse);
    refresh();
}

void ImageTable::on_select() {
    const QModelIndexList rows = table->selectionModel()->selectedRows(NAME_COLUMN);
    if (rows.isEmpty()) return;
    // Only the first selected row in display order is previewed.
    const auto first = std::min_element(rows.begin(), rows.end(),
                                        [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const ImageRecord& record = model->record_at(first->row());
    // A moved file is shown from where it is now.
    preview->set_preview(record.image_name, model->marks_at(first->row()).moved_to.value_or(record.image_path),
                         record.blurriness);
}

void ImageTable::set_scored_by(std::optional<Algorithm> algorithm) {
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

bool ImageTable::algorithm_mismatch() const { return scored_by_ && *scored_by_ != selected_algorithm_; }

}  // namespace sharpsift::gui
