// ImageProcessingGUI: the main window, its form and buttons, the poll, the filter and its undo.
#include "app/window/gui.hpp"

#include "app/common/action_guard.hpp"
#include "app/common/divider.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "engine/metrics/lib.hpp"
#include "app/common/qt_paths.hpp"
#include "app/window/widgets.hpp"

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
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QKeyEvent>
#include <QKeySequence>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStandardPaths>
#include <QSpinBox>
#include <QStyle>
#include <QTableView>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <stdexcept>
#include <system_error>

namespace sharpsift::gui {

namespace fs = std::filesystem;

namespace {

constexpr int PADDING = 5;
constexpr int LOG_LINES = 4;  // the log pane's height at first; its divider gives it more
constexpr int LOG_COLUMNS = 100;
// A filter's or an undo's report longer than this many lines is shortened in the log pane to its
// first and last lines (log_report).
constexpr std::size_t REPORT_LINES_SHOWN = 1000;
constexpr std::size_t REPORT_HEAD_LINES = 500;
constexpr std::size_t REPORT_TAIL_LINES = 10;
constexpr int TABLE_ROW = 4;
// The narrowest the form's inputs get, in average characters.
constexpr int FOLDER_CHARS = 16;
constexpr int THRESHOLD_CHARS = 8;
constexpr int ALGORITHM_CHARS = 12;

// The top-level window; tells its owner when the user closes it, and hands a folder dropped
// anywhere outside the two folder fields to `take_drop` (the input folder field).
class RootWindow : public QWidget {
public:
    std::function<void()> on_close;
    std::function<void()> on_escape;  // Escape that no control took for itself
    DirectoryField* drop_target = nullptr;

    RootWindow() { setAcceptDrops(true); }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (on_close) guarded(on_close)();
        QWidget::closeEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && !(event->modifiers() & ~Qt::KeypadModifier) && on_escape) {
            guarded(on_escape)();
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (drop_target && drop_target->dropped_path(event->mimeData())) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (drop_target && drop_target->dropped_path(event->mimeData())) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        if (drop_target && drop_target->take_drop(event->mimeData())) event->acceptProposedAction();
    }
};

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
    QStringList names;
    for (const Metric& entry : METRICS) names << QString::fromUtf8(entry.name);
    return names;
}

constexpr int DEFAULT_WIDTH = 1200;
constexpr int DEFAULT_HEIGHT = 850;

// The keys of the settings file.
namespace key {
const QString INPUT = QStringLiteral("form/input_folder");
const QString OUTPUT = QStringLiteral("form/filtered_images_folder");
const QString ALGORITHM = QStringLiteral("form/algorithm");
const QString THRESHOLD = QStringLiteral("form/threshold");
const QString THRESHOLD_ALGORITHM = QStringLiteral("form/threshold_algorithm");
const QString THRESHOLD_ENGINE = QStringLiteral("form/threshold_engine_version");
// Each metric's own threshold: form/thresholds/laplacian, ... (under THRESHOLD_ENGINE's version).
const QString THRESHOLDS = QStringLiteral("form/thresholds/");
const QString ALL_FORMATS = QStringLiteral("form/all_formats");
const QString SUBFOLDERS = QStringLiteral("form/subfolders");
const QString SCORE_CACHE = QStringLiteral("form/score_cache");
const QString BURST_PERCENT = QStringLiteral("form/burst_percent");
const QString SIDECAR_NAMES = QStringLiteral("form/sidecar_names");
const QString GEOMETRY = QStringLiteral("window/geometry");
const QString PICTURE_SPLITTER = QStringLiteral("window/picture_splitter");
const QString HISTOGRAM_SPLITTER = QStringLiteral("window/histogram_splitter");
const QString LOG_SPLITTER = QStringLiteral("window/log_splitter");
}  // namespace key

// "Not listed: 2 RAW, HEIC, TIFF or WebP files (Include RAW, HEIC, TIFF and WebP files) and 24
// images in subfolders (Include subfolders)": what a Load left out, and the option that lists it.
QString left_out_line(const ListingOmissions& left_out) {
    QStringList parts;
    if (left_out.other_formats > 0) {
        parts << QStringLiteral("%1 RAW, HEIC, TIFF or WebP %2 (Include RAW, HEIC, TIFF and WebP files)")
                     .arg(left_out.other_formats)
                     .arg(left_out.other_formats == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    }
    if (left_out.in_subfolders > 0) {
        parts << QStringLiteral("%1%2 %3 in subfolders (Include subfolders)")
                     .arg(left_out.in_subfolders)
                     .arg(left_out.subfolders_counted_whole ? QString() : QStringLiteral(" or more"),
                          left_out.in_subfolders == 1 && left_out.subfolders_counted_whole ? QStringLiteral("image")
                                                                                           : QStringLiteral("images"));
    }
    return QStringLiteral("Not listed: %1\n").arg(parts.join(QStringLiteral(" and ")));
}

// The first hint names the default metric with a capital letter.
QString first_hint_text() {
    QString name = name_of(DEFAULT_ALGORITHM);
    name[0] = name[0].toUpper();
    return hint_text(name, get_default_threshold(DEFAULT_ALGORITHM));
}

}  // namespace

WindowStorage WindowStorage::user_default() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return {sharpsift::DecisionHistory::default_file(), config.isEmpty() ? QString() : config + QStringLiteral("/sharpsift/sharpsift.conf")};
}

ImageProcessingGUI::ImageProcessingGUI(std::ostream* echo, const WindowStorage& storage)
    : image_processor(echo), echo_(echo), journal_file_(storage.journal_file) {
    image_processor.count_left_out(true);  // a Load says what its options left out
    if (!storage.settings_file.isEmpty()) {
        settings_ = std::make_unique<QSettings>(storage.settings_file, QSettings::IniFormat);
    }
    auto* window = new RootWindow;
    window->on_close = [this] {
        save_settings();
        image_processor.cancel();
    };
    window->on_escape = [this] {
        if (run_monitor_.active()) stop_run();
    };
    root.reset(window);
    root->setWindowTitle(WINDOW_TITLE);
    auto* root_layout = new QVBoxLayout(root.get());
    root_layout->setContentsMargins(0, 0, 0, 0);
    container = new QWidget(root.get());
    root_layout->addWidget(container);
    create_widgets();
    window->drop_target = input_directory_field;
    // The first size: four fifths of the screen's free area (no less than the window needs, no
    // more than the area), in its middle; the remembered geometry replaces it.
    if (const QScreen* screen = root->screen()) {
        const QRect free = screen->availableGeometry();
        const QSize size = QSize(free.width() * 4 / 5, free.height() * 4 / 5)
                               .expandedTo(root->minimumSizeHint())
                               .boundedTo(free.size());
        root->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, free));
    } else {
        root->resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
    }
    restore_settings();
    // Failing actions report on standard error; the person at the window reads the log pane.
    set_failure_listener([this](const std::string& line) { log(QString::fromStdString(line) + QLatin1Char('\n')); });
    // Undo undoes the steps of the input folder, even before a Load.
    image_table->set_folder(to_path(input_directory_field->var.get()));
    if (const auto& error = image_table->session().history_error()) {
        log(QStringLiteral("The history of filters and marks could not be opened (%1): Undo works until the program closes.\n")
                .arg(QString::fromStdString(*error)));
    } else if (const auto step = image_table->session().newest_step(); step && step->kind == StepKind::filter) {
        std::size_t images = 0;
        for (const HistoryEntry& entry : step->entries) images += entry.role == HistoryEntry::Role::image ? 1 : 0;
        log(QStringLiteral("Undo Filter can move back what the last filter moved (%1).\n").arg(images_text(images)));
    }
    update_undo_button();
}

ImageProcessingGUI::~ImageProcessingGUI() {
    set_failure_listener(nullptr);
    // Closing the window ends the run: nothing new starts, and the process only waits for the
    // images being scored right now.
    image_processor.cancel();
    if (poll_timer) poll_timer->stop();
}

void ImageProcessingGUI::create_widgets() {
    // A compact form of four rows (folders; threshold and metric; options; buttons), so the table
    // and the picture get most of the height even on a 1024 x 700 screen.
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
    grid->setVerticalSpacing(PADDING);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(TABLE_ROW, 1);

    auto* folders_row = new QWidget(container);
    auto* folders = new QHBoxLayout(folders_row);
    folders->setContentsMargins(0, 0, 0, 0);
    folders->setSpacing(3 * PADDING);
    input_directory_field = new DirectoryField(folders_row, QStringLiteral("Input Directory:"));
    output_directory_field = new DirectoryField(folders_row, QStringLiteral("Filtered Images Directory:"));
    folders->addWidget(input_directory_field, 1);
    folders->addWidget(output_directory_field, 1);

    auto* metric_row = new QWidget(container);
    auto* metric = new QHBoxLayout(metric_row);
    metric->setContentsMargins(0, 0, 0, 0);
    metric->setSpacing(3 * PADDING);
    threshold_field = new IntField(metric_row, QStringLiteral("Threshold:"), DEFAULT_THRESHOLD);
    algorithm_field = new OptionField(metric_row, QStringLiteral("Algorithm:"), metric_names());
    threshold_disclaimer = new QLabel(first_hint_text(), metric_row);
    // A long hint (a threshold set for another metric) wraps rather than widening the window.
    threshold_disclaimer->setWordWrap(true);
    // Named for what it is; a screen reader reads the hint itself as the description.
    threshold_disclaimer->setAccessibleName(QStringLiteral("Threshold hint"));
    threshold_disclaimer->setAccessibleDescription(threshold_disclaimer->text());
    threshold_disclaimer->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    metric->addWidget(threshold_field);
    metric->addWidget(algorithm_field);
    metric->addWidget(threshold_disclaimer, 1);

    for (FieldBase* field : std::initializer_list<FieldBase*>{input_directory_field, output_directory_field}) {
        field->set_compact(FOLDER_CHARS);
    }
    threshold_field->set_compact(THRESHOLD_CHARS);
    algorithm_field->set_compact(ALGORITHM_CHARS);

    // What a Load lists besides the four classic formats of one folder; both off by default.
    auto* listing_row = new QWidget(container);
    auto* listing = new QHBoxLayout(listing_row);
    listing->setContentsMargins(0, 0, 0, 0);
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
    // The burst rule: "In a burst, also move frames under N % of its sharpest" (0: off).
    auto* burst_label = new QLabel(QStringLiteral("In a burst, also move frames under"), listing_row);
    burst_percent_spin = new QSpinBox(listing_row);
    burst_percent_spin->setRange(0, 100);
    burst_percent_spin->setSuffix(QStringLiteral(" %"));
    burst_percent_spin->setSpecialValueText(QStringLiteral("off"));
    burst_percent_spin->setAccessibleName(QStringLiteral("In a burst, also move frames under N % of its sharpest"));
    burst_percent_spin->setToolTip(QStringLiteral(
        "With N above 0, Filter also moves the frames of a burst that score under N % of the burst's sharpest "
        "frame, whatever the threshold; the sharpest frame is never moved by this rule. 0 turns it off."));
    if (auto* edit = burst_percent_spin->findChild<QLineEdit*>()) edit->setAccessibleName(QStringLiteral("Burst rule percent"));
    burst_label->setBuddy(burst_percent_spin);
    auto* burst_tail = new QLabel(QStringLiteral("of its sharpest"), listing_row);
    listing->addWidget(all_formats_check);
    listing->addWidget(subfolders_check);
    score_cache_check = new QCheckBox(QStringLiteral("Use the score cache"), listing_row);
    score_cache_check->setAccessibleName(score_cache_check->text());
    score_cache_check->setToolTip(QStringLiteral(
        "Show the scores of files already scored with this metric at once, and keep new scores for next time. "
        "A file whose size or time changed is scored again."));
    score_cache_check->setChecked(true);
    listing->addWidget(score_cache_check);
    listing->addSpacing(2 * PADDING);
    listing->addWidget(burst_label);
    listing->addWidget(burst_percent_spin);
    listing->addWidget(burst_tail);
    listing->addStretch(1);

    auto* button_row = new QWidget(container);
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2 * PADDING);
    load_button = new QPushButton(QStringLiteral("Load Images"), button_row);
    stop_button = new QPushButton(QStringLiteral("Stop"), button_row);
    stop_button->setToolTip(QStringLiteral("Stop scoring; the images scored so far stay in the table (Escape)"));
    stop_button->setEnabled(false);
    clear_button = new QPushButton(QStringLiteral("Clear Images"), button_row);
    filter_button = new QPushButton(QStringLiteral("Filter Images"), button_row);
    mark_button = new QPushButton(QStringLiteral("Mark Images"), button_row);
    mark_button->setToolTip(QStringLiteral(
        "Leave the files where they are and mark the decisions in their XMP sidecars, for darktable, digiKam and "
        "Lightroom: rejected below the threshold (xmp:Rating -1, digiKam:PickLabel 1), accepted when kept"));
    undo_button = new QPushButton(QStringLiteral("Undo Filter"), button_row);
    undo_button->setToolTip(QStringLiteral("Move back every file the last filter moved (Ctrl+Z)"));
    undo_button->setEnabled(false);
    // No button gets a fixed accessible name: a screen reader reads what the button shows, also
    // after its text changes ("Undo Filter", "Undo Mark").
    for (auto* button : {load_button, stop_button, clear_button, filter_button, mark_button, undo_button}) {
        buttons->addWidget(button);
    }
    // How the marks name a sidecar they create.
    auto* sidecar_names_label = new QLabel(QStringLiteral("Sidecar names:"), button_row);
    sidecar_names_box = new QComboBox(button_row);
    sidecar_names_box->addItem(QStringLiteral("NAME.EXT.xmp"));
    sidecar_names_box->addItem(QStringLiteral("NAME.xmp"));
    sidecar_names_box->setAccessibleName(QStringLiteral("Sidecar names"));
    sidecar_names_box->setToolTip(QStringLiteral(
        "How Mark names a sidecar it creates: NAME.EXT.xmp (darktable, digiKam) or NAME.xmp (Lightroom, Capture "
        "One). Existing sidecars are used under their own names."));
    sidecar_names_label->setBuddy(sidecar_names_box);

    buttons->addSpacing(3 * PADDING);
    buttons->addWidget(sidecar_names_label);
    buttons->addWidget(sidecar_names_box);
    buttons->addSpacing(3 * PADDING);

    // The table's area and the log pane share the height; a divider moves between them.
    log_splitter = new Divider(Qt::Vertical, QStringLiteral("Divider above the log"), container);
    image_table = new ImageTable(log_splitter, threshold_field->var, journal_file_);

    log_text = new QPlainTextEdit(log_splitter);
    log_text->setAccessibleName(QStringLiteral("Log"));
    log_text->setReadOnly(true);
    log_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(log_text->font());
    const int frame = 2 * (log_text->frameWidth() + static_cast<int>(log_text->document()->documentMargin()));
    log_text->setMinimumHeight(metrics.lineSpacing() * 2 + frame);
    log_text->setMinimumWidth(std::min(metrics.averageCharWidth() * LOG_COLUMNS + frame, 500));
    log_splitter->setStretchFactor(0, 1);
    log_splitter->setStretchFactor(1, 0);
    log_splitter->setSizes({DEFAULT_HEIGHT, metrics.lineSpacing() * LOG_LINES + frame});
    image_table->histogram_splitter->setSizes({DEFAULT_HEIGHT, 0});  // the histogram at its smallest

    progress_bar = new QProgressBar(button_row);
    progress_bar->setAccessibleName(QStringLiteral("Progress"));
    progress_bar->setRange(0, 100);
    progress_bar->setTextVisible(false);  // no percentage before the first Load
    buttons->addWidget(progress_bar, 1);  // the rest of the buttons' row

    grid->addWidget(folders_row, 0, 0);
    grid->addWidget(metric_row, 1, 0);
    grid->addWidget(listing_row, 2, 0);
    grid->addWidget(button_row, 3, 0);
    grid->addWidget(log_splitter, TABLE_ROW, 0);

    chosen_algorithm_ = threshold_algorithm_ = algorithm_field->var.get();
    image_table->set_selected_algorithm(selected_algorithm());
    QObject::connect(burst_percent_spin, &QSpinBox::valueChanged, burst_percent_spin,
                     guarded([this](int percent) { image_table->set_burst_percent(percent); }));
    algorithm_field->var.subscribe([this] { on_algorithm_chosen(); });
    // The count line's offer: the focus algorithm, with its own threshold, and the folder loaded
    // again with it (a Load as the button would start it; nothing is moved).
    image_table->on_offer_focus = [this] {
        algorithm_field->var.set(QString::fromUtf8(algorithm_name(Algorithm::focus)));
        process_images_gui();
    };
    threshold_field->var.subscribe([this] {
        // A threshold typed or dragged belongs to the algorithm chosen now.
        if (following_algorithm_ || threshold_algorithm_ == chosen_algorithm_) return;
        threshold_algorithm_ = chosen_algorithm_;
        update_hint();
    });
    QObject::connect(load_button, &QPushButton::clicked, load_button, guarded([this] { process_images_gui(); }));
    QObject::connect(stop_button, &QPushButton::clicked, stop_button, guarded([this] { stop_run(); }));
    QObject::connect(clear_button, &QPushButton::clicked, clear_button, guarded([this] { clear_images(); }));
    QObject::connect(filter_button, &QPushButton::clicked, filter_button, guarded([this] { move_images(); }));
    QObject::connect(mark_button, &QPushButton::clicked, mark_button, guarded([this] { mark_images(); }));
    QObject::connect(undo_button, &QPushButton::clicked, undo_button, guarded([this] { undo_last(); }));
    // Ctrl+Z anywhere in the window; a text field that has the focus undoes its own typing first.
    auto* undo_key = new QShortcut(QKeySequence::Undo, root.get());
    QObject::connect(undo_key, &QShortcut::activated, undo_button, guarded([this] {
                         if (undo_button->isEnabled()) undo_last();
                     }));

    // Keyboard order follows the visual order.
    QWidget* chain[] = {input_directory_field->entry,  input_directory_field->button_browse,
                        output_directory_field->entry, output_directory_field->button_browse,
                        threshold_field->entry,        algorithm_field->option_menu,
                        all_formats_check,             subfolders_check,
                        score_cache_check,             burst_percent_spin,
                        load_button,                   stop_button,
                        clear_button,
                        filter_button,                 mark_button,
                        undo_button,                   sidecar_names_box,
                        image_table->table,            image_table->preview->focus_view,
                        image_table->preview->open_button, image_table->preview->zoom_button,
                        image_table->preview->map_button, image_table->histogram_strip,
                        image_table->focus_offer_button, log_text};
    for (std::size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    input_directory_field->entry->setFocus();

    poll_timer = new QTimer(root.get());
    poll_timer->setInterval(POLL_INTERVAL_MS);
    QObject::connect(poll_timer, &QTimer::timeout, root.get(), guarded([this] { update(); }));
    update();
    poll_timer->start();
}

void ImageProcessingGUI::open_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path& given = ec ? path : absolute;
    input_directory_field->var.set(to_qstring(fs::is_directory(given, ec) ? given : given.parent_path()));
}

void ImageProcessingGUI::on_algorithm_chosen() {
    const QString previous = chosen_algorithm_;
    chosen_algorithm_ = algorithm_field->var.get();
    image_table->set_selected_algorithm(selected_algorithm());
    if (previous != chosen_algorithm_) {
        // Each metric keeps its own threshold: a value on one metric's scale means nothing on
        // another's (5 is blurry for laplacian and sharp for focus). The value shown stays with the
        // metric it was set for, and the chosen one's own comes back, or its recommended value.
        if (threshold_field->var.try_get() && !threshold_algorithm_.isEmpty()) {
            thresholds_[threshold_algorithm_] = threshold_field->var.text().trimmed();
        }
        const auto own = thresholds_.find(chosen_algorithm_);
        following_algorithm_ = true;
        threshold_field->var.set_text(own != thresholds_.end() ? own->second
                                                               : QString::number(get_default_threshold(selected_algorithm())));
        following_algorithm_ = false;
        threshold_algorithm_ = chosen_algorithm_;
    }
    update_hint();
}

void ImageProcessingGUI::update_hint() {
    const Algorithm algorithm = selected_algorithm();
    QString text = hint_text(name_of(algorithm), get_default_threshold(algorithm));
    if (!threshold_algorithm_.isEmpty() && threshold_algorithm_ != algorithm_field->var.get()) {
        text += QStringLiteral(". The threshold %1 was set for the %2 algorithm")
                    .arg(threshold_field->var.text().trimmed(), threshold_algorithm_);
    }
    hint_names_mismatch_ = image_table->algorithm_mismatch();
    if (hint_names_mismatch_) text += QStringLiteral(". ") + mismatch_text(*image_table->scored_by(), algorithm);
    threshold_disclaimer->setText(text);
    threshold_disclaimer->setAccessibleDescription(text);
}

void ImageProcessingGUI::process_images_gui() {
    image_table->clear_values();
    image_processor.cancel();
    run_monitor_.stop();  // a run cancelled by a new Load gets no tally
    stopped_share_.reset();
    stop_button->setEnabled(false);
    image_table->set_scored_by(std::nullopt);  // until a run starts
    update_undo_button();
    const fs::path input_directory = to_path(input_directory_field->var.get());
    const Algorithm algorithm = selected_algorithm();
    int threshold = 0;
    try {
        threshold = threshold_field->var.get();
    } catch (const std::invalid_argument& e) {
        throw ExplainedFailure(e.what(), "Load stopped: the threshold \"" + threshold_field->var.text().toStdString() +
                                             "\" is not a whole number");
    }
    image_processor.use_score_cache(score_cache_check->isChecked());
    try {
        // The filtered-images folder is never listed, wherever it lies.
        image_processor.start(input_directory, algorithm, threshold,
                              ListingOptions{all_formats_check->isChecked(), subfolders_check->isChecked(),
                                             to_path(output_directory_field->var.get())});
    } catch (const fs::filesystem_error& e) {
        throw ExplainedFailure(e.what(), "Cannot load images: the input folder \"" +
                                             input_directory_field->var.get().toStdString() +
                                             "\" can't be listed (" + e.code().message() + ")");
    }
    if (image_processor.left_out().any()) log(left_out_line(image_processor.left_out()));
    // A new run: the last filter can still be undone, its records come back here only if they
    // belong to this run.
    image_table->new_run(algorithm, input_directory);
    // Until the run ends, a burst with an image still to come next to it is incomplete.
    std::vector<fs::path> listed;
    listed.reserve(image_processor.image_filenames().size());
    for (const fs::path& image : image_processor.image_filenames()) listed.push_back(input_directory / image);
    image_table->expect_files(std::move(listed));
    image_table->set_scored_by(algorithm);
    run_monitor_.begin(static_cast<std::size_t>(image_processor.max_progress()));
    stop_button->setEnabled(run_monitor_.active());
    progress_bar->setTextVisible(true);
    save_settings();
    if (hint_names_mismatch_) update_hint();  // otherwise the hint stands as the field last set it
}

void ImageProcessingGUI::stop_run() {
    if (!run_monitor_.active()) return;
    image_processor.cancel();
    // What was scored before the stop reaches the table and is counted in the summary, while the
    // run is still the one monitored (records taken after it ended would be shown but not counted).
    update();
    if (!run_monitor_.active()) return;  // it ended first, with its own summary
    stop_button->setEnabled(false);
    // A cancelled run counts as done, all of it: the bar shows how far it got instead.
    const std::size_t listed = run_monitor_.listed();
    stopped_share_ = listed == 0 ? 100.0
                                 : 100.0 * static_cast<double>(run_monitor_.scored() + run_monitor_.failed()) /
                                       static_cast<double>(listed);
    log(run_monitor_.stop());
    progress_var = std::min(*stopped_share_, 100.0);
    progress_bar->setValue(static_cast<int>(std::floor(progress_var)));
}

void ImageProcessingGUI::clear_images() {
    stop_run();
    image_table->clear_values();
}

std::optional<int> ImageProcessingGUI::threshold_for(const char* not_doing, const char* stopped,
                                                      const char* nothing_done, bool table_empty) {
    if (image_table->algorithm_mismatch()) {
        // A threshold for one metric says nothing about another metric's scores.
        log(QStringLiteral("%3: the table holds %1 scores, but the algorithm is now %2. "
                           "Load the images again, or choose %1 again.\n")
                .arg(name_of(*image_table->scored_by()), name_of(selected_algorithm()), QLatin1String(not_doing)));
        return std::nullopt;
    }
    if (table_empty) return 0;
    try {
        return threshold_field->var.get();  // fails here, before any file is touched
    } catch (const std::invalid_argument& e) {
        throw ExplainedFailure(e.what(), std::string(stopped) + ": the threshold \"" +
                                             threshold_field->var.text().toStdString() +
                                             "\" is not a whole number; " + nothing_done);
    }
}

void ImageProcessingGUI::move_images() {
    const auto threshold = threshold_for("Not filtering", "Filter stopped", "nothing was moved",
                                         image_table->session().empty());
    if (!threshold) return;
    const SessionReport report = image_table->filter(*threshold, to_path(output_directory_field->var.get()));
    update_undo_button();  // what moved, even before a stop, can be undone
    log_report(report);
}

void ImageProcessingGUI::mark_images() {
    const auto threshold = threshold_for("Not marking", "Mark stopped", "nothing was marked", false);
    if (!threshold) return;
    const SidecarNames names =
        sidecar_names_box->currentIndex() == 1 ? SidecarNames::name_only : SidecarNames::name_and_extension;
    const SessionReport report = image_table->mark(*threshold, names);
    update_undo_button();
    log_report(report);
}

void ImageProcessingGUI::undo_mark() {
    const SessionReport report = image_table->undo_mark();
    update_undo_button();
    log_report(report);
}

void ImageProcessingGUI::undo_last() {
    if (image_table->can_undo_mark()) {
        undo_mark();
    } else {
        undo_filter();
    }
}

void ImageProcessingGUI::undo_filter() {
    const bool was_empty = image_table->session().empty();
    const SessionReport report = image_table->undo_filter();
    update_undo_button();
    // Records that came back into an empty table (after a Clear or a restart) name their metric.
    if (was_empty && !image_table->session().empty()) {
        try {
            image_table->set_scored_by(parse_algorithm(image_table->session().algorithm()));
        } catch (const std::exception&) {
            image_table->set_scored_by(std::nullopt);
        }
        update_hint();
    }
    log_report(report);
}

void ImageProcessingGUI::log_report(const SessionReport& report) {
    // A filter of 100,000 images has as many lines: they go into the pane in one insertion (one
    // layout, one notice to assistive technology) rather than one each, and in their order, with
    // a failure's line where it happened. Past REPORT_LINES_SHOWN lines the pane shows the first
    // REPORT_HEAD_LINES and the last REPORT_TAIL_LINES (the summary) and one line saying how many
    // it left out; those go to the echo stream (standard output) only. Failure lines are always
    // shown.
    const std::size_t total = report.lines.size();
    const bool shortened = total > REPORT_LINES_SHOWN;
    const std::size_t head_end = shortened ? REPORT_HEAD_LINES : total;
    const std::size_t tail_begin = shortened ? total - REPORT_TAIL_LINES : total;
    QString lines;
    std::size_t left_out = 0;
    const auto say_left_out = [&] {
        if (left_out == 0) return;
        lines += QStringLiteral("... and %1 more lines like these\n").arg(QLocale(QLocale::English).toString(qulonglong{left_out}));
        left_out = 0;
    };
    const auto flush = [&] {
        say_left_out();
        if (!lines.isEmpty()) log(std::exchange(lines, {}));
    };
    for (std::size_t i = 0; i < total; ++i) {
        const SessionReport::Line& line = report.lines[i];
        if (line.is_failure()) {
            flush();
            report_failure(line.failure, line.text);  // standard error, and the line in the log pane
        } else if (i >= head_end && i < tail_begin) {
            ++left_out;
            if (echo_) *echo_ << line.text << '\n';
        } else {
            say_left_out();
            lines += QString::fromStdString(line.text);
            lines += QLatin1Char('\n');
        }
    }
    flush();
    if (echo_ && shortened) echo_->flush();
}

Algorithm ImageProcessingGUI::selected_algorithm() const {
    return parse_algorithm(algorithm_field->var.get().toStdString());
}

void ImageProcessingGUI::update_undo_button() {
    // One button undoes the last action: a mark and a filter end each other's undo.
    const bool mark = image_table->can_undo_mark();
    undo_button->setText(mark ? QStringLiteral("Undo Mark") : QStringLiteral("Undo Filter"));
    undo_button->setToolTip(mark ? QStringLiteral("Put back every sidecar the last mark wrote (Ctrl+Z)")
                                 : QStringLiteral("Move back every file the last filter moved (Ctrl+Z)"));
    undo_button->setEnabled(mark || image_table->can_undo());
}

void ImageProcessingGUI::log(const QString& msg) {
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(msg);
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void ImageProcessingGUI::update() {
    if (image_processor.is_done()) {
        progress_var = 100.0;
    } else {
        progress_var = static_cast<double>(image_processor.get_progress()) / image_processor.max_progress() * 100.0;
    }
    if (stopped_share_) progress_var = std::min(*stopped_share_, 100.0);
    progress_bar->setValue(progress_bar->isTextVisible() ? static_cast<int>(std::floor(progress_var)) : 0);

    RunMonitor::Poll poll = run_monitor_.poll(image_processor);
    if (poll.ended) stop_button->setEnabled(false);
    if (!poll.lines.isEmpty()) log(poll.lines);

    if (!poll.arrived.empty()) image_table->add_values(std::move(poll.arrived));
    // Every image that will come has come (one that failed never will): the bursts are whole. A
    // stopped run's stay open: they may miss frames that were never scored.
    if (poll.ended) image_table->listing_complete();
}

void ImageProcessingGUI::save_settings() {
    if (!settings_) return;
    QSettings& s = *settings_;
    s.setValue(key::INPUT, input_directory_field->var.get());
    s.setValue(key::OUTPUT, output_directory_field->var.get());
    s.setValue(key::ALGORITHM, algorithm_field->var.get());
    s.setValue(key::THRESHOLD, threshold_field->var.text());
    s.setValue(key::THRESHOLD_ALGORITHM, threshold_algorithm_);
    s.setValue(key::THRESHOLD_ENGINE, SCORE_ENGINE_VERSION);
    std::map<QString, QString> thresholds = thresholds_;
    if (threshold_field->var.try_get() && !threshold_algorithm_.isEmpty()) {
        thresholds[threshold_algorithm_] = threshold_field->var.text().trimmed();
    }
    for (const auto& [metric_name, value] : thresholds) s.setValue(key::THRESHOLDS + metric_name, value);
    s.setValue(key::ALL_FORMATS, all_formats_check->isChecked());
    s.setValue(key::SUBFOLDERS, subfolders_check->isChecked());
    s.setValue(key::SCORE_CACHE, score_cache_check->isChecked());
    s.setValue(key::BURST_PERCENT, burst_percent_spin->value());
    s.setValue(key::SIDECAR_NAMES, sidecar_names_box->currentText());
    s.setValue(key::GEOMETRY, root->saveGeometry());
    s.setValue(key::PICTURE_SPLITTER, image_table->picture_splitter->saveState());
    s.setValue(key::HISTOGRAM_SPLITTER, image_table->histogram_splitter->saveState());
    s.setValue(key::LOG_SPLITTER, log_splitter->saveState());
    s.sync();
}

void ImageProcessingGUI::restore_settings() {
    if (!settings_ || settings_->allKeys().isEmpty()) return;
    QSettings& s = *settings_;
    if (s.contains(key::INPUT)) input_directory_field->var.set(s.value(key::INPUT).toString());
    if (s.contains(key::OUTPUT)) output_directory_field->var.set(s.value(key::OUTPUT).toString());
    if (s.contains(key::ALGORITHM)) {
        const QString algorithm = s.value(key::ALGORITHM).toString();
        if (algorithm_field->option_menu->findText(algorithm) >= 0) algorithm_field->var.set(algorithm);
    }
    // Each metric's own threshold, unless its scale changed since it was remembered.
    bool thresholds_version_read = false;
    const int thresholds_version = s.value(key::THRESHOLD_ENGINE).toInt(&thresholds_version_read);
    for (const Metric& entry : METRICS) {
        const QString metric_name = QString::fromUtf8(entry.name);
        const QString value = s.value(key::THRESHOLDS + metric_name).toString().trimmed();
        if (value.isEmpty()) continue;
        bool number = false;
        value.toInt(&number);
        if (!number) continue;
        if (threshold_still_applies(entry.algorithm, thresholds_version_read ? thresholds_version : 1)) {
            thresholds_[metric_name] = value;
        } else {
            thresholds_.erase(metric_name);
        }
    }
    if (s.contains(key::THRESHOLD)) {
        following_algorithm_ = true;
        threshold_field->var.set_text(s.value(key::THRESHOLD).toString());
        following_algorithm_ = false;
        threshold_algorithm_ = s.value(key::THRESHOLD_ALGORITHM, algorithm_field->var.get()).toString();
        // A threshold remembered from a version in which its metric scored on another scale is
        // replaced by the metric's recommended value, with a line saying so (files written before
        // the version was remembered are version 1).
        bool version_read = false;
        const int version = s.value(key::THRESHOLD_ENGINE).toInt(&version_read);
        std::optional<Algorithm> algorithm;
        try {
            algorithm = parse_algorithm(threshold_algorithm_.toStdString());
        } catch (const InvalidAlgorithm&) {
        }
        if (algorithm && !threshold_still_applies(*algorithm, version_read ? version : 1)) {
            const QString recommended = QString::number(get_default_threshold(*algorithm));
            log(QStringLiteral("The remembered threshold %1 for %2 was replaced by its recommended value %3: "
                               "%2 scores changed in this version.\n")
                    .arg(threshold_field->var.text().trimmed(), threshold_algorithm_, recommended));
            following_algorithm_ = true;
            threshold_field->var.set_text(recommended);
            following_algorithm_ = false;
        }
    }
    all_formats_check->setChecked(s.value(key::ALL_FORMATS, false).toBool());
    subfolders_check->setChecked(s.value(key::SUBFOLDERS, false).toBool());
    score_cache_check->setChecked(s.value(key::SCORE_CACHE, score_cache_check->isChecked()).toBool());
    bool percent_read = false;
    const int percent = s.value(key::BURST_PERCENT).toInt(&percent_read);
    if (percent_read) burst_percent_spin->setValue(percent);  // held within 0..100 by the box
    // A name the box doesn't offer (a file written by hand) leaves the default.
    const int names = sidecar_names_box->findText(s.value(key::SIDECAR_NAMES).toString());
    if (names >= 0) sidecar_names_box->setCurrentIndex(names);
    if (s.contains(key::GEOMETRY)) root->restoreGeometry(s.value(key::GEOMETRY).toByteArray());
    image_table->picture_splitter->restoreState(s.value(key::PICTURE_SPLITTER).toByteArray());
    image_table->histogram_splitter->restoreState(s.value(key::HISTOGRAM_SPLITTER).toByteArray());
    log_splitter->restoreState(s.value(key::LOG_SPLITTER).toByteArray());
    update_hint();
}

int ImageProcessingGUI::run_gui() {
    root->show();
    input_directory_field->entry->setFocus();
    return QApplication::exec();
}

}  // namespace sharpsift::gui
