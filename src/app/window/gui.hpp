// The main window: the form, the buttons, the results table with its preview, the log pane and
// the progress bar. Owns the ImageProcessor, starts runs, polls it every 100 ms and stops them
// ("Stop", Escape, "Clear Images"). "Filter Images" and "Undo Filter" (Ctrl+Z) ask the table's
// FilterSession, which decides what moves and remembers what the last filter moved (in a journal
// on disk) until the next filter that moves anything, across Loads, Clear and a restart; the
// window logs its report. The form, the window's geometry and its splitters are remembered
// between launches (QSettings in an INI file).
//
// Threads: everything here runs on the user-interface thread; the processor's workers reach the
// window only through its two queues, which the poll drains.
#pragma once

#include "app/results/image_table.hpp"
#include "app/window/run_monitor.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/image_processor.hpp"

#include <QString>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSplitter;
class QTimer;
class QWidget;

namespace sharpsift::gui {

class DirectoryField;
class IntField;
class OptionField;

inline constexpr int DEFAULT_THRESHOLD = get_default_threshold(DEFAULT_ALGORITHM);
inline constexpr int POLL_INTERVAL_MS = 100;
inline const QString WINDOW_TITLE = QStringLiteral("Sharpsift");

// Where the window keeps what outlasts it.
struct WindowStorage {
    std::filesystem::path journal_file;  // the last filter's FilterJournal; empty: in memory only
    QString settings_file;               // the remembered form and layout; empty: nothing remembered
    // journal_file() and sharpsift/sharpsift.conf in the user's configuration folder.
    static WindowStorage user_default();
};

class ImageProcessingGUI {
public:
    // `echo` receives a copy of the processor's log lines (standard output by default), and the
    // lines of a long filter or undo report that the log pane leaves out.
    explicit ImageProcessingGUI(std::ostream* echo = ImageProcessor::default_echo_stream(),
                                const WindowStorage& storage = WindowStorage::user_default());
    // Cancels a run in progress and waits only for the images being scored at that moment.
    ~ImageProcessingGUI();
    ImageProcessingGUI(const ImageProcessingGUI&) = delete;
    ImageProcessingGUI& operator=(const ImageProcessingGUI&) = delete;

    void create_widgets();
    // A folder or an image given to the program (a file manager's "Open with"): the folder, or
    // the image's folder, becomes the input folder.
    void open_path(const std::filesystem::path& path);
    void process_images_gui();
    // The table's filter session moves what it would move (at the threshold, into the filtered-
    // images folder), in display order; its report goes to the log pane.
    void move_images();
    // The threshold a filter or a mark uses; nothing, with a line in the log, when the table's scores
    // are another metric's; 0 without parsing when the table is empty; ExplainedFailure when the
    // field holds no whole number.
    std::optional<int> threshold_for(const char* not_doing, const char* stopped, const char* nothing_done,
                                     bool table_empty);
    // Moves back what the last filter moved (FilterSession::undo) and puts its records back.
    void undo_filter();
    // Stops the run in progress, keeping what was scored, and logs how far it got.
    void stop_run();
    // "Clear Images": stops the run and empties the table.
    void clear_images();
    // Writes the form, the geometry and the splitters to the settings file.
    void save_settings();
    // Writes the decisions into the XMP sidecars instead of moving files (FilterSession::mark):
    // a reject for each image below the threshold, a keep for each kept one.
    void mark_images();
    // Puts back the sidecars the last mark wrote.
    void undo_mark();
    // The Undo button and Ctrl+Z: undoes the last action, a filter or a mark.
    void undo_last();
    void log(const QString& msg);
    void update();
    int run_gui();
    // The top-level window (the program shows it; a test shows it, closes it, drops onto it and
    // finds its controls in it by their accessible names).
    QWidget* window() const { return root.get(); }

    // Not widgets, so public: the tests watch a run through the processor (is it done, how far
    // it got) and the progress as the poll last read it (100: idle). The controls are private:
    // tests find them as assistive technology does, by their accessible names.
    ImageProcessor image_processor;
    double progress_var = 0.0;

private:
    std::ostream* echo_ = nullptr;
    // The window and its controls; each control has an accessible name (a field's input: its label).
    std::unique_ptr<QWidget> root;
    QWidget* container = nullptr;
    DirectoryField* input_directory_field = nullptr;
    DirectoryField* output_directory_field = nullptr;
    IntField* threshold_field = nullptr;
    OptionField* algorithm_field = nullptr;
    ImageTable* image_table = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QLabel* threshold_disclaimer = nullptr;
    QCheckBox* all_formats_check = nullptr;  // "Include RAW, HEIC, TIFF and WebP files"
    QCheckBox* subfolders_check = nullptr;   // "Include subfolders"
    QCheckBox* score_cache_check = nullptr;  // "Use the score cache"
    QSpinBox* burst_percent_spin = nullptr;  // "In a burst, also move frames under N % of its sharpest"
    QProgressBar* progress_bar = nullptr;
    QPushButton* load_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* filter_button = nullptr;
    QPushButton* mark_button = nullptr;    // "Mark Images"
    QComboBox* sidecar_names_box = nullptr;  // "Sidecar names": NAME.EXT.xmp or NAME.xmp
    QPushButton* undo_button = nullptr;
    QPushButton* stop_button = nullptr;
    QSplitter* log_splitter = nullptr;  // the table's area / the log pane
    QTimer* poll_timer = nullptr;

    // Writes the threshold hint for the algorithm the field names, and says so when the table's
    // scores come from another one.
    void update_hint();
    void update_undo_button();
    // The metric the menu names, parsed from its entry (the menu offers only the engine's names).
    Algorithm selected_algorithm() const;

    // The report's lines in the log pane; a failure's also on standard error.
    void log_report(const SessionReport& report);

    void restore_settings();
    // Called when the form's algorithm changes: the threshold shown is remembered for the metric
    // it was set for, and the chosen metric's own threshold (remembered, or its recommended value)
    // takes its place.
    void on_algorithm_chosen();

    bool hint_names_mismatch_ = false;
    std::filesystem::path journal_file_;
    std::unique_ptr<QSettings> settings_;
    // The algorithm the threshold was set for (typed, dragged or filled in), and the one chosen.
    QString threshold_algorithm_;
    QString chosen_algorithm_;
    bool following_algorithm_ = false;  // the threshold is being set for a newly chosen algorithm
    // Each metric's own threshold as last set for it (whole numbers only), by the metric's name;
    // remembered in the settings too.
    std::map<QString, QString> thresholds_;
    // After Stop, until the next Load: the share of the listed images the run got through (its
    // records and failures), which the progress bar shows instead of the cancelled run's 100 %.
    std::optional<double> stopped_share_;
    // The run in progress: its records, failures and end as the processor reports them.
    RunMonitor run_monitor_;
};

}  // namespace sharpsift::gui
