// The main window's shared test fixture: a window with settings and a filter journal of its own,
// and its controls found as assistive technology finds them, by their accessible names.
//
// WindowControls searches one window's widget tree: each control is the one widget of its type
// under the window with that accessible name (a field is the field around its named input, the
// results pane the one around the "Results table"). A control that is missing, or named twice,
// throws, which fails the test that asked for it. WindowTest builds a window over a throw-away
// folder and adds the steps the window's tests repeat: type into a field, choose a metric, wait
// for a run to end, read the log and the table's rows.
//
// Threads: the user-interface thread only, like the window.
#pragma once

#include "app/window/gui.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTableView;

namespace sharpsift::gui {

class DirectoryField;
class HistogramStrip;
class IntField;
class OptionField;
class PathField;

// The line the log pane shows at the end of every run that was not stopped.
inline const QString DONE_LINE = QStringLiteral("Image processing done!\n");

class WindowControls {
public:
    explicit WindowControls(ImageProcessingGUI& gui) : gui_(&gui) {}

    // The top-level window the controls are searched in.
    QWidget* window() const { return gui_->window(); }

    // The one widget of type W in the window named `name` for assistive technology.
    template <class W>
    W* find(const QString& name) const {
        W* found = nullptr;
        for (QWidget* widget : named(name)) {
            if (auto* typed = dynamic_cast<W*>(widget)) {
                if (found) throw std::runtime_error("two controls named \"" + name.toStdString() + "\"");
                found = typed;
            }
        }
        if (!found) throw std::runtime_error("no control named \"" + name.toStdString() + "\" of the type asked for");
        return found;
    }

    // The form.
    DirectoryField* input_field() const;   // "Input Directory:"
    DirectoryField* output_field() const;  // "Filtered Images Directory:"
    IntField* threshold_field() const;     // "Threshold:"
    OptionField* algorithm_field() const;  // "Algorithm:"
    QLabel* threshold_hint() const;        // the recommended value, beside the algorithm
    QCheckBox* all_formats_check() const;  // "Include RAW, HEIC, TIFF and WebP files"
    QCheckBox* subfolders_check() const;   // "Include subfolders"
    QCheckBox* score_cache_check() const;  // "Use the score cache"
    QSpinBox* burst_percent_spin() const;  // "In a burst, also move frames under N % of its sharpest"
    QComboBox* sidecar_names_box() const;  // "Sidecar names"

    // The buttons' row, each named as it reads: the undo button "Undo Filter" or "Undo Mark".
    QPushButton* button(const QString& name) const;
    QPushButton* load_button() const { return button(QStringLiteral("Load Images")); }
    QPushButton* stop_button() const { return button(QStringLiteral("Stop")); }
    QPushButton* clear_button() const { return button(QStringLiteral("Clear Images")); }
    QPushButton* filter_button() const { return button(QStringLiteral("Filter Images")); }
    QPushButton* mark_button() const { return button(QStringLiteral("Mark Images")); }
    QPushButton* undo_button() const;
    QProgressBar* progress_bar() const;  // "Progress"

    // The results pane (the table, its preview and histogram) around the "Results table".
    ImageTable* results() const;
    QTableView* results_table() const;        // "Results table"
    HistogramStrip* histogram_strip() const;  // "Score histogram"
    QLabel* count_line() const;               // described as "What a filter would move"; read as its text

    QSplitter* log_splitter() const;  // "Divider above the log"
    QPlainTextEdit* log_pane() const;  // "Log"
    QString log() const;               // the log pane's text

private:
    // The widgets assistive technology reads as `name`.
    std::vector<QWidget*> named(const QString& name) const;
    // The one widget whose accessible description is `description`.
    QWidget* described(const QString& description) const;

    ImageProcessingGUI* gui_;
};

// A window over the test's own storage, input and output folders, with the failure stream
// (the action guard's report of an exception) caught in `failures`.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Each test's own settings and journal, as a fresh installation has them.
    WindowStorage storage() const;

    QString log() const { return ui.log(); }
    // The log without the run's closing tally ("Scored 5 images in 0.1 s; 1 failed."), whose
    // time varies; `tally` receives it with the time taken out.
    QString log_without_tally(QString* tally = nullptr) const;
    // The table's file names in display order.
    std::vector<std::string> table_names() const;
    // Replaces the entry's text by typing, a key at a time, as a person does.
    static void type(QLineEdit* entry, const QString& text);
    static void type_path(PathField* field, const std::filesystem::path& path);
    // Chooses the algorithm menu's entry `index` as a person does.
    void choose_algorithm(int index);
    // Waits for the poll to show the done line `count` times in the log pane.
    bool wait_for_done(int count = 1);
    // Shows the window at `size` and waits until it is on screen and laid out.
    void show_at(QSize size);

    test::TempDir stored{"gui-storage"};
    std::ostringstream echo;
    std::ostringstream failures;
    ImageProcessingGUI gui{&echo, storage()};
    WindowControls ui{gui};
    test::TempDir input{"gui-in"};
    test::TempDir output{"gui-out"};
};

// Records placed straight into the table, their files in the input folder, and the filtered-images
// folder typed in: a filter (or a mark) acts on what the table holds.
class WindowWithRecords : public WindowTest {
protected:
    void SetUp() override;
    // Each file holds its own name, so its size is the name's length; so do the companions.
    void add(const std::string& name, double score, const std::vector<std::string>& companions = {});
};

}  // namespace sharpsift::gui
