// ImageTable: the results pane: the table, the preview, the histogram strip and the count line.
#include "app/results/image_table.hpp"

#include "app/common/action_guard.hpp"
#include "app/common/divider.hpp"
#include "app/preview/focus_view.hpp"
#include "app/results/burst_cells.hpp"
#include "app/results/compare_view.hpp"
#include "app/results/compare_choice.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/results_style.hpp"
#include "app/preview/image_preview.hpp"
#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"
#include "engine/run/focus_advice.hpp"
#include "engine/score_text.hpp"
#include "app/common/qt_paths.hpp"

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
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

const RecordMarks NO_MARKS;

}  // namespace

ImageTable::ImageTable(QWidget* master, IntVar& threshold_var, const std::filesystem::path& journal_file)
    : QWidget(master), threshold_var_(threshold_var) {
    // Splitters between the table and the picture, and between both and the histogram.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    histogram_splitter = new Divider(Qt::Vertical, QStringLiteral("Divider above the histogram"), this);
    outer->addWidget(histogram_splitter);
    picture_splitter = new Divider(Qt::Horizontal, QStringLiteral("Divider between the table and the picture"), histogram_splitter);

    model = new ImageTableModel(this, journal_file);
    table = new ResultsView(picture_splitter);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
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
    compare_view->on_close = [this] {
        compare_view->hide();
        table->window()->activateWindow();
        table->setFocus();
    };
    compare_view->on_keep = guarded([this](const std::filesystem::path& record) { toggle_keep_compared(record); });

    auto* lower = new QWidget(histogram_splitter);
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 0, 0, 0);
    lower_layout->setSpacing(0);
    histogram_strip = new HistogramStrip(lower, histogram, threshold_var);
    lower_layout->addWidget(histogram_strip, 1);
    count_label = new QLabel(lower);
    count_label->setContentsMargins(5, 0, 5, 0);
    count_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Its name is its text, so a screen reader reads the count itself and hears each change (a
    // label with a fixed name is announced by that name alone); the description says what it is.
    count_label->setAccessibleDescription(QStringLiteral("What a filter would move"));
    count_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    count_label->setWordWrap(true);  // a long count (the offer of focus) takes a second line, not the window's width
    auto* count_row = new QHBoxLayout;
    count_row->setContentsMargins(0, 0, 0, 0);
    count_row->addWidget(count_label, 1);
    focus_offer_button = new QPushButton(FOCUS_OFFER_TEXT, lower);
    focus_offer_button->setAccessibleName(FOCUS_OFFER_TEXT);
    focus_offer_button->setToolTip(QStringLiteral(
        "Chooses the focus algorithm, which judges each photo at its own 100 %, and loads the folder again; "
        "nothing is moved"));
    focus_offer_button->hide();
    connect(focus_offer_button, &QPushButton::clicked, this, guarded([this] {
                if (on_offer_focus) on_offer_focus();
            }));
    count_row->addWidget(focus_offer_button);
    lower_layout->addLayout(count_row);
    histogram_splitter->setStretchFactor(0, 1);
    histogram_splitter->setStretchFactor(1, 0);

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
    follow_model();
    refresh();
}

bool ImageTable::eventFilter(QObject* watched, QEvent* event) {
    // K marks the selection, Z and F switch the preview's 100 % view and focus map, so a person
    // can page through the rows at 100 %. Without this the table would jump to the next name
    // starting with that letter.
    const bool from_picture =
        preview && (watched == static_cast<QObject*>(preview->focus_view) || watched == preview->image_label);
    if (from_picture && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_K && !(key->modifiers() & ~Qt::KeypadModifier)) {
            guarded([this] { toggle_keep_selected(); })();
            return true;
        }
        // Space pages on to the next row (Shift+Space back), the picture staying at 100 % or
        // with its map, so a person decides frame after frame without leaving the picture.
        if (key->key() == Qt::Key_Space && !(key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier))) {
            const int delta = key->modifiers() & Qt::ShiftModifier ? -1 : 1;
            guarded([this, delta] { step_row(delta); })();
            return true;
        }
    }
    if (watched == table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Home and End (with or without Ctrl) select the first or the last row, as the arrows do.
        if ((key->key() == Qt::Key_Home || key->key() == Qt::Key_End) &&
            !(key->modifiers() & ~(Qt::KeypadModifier | Qt::ControlModifier)) && model->rows() > 0) {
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
    model->add(std::move(records));
    refresh();
}

void ImageTable::clear_values() {
    compare_partner_.reset();
    const bool held = !session().empty();
    model->clear();
    refresh();
    preview->clear_preview();  // its row is gone
    if (held) platform::release_free_memory();  // the records' memory (about 5 KB a row) goes back
}

void ImageTable::new_run(Algorithm algorithm, const std::filesystem::path& folder) {
    model->new_run(std::string(algorithm_name(algorithm)), folder);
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

void ImageTable::follow_model() {
    // The histogram counts the model's scores: the rows that arrive, all of them after a reset,
    // and, whenever rows are repainted (a mark, a keep, a threshold, a burst regrouped), which of
    // them a filter leaves alone or moves by the burst rule. The count line follows every change.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        std::vector<double> added;
        added.reserve(static_cast<std::size_t>(last - first + 1));
        for (int row = first; row <= last; ++row) added.push_back(model->record_at(row).blurriness);
        histogram.add(std::move(added));
        marks_changed();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        std::vector<double> scores;
        scores.reserve(session().size());
        for (const ImageRecord& record : session().records()) scores.push_back(record.blurriness);
        histogram.assign(std::move(scores));
        marks_changed();
    });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { marks_changed(); });
}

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
    focus_offer_button->hide();  // until the count says why it is offered
    if (algorithm_mismatch()) {
        count_label->setText(QStringLiteral("The table holds %1 scores, but the algorithm is now %2: nothing is counted")
                                 .arg(QString::fromUtf8(algorithm_name(*scored_by())),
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
    // A whole-frame metric that calls most camera-size photos blurry: "focus" is offered.
    const std::optional<FocusAdvice> advice =
        scored_by() ? focus_advice(*scored_by(), session().records(), *session().threshold()) : std::nullopt;
    if (advice) {
        // Said first, so that a narrow window still shows it whole.
        text = QStringLiteral("%1 of %2 camera-size photos are below the threshold: %3 averages over the whole "
                              "frame, focus judges each photo at 100 %. ")
                   .arg(advice->below)
                   .arg(advice->camera_size)
                   .arg(QString::fromUtf8(algorithm_name(*scored_by()))) +
               text;
        focus_offer_button->show();
    }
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

void ImageTable::marks_changed() {
    std::vector<double> exempt;
    for (std::size_t index = 0; index < session().size(); ++index) {
        if (session().marks(index).exempt()) exempt.push_back(session().record(index).blurriness);
    }
    histogram.assign_exempt(std::move(exempt));
    reassign_burst_moving();
    histogram_strip->update();
    show_count();
}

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
    histogram.assign_also_moving(std::move(also));
}

void ImageTable::expect_files(std::vector<std::filesystem::path> listed) {
    model->expect_files(std::move(listed));
    refresh();
}

void ImageTable::listing_complete() {
    model->listing_complete();
    refresh();
}

void ImageTable::set_burst_percent(int percent) {
    model->set_burst_percent(percent);
    refresh();
}

void ImageTable::mark_moved(std::size_t row, const std::filesystem::path& target) {
    const int at = static_cast<int>(row);
    RecordMarks moved = model->marks_at(at);
    moved.moved_to = target;
    const std::filesystem::path from = model->record_at(at).image_path;
    restore({{model->record_at(at), moved}});
    preview->follow_move(from, target);
}

void ImageTable::set_keep(std::size_t row, bool keep) { set_keep(std::vector<std::size_t>{row}, keep); }

void ImageTable::set_keep(const std::vector<std::size_t>& rows, bool keep) {
    if (rows.empty()) return;
    std::vector<int> at;
    at.reserve(rows.size());
    for (const std::size_t row : rows) at.push_back(static_cast<int>(row));
    model->set_keep(at, keep);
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

void ImageTable::toggle_keep_compared(const std::filesystem::path& record) {
    const auto index = session().find(record);
    if (!index) return;  // gone from the table (a new Load, a Clear)
    const int row = model->row_of(*index);
    set_keep(static_cast<std::size_t>(row), !model->marks_at(row).keep);
    compare_view->recaption(record, compare_caption(session().record(*index), session().burst_place(*index),
                                                    session().marks(*index).keep));
}

void ImageTable::step_row(int delta) {
    if (model->rows() == 0) return;
    const QModelIndex current = table->currentIndex();
    const int from = current.isValid() ? current.row() : (delta > 0 ? -1 : model->rows());
    const int row = std::clamp(from + delta, 0, model->rows() - 1);
    if (current.isValid() && row == current.row()) return;
    const QModelIndex target = model->index(row, NAME_COLUMN);
    table->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table->scrollTo(target);
}

std::vector<MarkedRecord> ImageTable::marked_records() const {
    std::vector<MarkedRecord> out;
    out.reserve(static_cast<std::size_t>(model->rows()));
    for (int row = 0; row < model->rows(); ++row) out.push_back({model->record_at(row), model->marks_at(row)});
    return out;
}

void ImageTable::restore(const std::vector<MarkedRecord>& records) {
    model->restore(records);
    refresh();
}

SessionReport ImageTable::filter(int threshold, const std::filesystem::path& target_root) {
    const bool held = !session().empty();
    SessionReport report = model->filter(threshold, target_root);
    if (session().empty()) {
        preview->clear_preview();  // the rows are gone
        if (held) platform::release_free_memory();  // and so is their memory (about 5 KB a row)
    } else if (!preview->image_path.empty()) {
        // A stopped filter: the file shown may have moved.
        if (const auto index = session().find(preview->image_path); index && session().marks(*index).moved()) {
            preview->follow_move(preview->image_path, *session().marks(*index).moved_to);
        }
    }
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
    SessionReport report = model->undo();
    refresh();
    return report;
}

void ImageTable::sort(const std::string& key) {
    // A first click sorts names A to Z, scores highest first, bursts from the first one and
    // sidecar verdicts rejected first; a second click reverses.
    const bool reverse = key == sort_by() ? !sort_reverse() : key == "blurriness" || key == "sidecar";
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
                         record.blurriness, record.crispest);
}

void ImageTable::choose_compare_partner() {
    const QModelIndex current = table->currentIndex();
    if (!current.isValid()) return;
    const ImageRecord& record = model->record_at(current.row());
    compare_partner_ = record.image_path;
    count_label->setText(QStringLiteral("%1 chosen to compare with: select a frame and press C").arg(QString::fromStdString(record.image_name)));
}

void ImageTable::compare_selected() {
    const QModelIndex current = table->currentIndex();
    if (!current.isValid()) return;
    const FilterSession& frames_of = session();
    const std::size_t selected = model->index_at(current.row());
    const CompareChoice choice =
        choose_compare(frames_of, selected, compare_partner_ ? frames_of.find(*compare_partner_) : std::nullopt);
    if (!choice.other) {
        count_label->setText(QStringLiteral("%1 is in no burst: choose a frame to compare it with by Shift+C")
                                 .arg(QString::fromStdString(frames_of.record(selected).image_name)));
        return;
    }
    const auto frame_of = [&](std::size_t index) {
        const ImageRecord& record = frames_of.record(index);
        return CompareFrame{frames_of.marks(index).moved_to.value_or(record.image_path),
                            compare_caption(record, frames_of.burst_place(index), frames_of.marks(index).keep),
                            record.image_path, record.crispest};
    };
    std::vector<CompareFrame> burst;
    burst.reserve(choice.frames.size());
    for (const std::size_t index : choice.frames) burst.push_back(frame_of(index));
    if (!compare_view->isVisible()) compare_view->setGeometry(table->window()->geometry());
    compare_view->compare(std::move(burst), choice.left, frame_of(*choice.other));
    compare_view->raise();
    compare_view->activateWindow();
}

void ImageTable::set_scored_by(std::optional<Algorithm> algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    model->set_scored_by(algorithm);
    if (algorithm_mismatch() != was_mismatch) refresh();
}

void ImageTable::set_selected_algorithm(Algorithm algorithm) {
    const bool was_mismatch = algorithm_mismatch();
    selected_algorithm_ = algorithm;
    if (algorithm_mismatch() != was_mismatch) refresh();
}

bool ImageTable::algorithm_mismatch() const { return scored_by() && *scored_by() != selected_algorithm_; }

}  // namespace sharpsift::gui
