// The main window: the form, the buttons, the results table with its preview, the log pane and
// the progress bar. Owns the ImageProcessor, starts runs and polls it every 100 ms. "Filter
// Images" and "Undo Filter" (Ctrl+Z) ask the table's FilterSession, which decides what moves and
// remembers what the last filter moved until the next Load or Filter; the window logs its report.
//
// Threads: everything here runs on the user-interface thread; the processor's workers reach the
// window only through its two queues, which the poll drains.
#pragma once

#include "app/image_table.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/image_processor.hpp"

#include <QString>

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace sharpsift::gui {

class DirectoryField;
class IntField;
class OptionField;

inline constexpr int DEFAULT_THRESHOLD = get_default_threshold(DEFAULT_ALGORITHM);
inline constexpr int POLL_INTERVAL_MS = 100;
inline const QString WINDOW_TITLE = QStringLiteral("Sharpsift");

class ImageProcessingGUI {
public:
    // `echo` receives a copy of the processor's log lines (standard output by default).
    explicit ImageProcessingGUI(std::ostream* echo = ImageProcessor::default_echo_stream());
    // Cancels a run in progress and waits only for the images being scored at that moment.
    ~ImageProcessingGUI();
    ImageProcessingGUI(const ImageProcessingGUI&) = delete;
    ImageProcessingGUI& operator=(const ImageProcessingGUI&) = delete;

    void create_widgets();
    void process_images_gui();
    // The table's filter session moves what it would move (at the threshold, into the filtered-
    // images folder), in display order; its report goes to the log pane.
    void move_images();
    // Moves back what the last filter moved (FilterSession::undo) and puts its records back.
    void undo_filter();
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

    ImageProcessor image_processor;
    std::unique_ptr<QWidget> root;
    QWidget* container = nullptr;
    double progress_var = 0.0;
    DirectoryField* input_directory_field = nullptr;
    DirectoryField* output_directory_field = nullptr;
    IntField* threshold_field = nullptr;
    OptionField* algorithm_field = nullptr;
    ImageTable* image_table = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QLabel* threshold_disclaimer = nullptr;
    QCheckBox* all_formats_check = nullptr;  // "Include RAW, HEIC, TIFF and WebP files"
    QCheckBox* subfolders_check = nullptr;   // "Include subfolders"
    QProgressBar* progress_bar = nullptr;
    QPushButton* load_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* filter_button = nullptr;
    QPushButton* mark_button = nullptr;    // "Mark Images"
    QComboBox* sidecar_names_box = nullptr;  // "Sidecar names": NAME.EXT.xmp or NAME.xmp
    QPushButton* undo_button = nullptr;
    QTimer* poll_timer = nullptr;

private:
    // Writes the threshold hint for the algorithm the field names, and says so when the table's
    // scores come from another one.
    void update_hint();
    void update_undo_button();
    // The metric the menu names, parsed from its entry (the menu offers only the engine's names).
    Algorithm selected_algorithm() const;

    // The report's lines in the log pane; a failure's also on standard error.
    void log_report(const SessionReport& report);

    bool hint_names_mismatch_ = false;
};

}  // namespace sharpsift::gui
