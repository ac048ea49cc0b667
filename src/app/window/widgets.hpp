// Labelled input rows for the main window's form.
//
// Each field is one container widget: a label, an input and, for the path fields, a "Browse"
// button, laid out on a one-row grid in which only the input's column takes extra width. Each
// exposes its value as `var`; typing or choosing a menu entry writes it (once per keystroke), and
// writing it from code updates the input. The path fields also take a folder (or, for FileField,
// a file) dropped onto them from a file manager.
//
// Threads: the user-interface thread only.
#pragma once

#include "app/common/observable.hpp"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QMimeData;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sharpsift::gui {

// Shared layout of every field: label in column 0, input in column 1 (stretching, 50 characters
// wide), optional button in column 2, 5 px around each.
class FieldBase : public QWidget {
public:
    QLabel* label = nullptr;

    // Lays the field out for a row it shares with others: no margin around it, and the input at
    // least `input_chars` average characters wide (instead of 50).
    void set_compact(int input_chars);

protected:
    FieldBase(QWidget* master, const QString& label_text);
    void place_input(QWidget* input);
    void place_button(QWidget* button);
    // Two-way binding of a line edit and a value: edits write the value, writes update the edit.
    static void bind(QLineEdit* entry, ObservableText& var);

private:
    QGridLayout* grid_ = nullptr;
    QWidget* input_ = nullptr;
};

class StringField : public FieldBase {
public:
    StringField(QWidget* master, const QString& label_text);
    StringVar var;
    QLineEdit* entry = nullptr;
};

class IntField : public FieldBase {
public:
    IntField(QWidget* master, const QString& label_text, int default_value = 0);
    IntVar var;
    QLineEdit* entry = nullptr;
};

class OptionField : public FieldBase {
public:
    OptionField(QWidget* master, const QString& label_text, const QStringList& options);
    StringVar var;
    QComboBox* option_menu = nullptr;
};

// A text entry with a "Browse" button that opens a standard dialog in the folder the field names
// (for a file or a folder that doesn't exist, the nearest folder above it that does). A cancelled
// dialog returns the empty text and leaves the field as it was. A drop of a local folder (FileField: a file) onto the
// field or its entry sets the field to that path; other drops on the entry are plain text drops.
class PathField : public FieldBase {
public:
    // Shows the dialog starting in `start_folder` (empty: the toolkit's default); returns the
    // chosen path, or the empty text when cancelled.
    using Dialog = std::function<QString(QWidget* parent, const QString& start_folder)>;
    enum class Kind { file, directory };

    StringVar var;
    QLineEdit* entry = nullptr;
    QPushButton* button_browse = nullptr;
    // The dialog the button shows; replaceable (tests answer it without a real dialog).
    Dialog dialog;

    // The first local path in dragged data that this field takes: an existing folder for a
    // DirectoryField, an existing file for a FileField.
    std::optional<QString> dropped_path(const QMimeData* data) const;
    // The folder the dialog opens in (see the top of the class).
    QString start_folder() const;
    // Takes a drop (see dropped_path); true when it did.
    bool take_drop(const QMimeData* data);

protected:
    PathField(QWidget* master, const QString& label_text, Dialog default_dialog, Kind kind);
    void browse();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    Kind kind_;
};

class FileField : public PathField {
public:
    FileField(QWidget* master, const QString& label_text);
    void browse_file() { browse(); }
};

class DirectoryField : public PathField {
public:
    DirectoryField(QWidget* master, const QString& label_text);
    void browse_directory() { browse(); }
};

}  // namespace sharpsift::gui
