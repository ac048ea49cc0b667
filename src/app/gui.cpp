// ImageProcessingGUI: the main window, its form and buttons, the poll, the filter and its undo.
#include "app/gui.hpp"

#include "app/action_guard.hpp"
#include "app/histogram_strip.hpp"
#include "app/focus_view.hpp"
#include "app/image_preview.hpp"
#include "app/image_table.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/files/shot_move.hpp"
#include "app/qt_paths.hpp"
#include "app/widgets.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QKeySequence>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace sharpsift::gui {

namespace fs = std::filesystem;

namespace {

constexpr int PADDING = 5;
constexpr int BUTTON_ROW_PADDING = 10;
// The log pane is exactly this many text lines tall, while the width below is only a minimum and
// is capped in create_widgets.
constexpr int LOG_LINES = 8;
constexpr int LOG_COLUMNS = 100;
// Used twice in create_widgets: as the row that takes the spare height and as the row the table is
// placed in. Inserting a row above the table means changing this together with the literal row
// numbers there.
constexpr int TABLE_ROW = 7;

// The top-level window; tells its owner when the user closes it, and hands a folder dropped
// anywhere outside the two folder fields to `take_drop` (the input folder field).
class RootWindow : public QWidget {
public:
    std::function<void()> on_close;
    // Not owned. It stays null until the input field has been built, so each handler below tests
    // it first.
    DirectoryField* drop_target = nullptr;

    RootWindow() { setAcceptDrops(true); }

protected:
    void closeEvent(QCloseEvent* event) override {
        // Runs before the base class handles the event, so the run is already cancelled when the
        // window goes away.
        if (on_close) guarded(on_close)();
        QWidget::closeEvent(event);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        // Qt sends the later move and drop events only if the enter event was accepted, so a drag
        // without a usable path is turned away here.
        if (drop_target && drop_target->dropped_path(event->mimeData())) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (drop_target && drop_target->dropped_path(event->mimeData())) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        // The event is accepted only if the field really took the path; otherwise the drag source
        // sees the drop as refused.
        if (drop_target && drop_target->take_drop(event->mimeData())) event->acceptProposedAction();
    }
};

std::string moved_before_text(int moved_before) {
    if (moved_before == 0) return "No image was moved before it.";
    if (moved_before == 1) return "1 image was moved before it.";
    return std::to_string(moved_before) + " images were moved before it.";
}

// The log pane's line for a filter that stopped at `record`'s shot: which image, why, and that
// nothing was replaced.
std::string filter_stop_explanation(const ImageRecord& record, const ShotMove& plan,
                                    const fs::filesystem_error& error, int moved_before) {
    // Passed to the status queries below so that they don't throw while a failure is being
    // explained; its value is not read.
    std::error_code ec;
    // The second path of the error is the target of the move that failed. If it is set and isn't
    // the image's own target, the clash or failure was at a companion file; an empty one is
    // treated as the image's.
    const bool at_companion = !error.path2().empty() && error.path2() != plan.image.target;
    const std::string companion = error.path2().filename().string();
    // An empty target root means the current directory, which has to be written as "." because an
    // empty path never passes is_directory.
    const fs::path root = plan.target_root.empty() ? fs::path(".") : plan.target_root;
    std::string why;
    // The tests go from the most specific cause to the least: a taken name, then a vanished
    // source, then a missing target folder, and last the system's own message.
    if (error.code() == std::errc::file_exists) {
        why = at_companion ? "the filtered-images folder already has a file named " + companion +
                                 ", which moves with it; nothing was replaced."
                           : "the filtered-images folder already has a file of that name; nothing was replaced.";
    } else if (!fs::exists(fs::symlink_status(record.image_path, ec))) {
        // symlink_status doesn't follow links, so a link whose target is gone still counts as
        // present and doesn't end up here.
        why = "the file is no longer in the input folder.";
    } else if (!fs::is_directory(root, ec)) {
        why = "the filtered-images folder \"" + plan.target_root.string() + "\" does not exist; " + record.image_name +
              " stays where it was.";
    } else {
        why = error.code().message() + (at_companion ? " (" + companion + ")" : std::string()) + "; " +
              record.image_name + " stays where it was.";
    }
    // With one earlier move and a vanished file this gives "Filter stopped at a.jpg: the file is
    // no longer in the input folder. 1 image was moved before it."
    return "Filter stopped at " + record.image_name + ": " + why + " " + moved_before_text(moved_before);
}

QString hint_text(const QString& algorithm, int threshold) {
    return QStringLiteral("Recommended value for the %1 algorithm: %2").arg(algorithm).arg(threshold);
}

QString name_of(Algorithm algorithm) { return QString::fromUtf8(algorithm_name(algorithm)); }

QString mismatch_text(Algorithm scored_by, Algorithm selected) {
    return QStringLiteral("The table holds %1 scores: load the images again to score them with %2.")
        .arg(name_of(scored_by), name_of(selected));
}

// The menu's entries: the engine's metrics, in its order.
QStringList metric_names() {
    // These strings are also what selected_algorithm parses back, so an entry must stay a name
    // that parse_algorithm accepts.
    QStringList names;
    for (const Metric& entry : METRICS) names << QString::fromUtf8(entry.name);
    return names;
}

// The first hint names the default metric with a capital letter.
QString first_hint_text() {
    QString name = name_of(DEFAULT_ALGORITHM);
    // Needs a non-empty name. update_hint uses the name as it stands, so the capital disappears
    // once the hint is rewritten.
    name[0] = name[0].toUpper();
    return hint_text(name, get_default_threshold(DEFAULT_ALGORITHM));
}

}  // namespace

ImageProcessingGUI::ImageProcessingGUI(std::ostream* echo) : image_processor(echo) {
    auto* window = new RootWindow;
    // The lambda captures this, so the window must not outlive the object; the root member owns it
    // and sees to that.
    window->on_close = [this] { image_processor.cancel(); };
    root.reset(window);
    root->setWindowTitle(WINDOW_TITLE);
    auto* root_layout = new QVBoxLayout(root.get());
    root_layout->setContentsMargins(0, 0, 0, 0);
    container = new QWidget(root.get());
    root_layout->addWidget(container);
    create_widgets();
    // Possible only now, because create_widgets is what makes the field.
    window->drop_target = input_directory_field;
    root->resize(1100, 900);
    // Failing actions report on standard error; the person at the window reads the log pane.
    set_failure_listener([this](const std::string& line) { log(QString::fromStdString(line) + QLatin1Char('\n')); });
}

ImageProcessingGUI::~ImageProcessingGUI() {
    // The listener writes to the log pane through this, so it is taken away before anything is
    // torn down.
    set_failure_listener(nullptr);
    // Closing the window ends the run: nothing new starts, and the process only waits for the
    // images being scored right now.
    image_processor.cancel();
    // No poll may run while the members go. They are destroyed in reverse order of declaration:
    // root with its widgets first, the processor after it.
    if (poll_timer) poll_timer->stop();
}

// Builds the form in an order that matters: the table needs the threshold field's variable, the
// first hint and selection need the algorithm field, and the tab chain needs every widget it
// lists.
void ImageProcessingGUI::create_widgets() {
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(TABLE_ROW, 1);

    input_directory_field = new DirectoryField(container, QStringLiteral("Input Directory:"));
    output_directory_field = new DirectoryField(container, QStringLiteral("Filtered Images Directory:"));
    // This default belongs to DEFAULT_ALGORITHM, the same metric the first hint below names, so
    // the field and the hint start out in agreement.
    threshold_field = new IntField(container, QStringLiteral("Threshold:"), DEFAULT_THRESHOLD);
    threshold_disclaimer = new QLabel(first_hint_text(), container);
    threshold_disclaimer->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
    algorithm_field = new OptionField(container, QStringLiteral("Algorithm:"), metric_names());

    // The fields are separate grids; giving their labels one width lines the inputs up.
    const std::initializer_list<FieldBase*> fields{input_directory_field, output_directory_field, threshold_field,
                                                   algorithm_field};
    // The widest label sets the width for all: preferred widths of 90, 170, 70 and 65 give each
    // label a minimum of 170.
    int label_width = 0;
    for (FieldBase* field : fields) label_width = std::max(label_width, field->label->sizeHint().width());
    for (FieldBase* field : fields) field->label->setMinimumWidth(label_width);

    // What a Load lists besides the four classic formats of one folder; both off by default.
    auto* listing_row = new QWidget(container);
    auto* listing = new QHBoxLayout(listing_row);
    listing->setContentsMargins(PADDING, 0, PADDING, 0);
    all_formats_check = new QCheckBox(QStringLiteral("Include RAW, HEIC, TIFF and WebP files"), listing_row);
    all_formats_check->setAccessibleName(all_formats_check->text());
    all_formats_check->setToolTip(QStringLiteral(
        "Also score camera RAW files, HEIC/HEIF, TIFF and WebP. A RAW and a JPEG or HEIC of the same name are "
        "one shot, scored from the JPEG or HEIC; the RAW moves with it."));
    subfolders_check = new QCheckBox(QStringLiteral("Include subfolders"), listing_row);
    subfolders_check->setAccessibleName(subfolders_check->text());
    subfolders_check->setToolTip(QStringLiteral(
        "Also score the images in the input folder's subfolders (not hidden ones, not through links); Filter "
        "recreates their folders under the filtered-images folder."));
    listing->addWidget(all_formats_check);
    listing->addWidget(subfolders_check);
    listing->addStretch(1);

    auto* button_row = new QWidget(container);
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(0, BUTTON_ROW_PADDING, 0, BUTTON_ROW_PADDING);
    buttons->setSpacing(2 * PADDING);
    load_button = new QPushButton(QStringLiteral("Load Images"), button_row);
    clear_button = new QPushButton(QStringLiteral("Clear Images"), button_row);
    filter_button = new QPushButton(QStringLiteral("Filter Images"), button_row);
    undo_button = new QPushButton(QStringLiteral("Undo Filter"), button_row);
    undo_button->setToolTip(QStringLiteral("Move back every file the last filter moved (Ctrl+Z)"));
    // Nothing has been filtered yet; from here on update_undo_button decides.
    undo_button->setEnabled(false);
    for (auto* button : {load_button, clear_button, filter_button, undo_button}) buttons->addWidget(button);

    // The table is given the field's variable rather than a number, so it has access to the
    // threshold as the user edits it.
    image_table = new ImageTable(container, threshold_field->var);

    log_text = new QPlainTextEdit(container);
    log_text->setAccessibleName(QStringLiteral("Log"));
    log_text->setReadOnly(true);
    // A message with long paths stays on one line and is read by scrolling sideways, so the line
    // count in the height holds for messages too.
    log_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(log_text->font());
    // Border and document margin, each counted on both sides. A border of 1 and a margin of 4 give
    // 10; with a line spacing of 16 the pane is then 16 * 8 + 10 = 138 pixels high.
    const int frame = 2 * (log_text->frameWidth() + static_cast<int>(log_text->document()->documentMargin()));
    log_text->setFixedHeight(metrics.lineSpacing() * LOG_LINES + frame);
    // The cap keeps a wide font from forcing a wide window: an average character of 6 pixels asks
    // for 600 plus the frame, one of 8 would ask for over 800 and gets 700.
    log_text->setMinimumWidth(std::min(metrics.averageCharWidth() * LOG_COLUMNS + frame, 700));

    progress_bar = new QProgressBar(container);
    progress_bar->setAccessibleName(QStringLiteral("Progress"));
    progress_bar->setRange(0, 100);

    grid->addWidget(input_directory_field, 0, 0);
    grid->addWidget(output_directory_field, 1, 0);
    grid->addWidget(threshold_field, 2, 0);
    grid->addWidget(threshold_disclaimer, 3, 0);
    grid->addWidget(algorithm_field, 4, 0);
    grid->addWidget(listing_row, 5, 0);
    grid->addWidget(button_row, 6, 0, Qt::AlignHCenter);
    grid->addWidget(image_table, TABLE_ROW, 0);
    grid->addWidget(log_text, 8, 0);
    grid->addWidget(progress_bar, 9, 0);

    // Subscribers hear only of later writes, so the table is told the initial choice by hand.
    image_table->set_selected_algorithm(selected_algorithm());
    // The table is updated before the hint, because update_hint asks the table whether its scores
    // match the selection. The token is dropped: the subscription lasts as long as the field's
    // variable.
    algorithm_field->var.subscribe([this] {
        image_table->set_selected_algorithm(selected_algorithm());
        update_hint();
    });
    // The third argument ties each connection to its button, so the handler can't be called once
    // the button is destroyed.
    QObject::connect(load_button, &QPushButton::clicked, load_button, guarded([this] { process_images_gui(); }));
    QObject::connect(clear_button, &QPushButton::clicked, clear_button, guarded([this] { image_table->clear_values(); }));
    QObject::connect(filter_button, &QPushButton::clicked, filter_button, guarded([this] { move_images(); }));
    QObject::connect(undo_button, &QPushButton::clicked, undo_button, guarded([this] { undo_filter(); }));
    // Ctrl+Z anywhere in the window; a text field that has the focus undoes its own typing first.
    auto* undo_key = new QShortcut(QKeySequence::Undo, root.get());
    QObject::connect(undo_key, &QShortcut::activated, undo_button, guarded([this] {
                         // The shortcut fires whatever the button's state, so the check that there
                         // is something to undo is made here.
                         if (undo_button->isEnabled()) undo_filter();
                     }));

    // Keyboard order follows the visual order.
    QWidget* chain[] = {input_directory_field->entry,  input_directory_field->button_browse,
                        output_directory_field->entry, output_directory_field->button_browse,
                        threshold_field->entry,        algorithm_field->option_menu,
                        all_formats_check,             subfolders_check,
                        load_button,                   clear_button,
                        filter_button,                 undo_button,
                        image_table->table,            image_table->preview->focus_view,
                        image_table->preview->open_button, image_table->preview->zoom_button,
                        image_table->preview->map_button, image_table->histogram_strip,
                        log_text};
    // setTabOrder links one pair at a time, so the loop starts at the second widget and joins each
    // to the one before it. A new focusable widget needs its place in the chain.
    for (std::size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    input_directory_field->entry->setFocus();

    poll_timer = new QTimer(root.get());
    poll_timer->setInterval(POLL_INTERVAL_MS);
    QObject::connect(poll_timer, &QTimer::timeout, root.get(), guarded([this] { update(); }));
    // Draws the idle state at once instead of leaving it to the first tick, one interval later.
    update();
    poll_timer->start();
}

// Rebuilds the whole hint from the current selection and the table's state, so no earlier mismatch
// sentence can linger.
void ImageProcessingGUI::update_hint() {
    const Algorithm algorithm = selected_algorithm();
    QString text = hint_text(name_of(algorithm), get_default_threshold(algorithm));
    // Remembered so that process_images_gui rewrites the hint only if it currently speaks of a
    // mismatch.
    hint_names_mismatch_ = image_table->algorithm_mismatch();
    // The dereference relies on a mismatch being reported only when the table knows which metric
    // scored it.
    if (hint_names_mismatch_) text += QStringLiteral(". ") + mismatch_text(*image_table->scored_by(), algorithm);
    threshold_disclaimer->setText(text);
}

// Drops the old results and run first and reads the form afterwards. A bad threshold or folder
// therefore leaves an empty table with no scoring metric and no undo, not the previous results.
void ImageProcessingGUI::process_images_gui() {
    image_table->clear_values();
    image_processor.cancel();
    image_table->set_scored_by(std::nullopt);  // until a run starts
    // A new Load ends the chance to undo the last filter.
    filter_journal.clear();
    cleared_by_filter_.clear();
    update_undo_button();
    const fs::path input_directory = to_path(input_directory_field->var.get());
    const Algorithm algorithm = selected_algorithm();
    int threshold = 0;
    try {
        threshold = threshold_field->var.get();
    } catch (const std::invalid_argument& e) {
        // The raw text is quoted, since get() has just failed on it. The first argument is the
        // technical reason, the second the sentence for the person at the window.
        throw ExplainedFailure(e.what(), "Load stopped: the threshold \"" + threshold_field->var.text().toStdString() +
                                             "\" is not a whole number");
    }
    try {
        image_processor.start(input_directory, algorithm, threshold,
                              ListingOptions{all_formats_check->isChecked(), subfolders_check->isChecked()});
    } catch (const fs::filesystem_error& e) {
        throw ExplainedFailure(e.what(), "Cannot load images: the input folder \"" +
                                             input_directory_field->var.get().toStdString() +
                                             "\" can't be listed (" + e.code().message() + ")");
    }
    // Reached only if the run started; a failed start leaves the table without a scoring metric.
    image_table->set_scored_by(algorithm);
    if (hint_names_mismatch_) update_hint();  // otherwise the hint stands as the field last set it
}

// Goes through the rows in table order and moves each unkept shot below the threshold. A failure
// throws out of the loop, which skips the final clearing: the rows stay in the table, moved ones
// marked, and the next filter carries on past them.
void ImageProcessingGUI::move_images() {
    if (image_table->algorithm_mismatch()) {
        // A threshold for one metric says nothing about another metric's scores.
        log(QStringLiteral("Not filtering: the table holds %1 scores, but the algorithm is now %2. "
                           "Load the images again, or choose %1 again.\n")
                .arg(name_of(*image_table->scored_by()), name_of(selected_algorithm())));
        return;
    }
    // A new filter ends the chance to undo the last one.
    filter_journal.clear();
    cleared_by_filter_.clear();
    update_undo_button();

    int moved = 0;
    std::size_t kept = 0;
    // Read at the first row and then held for the whole pass, so every row is judged by one value.
    // With an empty table the field is never read, and an invalid threshold raises no error.
    std::optional<int> threshold;
    const fs::path output_directory = to_path(output_directory_field->var.get());
    for (std::size_t row = 0; row < image_table->images.size(); ++row) {
        const ImageRecord& record = image_table->images[row];
        if (!threshold) {
            try {
                threshold = threshold_field->var.get();  // fails here, before any move
            } catch (const std::invalid_argument& e) {
                throw ExplainedFailure(e.what(), "Filter stopped: the threshold \"" +
                                                     threshold_field->var.text().toStdString() +
                                                     "\" is not a whole number; nothing was moved");
            }
        }
        const RecordMarks& marks = image_table->marks(record);
        if (marks.moved()) continue;  // moved by a filter that stopped later
        // Strictly below: at a threshold of 600 a score of 599 moves and one of 600 stays. In this
        // negated form a score that is not a number would stay as well.
        if (!(record.blurriness < *threshold)) continue;
        // A keep mark wins over the score. Only shots that would otherwise have moved are counted,
        // which is what the closing log line reports.
        if (marks.keep) {
            ++kept;
            continue;
        }
        const ShotMove plan = plan_shot_move(record, output_directory);
        std::vector<FileMove> files;
        try {
            // The image and its companions, together or not at all; a clash stops the filter here.
            files = move_shot(plan);
        } catch (const fs::filesystem_error& e) {
            update_undo_button();  // what moved before it can be undone
            throw ExplainedFailure(e.what(), filter_stop_explanation(record, plan, e, moved));
        } catch (const std::exception& e) {
            // Failures other than file system errors carry no paths to explain, so their own
            // message is used. This handler must come second, as filesystem_error is itself a
            // std::exception.
            update_undo_button();
            throw ExplainedFailure(e.what(), "Filter stopped at " + record.image_name + ": " + e.what() + ". " +
                                                 moved_before_text(moved));
        }
        // Recorded right after the move and not at the end, so that a stop at a later shot still
        // leaves this one undoable.
        filter_journal.record({record, files});
        // The first entry is the image itself and the rest are its companions, which is why the
        // loop below starts at 1.
        image_table->mark_moved(row, files.front().target);
        log(QStringLiteral("Moved filtered image: %1 to %2\n")
                .arg(QString::fromStdString(record.image_name), to_qstring(files.front().target)));
        for (std::size_t i = 1; i < files.size(); ++i) {
            log(QStringLiteral("Moved companion file: %1 to %2\n")
                    .arg(QString::fromStdString(files[i].name), to_qstring(files[i].target)));
        }
        // Counts shots, not files: a JPEG that takes its RAW along adds one.
        ++moved;
    }
    log(QStringLiteral("Done! Filtered %1 images\n").arg(moved));
    if (kept > 0) log(QStringLiteral("Kept %1 below the threshold\n").arg(images_text(kept)));
    // Must come before clear_values, which empties the table. The copy keeps the marks, so undo
    // can bring back the rows as they were.
    if (!filter_journal.empty()) cleared_by_filter_ = image_table->marked_records();
    image_table->clear_values();
    update_undo_button();
}

// Takes back the journal's moves, logs one outcome per file, then rebuilds the table rows. A file
// that can't go back doesn't end the loop; the remaining steps are still reported.
void ImageProcessingGUI::undo_filter() {
    const UndoReport report = filter_journal.undo();
    std::size_t back = 0;
    for (const UndoStep& step : report.steps) {
        const QString name = QString::fromStdString(step.file.name);
        const QString source = to_qstring(step.file.source);
        const QString target = to_qstring(step.file.target);
        switch (step.outcome) {
            case UndoStep::Outcome::moved_back:
                log((step.is_image ? QStringLiteral("Moved back filtered image: %1 to %2\n")
                                   : QStringLiteral("Moved back companion file: %1 to %2\n"))
                        .arg(name, source));
                // Companions are logged but not counted, in line with the way the filter counts.
                if (step.is_image) ++back;
                break;
            case UndoStep::Outcome::taken:
                // The first text gives the bare paths, the second is the explanation in the
                // window's words; the other two failure cases follow the same pattern.
                report_failure("cannot move back " + step.file.target.string() + ": " + step.file.source.string() +
                                   " exists",
                               QStringLiteral("Undo left %1 in the filtered-images folder: %2 is taken by another "
                                              "file; nothing was replaced.")
                                   .arg(name, source)
                                   .toStdString());
                break;
            case UndoStep::Outcome::missing:
                report_failure("cannot move back " + step.file.target.string() + ": it no longer exists",
                               QStringLiteral("Undo could not move back %1: it is no longer at %2.")
                                   .arg(name, target)
                                   .toStdString());
                break;
            case UndoStep::Outcome::failed:
                report_failure("cannot move back " + step.file.target.string() + " to " +
                                   step.file.source.string() + ": " + step.reason,
                               QStringLiteral("Undo could not move back %1 to %2 (%3); it stays in the "
                                              "filtered-images folder.")
                                   .arg(name, source, QString::fromStdString(step.reason))
                                   .toStdString());
                break;
        }
    }

    // The records come back: those the filter cleared from the table with their marks, those
    // whose files are back without the "moved" mark.
    std::vector<MarkedRecord> records = std::move(cleared_by_filter_);
    // A moved-from vector is only guaranteed to be valid, not empty, so it is emptied explicitly.
    cleared_by_filter_.clear();
    // Paths of the images that are back. The next loop strikes out those it finds among the
    // cleared records, so what remains are images the filter had not cleared.
    std::set<fs::path> restored;
    for (const ImageRecord& record : report.restored) restored.insert(record.image_path);
    for (MarkedRecord& marked : records) {
        // erase returns 1 only for an image that is back, and only then is the mark dropped. With
        // a and b restored and a and c cleared, a loses its mark, c keeps its own, and b is left
        // for the loop below.
        if (restored.erase(marked.record.image_path)) marked.marks.moved_to.reset();
    }
    for (const ImageRecord& record : report.restored) {
        // This happens after a filter that stopped midway: it never filled the cleared list, so
        // each restored record is added here with empty marks.
        if (restored.count(record.image_path)) records.push_back({record, {}});  // not among the cleared ones
    }
    image_table->restore(records);
    log(QStringLiteral("Undo done! Moved back %1\n").arg(images_text(back)));
    // The button follows what the journal holds after the undo, not the mere fact that an undo
    // ran.
    update_undo_button();
}

Algorithm ImageProcessingGUI::selected_algorithm() const {
    return parse_algorithm(algorithm_field->var.get().toStdString());
}

// The button mirrors the journal, so this has to be called after every change to it, also on the
// paths that throw.
void ImageProcessingGUI::update_undo_button() { undo_button->setEnabled(!filter_journal.empty()); }

// Appends the text as given; the caller supplies the line break.
void ImageProcessingGUI::log(const QString& msg) {
    // A cursor of its own, so that appending doesn't move the user's cursor or selection in the
    // pane.
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(msg);
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

// One poll: shows the progress, then empties the processor's two queues into the log pane and the
// table.
void ImageProcessingGUI::update() {
    if (image_processor.is_done()) {
        // Set directly, so the division below is done only while a run is going on.
        progress_var = 100.0;
    } else {
        // The cast comes first to avoid integer division: 30 of 40 gives 75.0, where whole numbers
        // would give 0.
        progress_var = static_cast<double>(image_processor.get_progress()) / image_processor.max_progress() * 100.0;
    }
    // Rounded down, so 99.9 shows as 99 and the bar doesn't look full too early.
    progress_bar->setValue(static_cast<int>(std::floor(progress_var)));

    QString lines;
    // Joined into one string, so that a burst of lines costs one insertion and one scroll.
    for (const auto& line : image_processor.logs.take_all()) lines += QString::fromStdString(line);
    if (!lines.isEmpty()) log(lines);

    auto arrived = image_processor.images.take_all();
    if (!arrived.empty()) {
        // The records are moved out of the drained batch, which isn't used again, and reach the
        // table in a single call.
        image_table->add_values(std::vector<ImageRecord>(std::make_move_iterator(arrived.begin()),
                                                         std::make_move_iterator(arrived.end())));
    }
}

// Blocks in Qt's event loop and returns its exit code. The QApplication must exist before this
// object is constructed, since the constructor already creates widgets.
int ImageProcessingGUI::run_gui() {
    root->show();
    input_directory_field->entry->setFocus();
    return QApplication::exec();
}

}  // namespace sharpsift::gui
