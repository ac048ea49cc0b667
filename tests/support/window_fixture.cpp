// The main window's shared test fixture: controls found by their accessible names, and the
// steps the window's tests repeat.
#include "support/window_fixture.hpp"

#include "app/common/action_guard.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QTest>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

// The nearest widget above `widget` of type W: a field around its input, the pane around its table.
template <class W>
W* enclosing(QWidget* widget) {
    // Starts at the parent, so the widget itself is never the answer; with nested matches the
    // innermost wins.
    for (QWidget* above = widget->parentWidget(); above; above = above->parentWidget()) {
        if (auto* found = dynamic_cast<W*>(above)) return found;
    }
    throw std::runtime_error("\"" + widget->accessibleName().toStdString() + "\" is in no widget of the type asked for");
}

}  // namespace

// Searches all depths below the window, hidden widgets included, but not the window itself. The
// result may be empty or hold widgets of several types, such as a label and an input of the same
// name; find then narrows it by type.
std::vector<QWidget*> WindowControls::named(const QString& name) const {
    // The name the control was given, else the one assistive technology reads from what it
    // shows (a button's or a label's text).
    std::vector<QWidget*> found;
    for (QWidget* widget : window()->findChildren<QWidget*>()) {
        QString read = widget->accessibleName();
        if (read.isEmpty()) {
            // The interface may be null, which leaves the name empty.
            if (const QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
                read = accessible->text(QAccessible::Name);
            }
        }
        if (read == name) found.push_back(widget);
    }
    return found;
}

// Unlike find, this takes no account of type: two widgets sharing the description throw even when
// they are of different classes.
QWidget* WindowControls::described(const QString& description) const {
    QWidget* found = nullptr;
    for (QWidget* widget : window()->findChildren<QWidget*>()) {
        if (widget->accessibleDescription() != description) continue;
        if (found) throw std::runtime_error("two controls described as \"" + description.toStdString() + "\"");
        found = widget;
    }
    if (!found) throw std::runtime_error("no control described as \"" + description.toStdString() + "\"");
    return found;
}

// The accessible name sits on the inner line edit, so the getter finds that first and then climbs
// to the field around it. The other field getters work the same way.
DirectoryField* WindowControls::input_field() const {
    return enclosing<DirectoryField>(find<QLineEdit>(QStringLiteral("Input Directory:")));
}
DirectoryField* WindowControls::output_field() const {
    return enclosing<DirectoryField>(find<QLineEdit>(QStringLiteral("Filtered Images Directory:")));
}
IntField* WindowControls::threshold_field() const {
    return enclosing<IntField>(find<QLineEdit>(QStringLiteral("Threshold:")));
}
OptionField* WindowControls::algorithm_field() const {
    return enclosing<OptionField>(find<QComboBox>(QStringLiteral("Algorithm:")));
}
QLabel* WindowControls::threshold_hint() const { return find<QLabel>(QStringLiteral("Threshold hint")); }
QCheckBox* WindowControls::all_formats_check() const {
    return find<QCheckBox>(QStringLiteral("Include RAW, HEIC, TIFF and WebP files"));
}
QCheckBox* WindowControls::subfolders_check() const { return find<QCheckBox>(QStringLiteral("Include subfolders")); }
QCheckBox* WindowControls::score_cache_check() const { return find<QCheckBox>(QStringLiteral("Use the score cache")); }
QSpinBox* WindowControls::burst_percent_spin() const {
    return find<QSpinBox>(QStringLiteral("In a burst, also move frames under N % of its sharpest"));
}
QComboBox* WindowControls::sidecar_names_box() const { return find<QComboBox>(QStringLiteral("Sidecar names")); }
QPushButton* WindowControls::button(const QString& name) const { return find<QPushButton>(name); }
QProgressBar* WindowControls::progress_bar() const { return find<QProgressBar>(QStringLiteral("Progress")); }

ImageTable* WindowControls::results() const { return enclosing<ImageTable>(results_table()); }
QTableView* WindowControls::results_table() const { return find<QTableView>(QStringLiteral("Results table")); }
HistogramStrip* WindowControls::histogram_strip() const { return find<HistogramStrip>(QStringLiteral("Score histogram")); }
QLabel* WindowControls::count_line() const {
    auto* label = dynamic_cast<QLabel*>(described(QStringLiteral("What a filter would move")));
    if (!label) throw std::runtime_error("the count line is no label");
    return label;
}
QPushButton* WindowControls::undo_button() const {
    // The button goes by one of two names. named returns an empty list where find would throw, so
    // it can test for the first; if neither is there, button throws for "Undo Mark".
    const std::vector<QWidget*> filter = named(QStringLiteral("Undo Filter"));
    return button(filter.empty() ? QStringLiteral("Undo Mark") : QStringLiteral("Undo Filter"));
}

QSplitter* WindowControls::log_splitter() const { return find<QSplitter>(QStringLiteral("Divider above the log")); }
QPlainTextEdit* WindowControls::log_pane() const { return find<QPlainTextEdit>(QStringLiteral("Log")); }
QString WindowControls::log() const { return log_pane()->toPlainText(); }

void WindowTest::SetUp() { set_failure_stream(&failures); }
// The stream is a member of the test, so the pointer to it has to be taken back before the fixture
// is destroyed.
void WindowTest::TearDown() { set_failure_stream(nullptr); }

// Called while the fixture is still being constructed, to initialise gui, and reads stored; stored
// must therefore stay declared above gui.
WindowStorage WindowTest::storage() const {
    return {stored / "filter-journal", QString::fromStdString((stored / "sharpsift.conf").string())};
}

// Removes the first tally together with its line break. "Scored 5 images in 0.1 s; 1 failed."
// reaches tally as "Scored 5 images in T; 1 failed." A second run's tally stays in the text, and
// without a match tally keeps its old value.
QString WindowTest::log_without_tally(QString* tally) const {
    static const QRegularExpression line(QStringLiteral("(?:Scored|Stopped: scored) [^\n]* in [0-9.]+ s; \\d+ failed\\.\n"));
    QString text = log();
    const auto match = line.match(text);
    if (match.hasMatch()) {
        if (tally) *tally = match.captured(0).replace(QRegularExpression(QStringLiteral(" in [0-9.]+ s;")), QStringLiteral(" in T;"));
        text.remove(match.capturedStart(0), match.capturedLength(0));
    }
    return text;
}

std::vector<std::string> WindowTest::table_names() const {
    std::vector<std::string> names;
    for (const auto& record : ui.results()->images()) names.push_back(record.image_name);
    return names;
}

// Key events pass through the entry's validator and emit textEdited, both of which setText would
// bypass. Backspace is a step of its own, so typing an empty text still clears the entry.
void WindowTest::type(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClicks(entry, text);
}

void WindowTest::type_path(PathField* field, const fs::path& path) { type(field->entry, QString::fromStdString(path.string())); }

void WindowTest::choose_algorithm(int index) {
    QComboBox* menu = ui.algorithm_field()->option_menu;
    menu->setCurrentIndex(index);
    // Setting the index from code doesn't emit activated, which Qt keeps for a person's choice, so
    // it is emitted by hand, once the new index is in place for handlers that read it.
    emit menu->activated(index);
}

// Runs the event loop while waiting, so the window goes on updating. The count covers the whole
// log text: for a second run in the same log, ask for 2. Returns false after 60 seconds without
// success.
bool WindowTest::wait_for_done(int count) {
    return QTest::qWaitFor([&] { return log().count(DONE_LINE.trimmed()) >= count; }, 60000);
}

void WindowTest::show_at(QSize size) {
    ui.window()->resize(size);
    ui.window()->show();
    // On failure ASSERT_TRUE leaves only this function; the calling test goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui.window()));
    QTest::qWait(50);  // the layout settles
}

void WindowWithRecords::SetUp() {
    // The base set-up comes first, so that failures reported while the path is typed already land
    // in the test's stream.
    WindowTest::SetUp();
    type_path(ui.output_field(), output.path());
}

// The score is stored as given, with nothing measured, and size_bytes counts the image alone:
// a.jpg gets 5, whatever its companions hold. The files are on disk before the record enters the
// table.
void WindowWithRecords::add(const std::string& name, double score, const std::vector<std::string>& companions) {
    ImageRecord record{.image_name = name, .image_path = input / name, .blurriness = score, .size_bytes = name.size()};
    test::write_text(input / name, name);
    for (const std::string& companion : companions) {
        test::write_text(input / companion, companion);
        record.companions.push_back(input / companion);
    }
    ui.results()->add_values({record});
}

}  // namespace sharpsift::gui
