/*
 * Builds labelled form rows: a label, an input that takes the spare width, and in path rows a
 * Browse button. FieldBase owns the grid, and each subclass creates its input, places it and ties
 * it to the field's observable value. That value is the meeting point: user input is written to
 * it, and its subscribers bring the widget into line when other code changes it.
 */
#include "app/widgets.hpp"

#include "app/action_guard.hpp"

#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace sharpsift::gui {

namespace {
constexpr int PADDING = 5;
constexpr int INPUT_WIDTH_CHARS = 50;
}  // namespace

FieldBase::FieldBase(QWidget* master, const QString& label_text) : QWidget(master) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
    grid_->setSpacing(2 * PADDING);
    label = new QLabel(label_text, this);
    grid_->addWidget(label, 0, 0);
    // Only the input's column stretches, so the label and button keep their natural width when the
    // row grows.
    grid_->setColumnStretch(1, 1);
}

void FieldBase::place_input(QWidget* input) {
    // The minimum follows the font: at an average of 7 pixels a character, 50 characters give 350
    // pixels.
    input->setMinimumWidth(input->fontMetrics().averageCharWidth() * INPUT_WIDTH_CHARS);
    input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    label->setBuddy(input);
    grid_->addWidget(input, 0, 1);
}

void FieldBase::place_button(QWidget* button) { grid_->addWidget(button, 0, 2); }

// The value wins at first: its text replaces whatever the entry held, before either direction is
// connected. Both callbacks keep references without owning them, so the entry and the value must
// live as long as changes can arrive.
void FieldBase::bind(QLineEdit* entry, ObservableText& var) {
    entry->setText(var.text());
    // Every change of the entry's text writes the value: typing, pasting, and setText from outside
    // (the accessibility interface, which screen readers and automation use, goes through setText).
    // A change that `var` itself made already matches it and is not written back.
    QObject::connect(entry, &QLineEdit::textChanged, entry, guarded([&var](const QString& text) {
                         if (text != var.text()) var.set_text(text);
                     }));
    // Comparing first ends the round trip of a typed change here; a needless setText would also
    // throw the cursor to the end.
    var.subscribe([entry, &var] {
        if (entry->text() != var.text()) entry->setText(var.text());
    });
}

StringField::StringField(QWidget* master, const QString& label_text) : FieldBase(master, label_text) {
    entry = new QLineEdit(this);
    place_input(entry);
    bind(entry, var);
}

IntField::IntField(QWidget* master, const QString& label_text, int default_value)
    : FieldBase(master, label_text), var(default_value) {
    entry = new QLineEdit(this);
    place_input(entry);
    bind(entry, var);
}

// The value starts as the first option, which is also what the menu shows once filled; an empty
// list gives an empty string.
OptionField::OptionField(QWidget* master, const QString& label_text, const QStringList& options)
    : FieldBase(master, label_text), var(options.value(0)) {
    option_menu = new QComboBox(this);
    option_menu->addItems(options);
    place_input(option_menu);
    // activated fires for every choice the user makes, also of the entry already shown.
    connect(option_menu, &QComboBox::activated, this,
            guarded([this](int index) { var.set(option_menu->itemText(index)); }));
    var.subscribe([this] {
        const int index = option_menu->findText(var.get());
        // A text the menu lacks gives -1 and leaves the shown entry alone. setCurrentIndex doesn't
        // fire activated, so nothing is written back.
        if (index >= 0 && index != option_menu->currentIndex()) option_menu->setCurrentIndex(index);
    });
}

PathField::PathField(QWidget* master, const QString& label_text, Dialog default_dialog)
    : FieldBase(master, label_text), dialog(std::move(default_dialog)) {
    entry = new QLineEdit(this);
    place_input(entry);
    bind(entry, var);
    button_browse = new QPushButton(tr("Browse"), this);
    place_button(button_browse);
    connect(button_browse, &QPushButton::clicked, this, guarded([this] { browse(); }));
}

// Setting the value is enough: the subscription made in bind shows the path in the entry.
void PathField::browse() { var.set(dialog(this)); }

FileField::FileField(QWidget* master, const QString& label_text)
    : PathField(master, label_text, [](QWidget* parent) { return QFileDialog::getOpenFileName(parent); }) {}

DirectoryField::DirectoryField(QWidget* master, const QString& label_text)
    : PathField(master, label_text, [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent); }) {}

}  // namespace sharpsift::gui
