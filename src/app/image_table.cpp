#include "app/image_table.hpp"

#include "app/action_guard.hpp"
#include "app/image_preview.hpp"
#include "engine/image_formats.hpp"
#include "engine/score_text.hpp"
#include "app/qt_paths.hpp"

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>

#include <algorithm>
#include <stdexcept>

namespace sharpsift::gui {

namespace {
constexpr int NAME_COLUMN = 0;
constexpr int BLURRINESS_COLUMN = 1;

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

const RecordMarks NO_MARKS;
}  // namespace

ImageTableModel::ImageTableModel(const ImageTable& table, QObject* parent) : QAbstractTableModel(parent), table_(table) {}

int ImageTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(table_.images.size());
}

int ImageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(table_.images.size())) return {};
    const ImageRecord& record = table_.images[static_cast<std::size_t>(index.row())];
    const RecordMarks& marks = table_.marks(record);
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == NAME_COLUMN) {
                const QString name = QString::fromStdString(record.image_name) + raw_mark(raw_companions(record));
                return marks.moved() ? QStringLiteral("%1 (moved)").arg(name) : name;
            }
            return QString::fromStdString(format_score(record.blurriness));
        case Qt::ToolTipRole: {
            if (index.column() != NAME_COLUMN) return {};
            QStringList lines;
            if (marks.moved()) lines << QStringLiteral("Moved to %1").arg(to_qstring(*marks.moved_to));
            if (!record.companions.empty()) {
                QStringList names;
                for (const auto& companion : record.companions) names << to_qstring(companion.filename());
                lines << QStringLiteral("Moves with: %1").arg(names.join(QStringLiteral(", ")));
            }
            if (lines.isEmpty()) return {};
            return lines.join(QLatin1Char('\n'));
        }
        case Qt::ForegroundRole:
            if (marks.moved()) return QBrush(QColor(0x80, 0x80, 0x80));
            if (threshold_ && record.blurriness < *threshold_) return QBrush(QColor(0xB0, 0x30, 0x20));
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == BLURRINESS_COLUMN) return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

QVariant ImageTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == NAME_COLUMN) return ImageTable::NAME_HEADING;
    if (!table_.scored_by()) return ImageTable::BLURRINESS_HEADING;
    return QStringLiteral("%1 (%2)").arg(ImageTable::BLURRINESS_HEADING, QString::fromStdString(*table_.scored_by()));
}

void ImageTableModel::row_changed(int row) {
    emit dataChanged(index(row, NAME_COLUMN), index(row, BLURRINESS_COLUMN));
}

void ImageTableModel::heading_changed() { emit headerDataChanged(Qt::Horizontal, BLURRINESS_COLUMN, BLURRINESS_COLUMN); }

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
    header->setHighlightSections(false);
    table->viewport()->setCursor(Qt::PointingHandCursor);
    table->setMinimumWidth(table->fontMetrics().averageCharWidth() * 72);
    grid->addWidget(table, 0, 0);

    preview = new ImagePreview(this);
    grid->addWidget(preview, 0, 2);

    connect(header, &QHeaderView::sectionClicked, this,
            guarded([this](int section) { sort(section == NAME_COLUMN ? "name" : "blurriness"); }));
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, guarded([this] { on_select(); }));

    // The threshold field lives as long as the window; the table may go first.
    QPointer<ImageTable> self(this);
    threshold_var.subscribe([self] {
        if (self) self->recreate_rows();
    });
    recreate_rows();
}

auto ImageTable::display_order() const {
    return [by_score = sort_by == "blurriness", reverse = sort_reverse](const ImageRecord& a, const ImageRecord& b) {
        // Names compare as UTF-8 bytes, which is code-point order: capitals before small letters.
        if (by_score) return reverse ? b.blurriness < a.blurriness : a.blurriness < b.blurriness;
        return reverse ? b.image_name < a.image_name : a.image_name < b.image_name;
    };
}

void ImageTable::add_value(const std::string& image_name, const std::filesystem::path& image_path, double blurriness) {
    images.push_back(ImageRecord{image_name, image_path, blurriness});
    recreate_rows();
}

void ImageTable::add_values(std::vector<ImageRecord> records) {
    if (records.empty()) return;
    // `images` is sorted already, so a stable sort of the new records and a stable merge (which
    // puts existing records before new ones with equal keys) give exactly what a stable sort of
    // the whole list would, in O(n) instead of O(n log n).
    model->begin_rebuild();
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

void ImageTable::finish_rebuild() {
    std::optional<int> threshold;
    try {
        if (!algorithm_mismatch()) threshold = threshold_var_.get();
    } catch (const std::invalid_argument&) {
        // Not a number (yet): nothing is marked.
    }
    model->end_rebuild(threshold);
    table->horizontalHeader()->setSortIndicator(sort_by == "name" ? NAME_COLUMN : BLURRINESS_COLUMN,
                                                sort_reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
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

const RecordMarks& ImageTable::marks(const ImageRecord& record) const {
    const auto found = marks_.find(record.image_path);
    return found == marks_.end() ? NO_MARKS : found->second;
}

void ImageTable::mark_moved(std::size_t row, const std::filesystem::path& target) {
    marks_[images.at(row).image_path].moved_to = target;
    model->row_changed(static_cast<int>(row));
}

void ImageTable::set_scored_by(std::optional<std::string> algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    scored_by_ = std::move(algorithm);
    model->heading_changed();
    if (algorithm_mismatch() != was_mismatch) recreate_rows();
}

void ImageTable::set_selected_algorithm(const std::string& algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    selected_algorithm_ = algorithm;
    if (algorithm_mismatch() != was_mismatch) recreate_rows();
}

bool ImageTable::algorithm_mismatch() const { return scored_by_ && *scored_by_ != selected_algorithm_; }

}  // namespace sharpsift::gui
