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
#include <unordered_set>

namespace sharpsift::gui {

namespace {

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

QString images_text(std::size_t count) {
    return count == 1 ? QStringLiteral("1 image") : QStringLiteral("%1 images").arg(count);
}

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

int ImageTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(table_.images.size());
}

int ImageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(table_.images.size())) return {};
    const ImageRecord& record = table_.images[static_cast<std::size_t>(index.row())];
    const RecordMarks& marks = table_.marks(record);
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == ImageTable::NAME_COLUMN) {
                const QString name = QString::fromStdString(record.image_name) + raw_mark(raw_companions(record));
                return marks.moved() ? QStringLiteral("%1 (moved)").arg(name) : name;
            }
            if (index.column() == ImageTable::BLURRINESS_COLUMN) return QString::fromStdString(format_score(record.blurriness));
            return {};
        case Qt::CheckStateRole:
            if (index.column() == ImageTable::KEEP_COLUMN) return marks.keep ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::ForegroundRole:
            if (marks.moved()) return QBrush(MOVED_COLOUR);
            if (threshold_ && record.blurriness < *threshold_ && !marks.keep) return QBrush(WARNING_COLOUR);
            return {};
        case Qt::ToolTipRole:
            if (marks.moved()) return QStringLiteral("Moved to %1").arg(to_qstring(*marks.moved_to));
            if (index.column() == ImageTable::NAME_COLUMN && !record.companions.empty()) {
                QStringList names;
                for (const auto& companion : record.companions) names << to_qstring(companion.filename());
                return QStringLiteral("Moves with: %1").arg(names.join(QStringLiteral(", ")));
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
    if (index.row() >= static_cast<int>(table_.images.size())) return false;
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
    if (role == Qt::ToolTipRole && section == ImageTable::KEEP_COLUMN) {
        return QStringLiteral("Kept images stay where they are when you filter; K keeps or unkeeps the selected rows");
    }
    if (role != Qt::DisplayRole) return {};
    if (section == ImageTable::NAME_COLUMN) return ImageTable::NAME_HEADING;
    if (section == ImageTable::KEEP_COLUMN) return ImageTable::KEEP_HEADING;
    if (!table_.scored_by()) return ImageTable::BLURRINESS_HEADING;
    return QStringLiteral("%1 (%2)").arg(ImageTable::BLURRINESS_HEADING, QString::fromUtf8(algorithm_name(*table_.scored_by())));
}

void ImageTableModel::rows_changed(int first, int last) {
    emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

void ImageTableModel::heading_changed() {
    emit headerDataChanged(Qt::Horizontal, ImageTable::BLURRINESS_COLUMN, ImageTable::BLURRINESS_COLUMN);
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
                sort(section == NAME_COLUMN ? "name" : "blurriness");
            }));
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, guarded([this] { on_select(); }));

    // The threshold field lives as long as the window; the table may go first.
    QPointer<ImageTable> self(this);
    threshold_var.subscribe([self] {
        if (self) self->recreate_rows();
    });
    recreate_rows();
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

auto ImageTable::display_order() const {
    return [by_score = sort_by == "blurriness", reverse = sort_reverse](const ImageRecord& a, const ImageRecord& b) {
        // Names compare as UTF-8 bytes, which is code-point order: capitals before small letters.
        if (by_score) return reverse ? b.blurriness < a.blurriness : a.blurriness < b.blurriness;
        return reverse ? b.image_name < a.image_name : a.image_name < b.image_name;
    };
}

void ImageTable::add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness) {
    images.push_back(ImageRecord{.image_name = image_name, .image_path = image_path, .blurriness = blurriness});
    histogram.add({blurriness});
    recreate_rows();
}

void ImageTable::add_values(std::vector<ImageRecord> records) {
    if (records.empty()) return;
    // `images` is sorted already, so a stable sort of the new records and a stable merge (which
    // puts existing records before new ones with equal keys) give exactly what a stable sort of
    // the whole list would, in O(n) instead of O(n log n).
    model->begin_rebuild();
    histogram.add(scores_of(records));
    const auto comparator = display_order();
    std::stable_sort(records.begin(), records.end(), comparator);
    const auto old_size = static_cast<std::ptrdiff_t>(images.size());
    images.insert(images.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    std::inplace_merge(images.begin(), images.begin() + old_size, images.end(), comparator);
    finish_rebuild();
}

void ImageTable::clear_values() {
    model->begin_rebuild();
    images.clear();
    marks_.clear();
    histogram.clear();
    finish_rebuild();
}

void ImageTable::recreate_rows() {
    model->begin_rebuild();
    const auto comparator = display_order();
    // A stable sort leaves a sorted list as it is, so a threshold edit costs one pass, not a sort.
    if (!std::is_sorted(images.begin(), images.end(), comparator)) {
        std::stable_sort(images.begin(), images.end(), comparator);
    }
    finish_rebuild();
}

std::optional<int> ImageTable::threshold() const {
    // A threshold for another metric than the one that scored the records marks nothing.
    if (algorithm_mismatch()) return std::nullopt;
    return threshold_var_.try_get();  // none while the field holds no number: nothing is marked
}

void ImageTable::finish_rebuild() {
    const std::optional<int> value = threshold();
    model->end_rebuild(value);
    show_sort_indicator();
    if (histogram.size() != images.size()) histogram.assign(scores_of(images));  // the list was changed directly
    histogram.fit_axis(value.value_or(0));
    histogram_strip->set_warning_shown(!algorithm_mismatch());
    histogram_strip->update();
    update_count(value);
}

void ImageTable::show_sort_indicator() {
    table->horizontalHeader()->setSortIndicator(sort_by == "name" ? NAME_COLUMN : BLURRINESS_COLUMN,
                                                sort_reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void ImageTable::Tally::count(const ImageRecord& record, const RecordMarks& record_marks, int threshold, int sign) {
    const auto step = [sign](auto& counter, auto amount) { counter = sign > 0 ? counter + amount : counter - amount; };
    if (record_marks.moved()) {
        step(moved, std::size_t{1});
    } else if (record.blurriness < threshold) {
        if (record_marks.keep) {
            step(kept, std::size_t{1});
        } else {
            step(moving, std::size_t{1});
            step(bytes, record.size_bytes);
        }
    }
}

void ImageTable::update_count(std::optional<int> threshold) {
    counted_threshold_ = threshold;
    tally_ = {};
    if (counted_threshold_) {
        for (const ImageRecord& record : images) tally_.count(record, marks(record), *counted_threshold_, +1);
    }
    show_count();
}

void ImageTable::show_count() {
    if (algorithm_mismatch()) {
        count_label->setText(QStringLiteral("The table holds %1 scores, but the algorithm is now %2: nothing is counted")
                                 .arg(QString::fromUtf8(algorithm_name(*scored_by_)), QString::fromUtf8(algorithm_name(selected_algorithm_))));
        return;
    }
    if (!counted_threshold_) {
        count_label->setText(QStringLiteral("The threshold \"%1\" is not a whole number, so nothing is counted")
                                 .arg(threshold_var_.text()));
        return;
    }
    QString text = QStringLiteral("%1 of %2 below the threshold%3 will be moved")
                       .arg(tally_.moving)
                       .arg(images_text(images.size()),
                            tally_.bytes > 0 ? QStringLiteral(" (%1)").arg(format_size(tally_.bytes)) : QString());
    if (tally_.kept > 0) text += QStringLiteral("; %1 below it kept").arg(tally_.kept);
    if (tally_.moved > 0) text += QStringLiteral("; %1 moved already").arg(tally_.moved);
    count_label->setText(text);
}

const RecordMarks& ImageTable::marks(const ImageRecord& record) const {
    if (marks_.empty()) return NO_MARKS;
    const auto found = marks_.find(record.image_path.native());
    return found == marks_.end() ? NO_MARKS : found->second;
}

template <class Change>
void ImageTable::change_marks(const std::vector<std::size_t>& rows, Change change) {
    if (rows.empty()) return;
    for (std::size_t row : rows) {
        const ImageRecord& record = images.at(row);
        RecordMarks& record_marks = marks_[record.image_path.native()];
        // The count follows each mark as it changes, instead of counting every row again: a
        // filter marks its rows one by one, a K on a large selection many at once.
        if (counted_threshold_) tally_.count(record, record_marks, *counted_threshold_, -1);
        const bool was_exempt = record_marks.exempt();
        change(record_marks);
        if (counted_threshold_) tally_.count(record, record_marks, *counted_threshold_, +1);
        const bool exempt = record_marks.exempt();
        if (exempt && !was_exempt) histogram.add_exempt(record.blurriness);
        if (was_exempt && !exempt) histogram.remove_exempt(record.blurriness);
        if (record_marks.empty()) marks_.erase(record.image_path.native());
    }
    // One redraw of the rows between the first and the last, and one count line.
    const auto [first, last] = std::minmax_element(rows.begin(), rows.end());
    model->rows_changed(static_cast<int>(*first), static_cast<int>(*last));
    histogram_strip->update();
    show_count();
}

void ImageTable::mark_moved(std::size_t row, const std::filesystem::path& target) {
    change_marks({row}, [&target](RecordMarks& record_marks) { record_marks.moved_to = target; });
}

void ImageTable::set_keep(std::size_t row, bool keep) { set_keep(std::vector<std::size_t>{row}, keep); }

void ImageTable::set_keep(const std::vector<std::size_t>& rows, bool keep) {
    change_marks(rows, [keep](RecordMarks& record_marks) { record_marks.keep = keep; });
}

void ImageTable::toggle_keep_selected() {
    const QModelIndexList selected = table->selectionModel()->selectedRows(NAME_COLUMN);
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(selected.size()));
    for (const QModelIndex& index : selected) rows.push_back(static_cast<std::size_t>(index.row()));
    const bool all_kept = std::all_of(rows.begin(), rows.end(), [this](std::size_t row) { return marks(images.at(row)).keep; });
    set_keep(rows, !all_kept);
}

std::vector<MarkedRecord> ImageTable::marked_records() const {
    std::vector<MarkedRecord> out;
    out.reserve(images.size());
    for (const ImageRecord& record : images) out.push_back({record, marks(record)});
    return out;
}

void ImageTable::restore(const std::vector<MarkedRecord>& records) {
    std::unordered_set<std::filesystem::path::string_type> held;
    for (const ImageRecord& record : images) held.insert(record.image_path.native());
    std::vector<ImageRecord> missing;
    for (const MarkedRecord& marked : records) {
        if (marked.marks.empty()) {
            marks_.erase(marked.record.image_path.native());
        } else {
            marks_[marked.record.image_path.native()] = marked.marks;
        }
        if (!held.count(marked.record.image_path.native())) missing.push_back(marked.record);
    }
    if (missing.empty()) {
        recreate_rows();  // marks changed on rows already shown
    } else {
        add_values(std::move(missing));
    }
    std::vector<double> exempt;
    for (const ImageRecord& record : images) {
        if (marks(record).exempt()) exempt.push_back(record.blurriness);
    }
    histogram.assign_exempt(std::move(exempt));
    histogram_strip->update();
}

void ImageTable::sort(const std::string& key) {
    sort_reverse = key == sort_by ? !sort_reverse : true;
    sort_by = key;
    recreate_rows();
}

void ImageTable::on_select() {
    const QModelIndexList rows = table->selectionModel()->selectedRows(NAME_COLUMN);
    if (rows.isEmpty()) return;
    // Only the first selected row in display order is previewed.
    const auto first = std::min_element(rows.begin(), rows.end(),
                                        [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const std::string name = images.at(static_cast<std::size_t>(first->row())).image_name;
    const auto record = std::find_if(images.begin(), images.end(),
                                     [&](const ImageRecord& r) { return r.image_name == name; });
    if (record == images.end()) return;
    // A moved file is shown from where it is now.
    preview->set_preview(record->image_name, marks(*record).moved_to.value_or(record->image_path), record->blurriness);
}

void ImageTable::set_scored_by(std::optional<Algorithm> algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    scored_by_ = algorithm;
    model->heading_changed();
    if (algorithm_mismatch() != was_mismatch) recreate_rows();
}

void ImageTable::set_selected_algorithm(Algorithm algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    selected_algorithm_ = algorithm;
    if (algorithm_mismatch() != was_mismatch) recreate_rows();
}

bool ImageTable::algorithm_mismatch() const { return scored_by_ && *scored_by_ != selected_algorithm_; }

}  // namespace sharpsift::gui
