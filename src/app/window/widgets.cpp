// The form's fields: folders (with drops), threshold, algorithm and the option boxes.
#include "app/window/widgets.hpp"

#include "app/common/action_guard.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

namespace sharpsift::gui {

namespace {

constexpr int PADDING = 5;
constexpr int INPUT_WIDTH_CHARS = 50;
constexpr const char* NAMED_COMBO = "sharpsift_named_combo";

// Qt names a combo box after its current entry on Linux; this one answers to its accessible name
// (the field's label) and gives the entry as its value. Otherwise it offers what Qt's own does:
// its list of entries as its child and an action that opens the list.
class NamedComboAccessible : public QAccessibleWidget {
public:
    explicit NamedComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value) return combo()->currentText();
        if (type == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? combo()->currentText() : name;
        }
        return QAccessibleWidget::text(type);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == combo()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        if (action != showMenuAction() && action != pressAction()) return QAccessibleWidget::doAction(action);
        if (combo()->view()->isVisible()) {
            combo()->hidePopup();
        } else {
            combo()->showPopup();
        }
    }

private:
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* named_combo_accessible(const QString&, QObject* object) {
    auto* combo = qobject_cast<QComboBox*>(object);
    if (combo && combo->property(NAMED_COMBO).toBool()) return new NamedComboAccessible(combo);
    return nullptr;
}

}  // namespace

FieldBase::FieldBase(QWidget* master, const QString& label_text) : QWidget(master) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
    grid_->setSpacing(2 * PADDING);
    label = new QLabel(label_text, this);
    grid_->addWidget(label, 0, 0);
    grid_->setColumnStretch(1, 1);
}

void FieldBase::place_input(QWidget* input) {
    input->setMinimumWidth(input->fontMetrics().averageCharWidth() * INPUT_WIDTH_CHARS);
    input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    label->setBuddy(input);
    // Named after the label, not after what the input holds (a combo box would be named after
    // its current entry).
    input->setAccessibleName(label->text());
    grid_->addWidget(input, 0, 1);
    input_ = input;
}

void FieldBase::set_compact(int input_chars) {
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(PADDING);
    if (input_) input_->setMinimumWidth(input_->fontMetrics().averageCharWidth() * input_chars);
}

void FieldBase::place_button(QWidget* button) { grid_->addWidget(button, 0, 2); }

void FieldBase::bind(QLineEdit* entry, ObservableText& var) {
    entry->setText(var.text());
    // Every change of the entry's text writes the value: typing, pasting, and setText from outside
    // (the accessibility interface, which screen readers and automation use, goes through setText).
    // A change that `var` itself made already matches it and is not written back.
    QObject::connect(entry, &QLineEdit::textChanged, entry, guarded([&var](const QString& text) {
                         if (text != var.text()) var.set_text(text);
                     }));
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

OptionField::OptionField(QWidget* master, const QString& label_text, const QStringList& options)
    : FieldBase(master, label_text), var(options.value(0)) {
    static const bool factory_installed = [] {
        QAccessible::installFactory(named_combo_accessible);
        return true;
    }();
    (void)factory_installed;
    option_menu = new QComboBox(this);
    option_menu->setProperty(NAMED_COMBO, true);
    option_menu->addItems(options);
    place_input(option_menu);
    // activated fires for every choice the user makes, also of the entry already shown.
    connect(option_menu, &QComboBox::activated, this,
            guarded([this](int index) { var.set(option_menu->itemText(index)); }));
    var.subscribe([this] {
        const int index = option_menu->findText(var.get());
        if (index >= 0 && index != option_menu->currentIndex()) option_menu->setCurrentIndex(index);
    });
}

PathField::PathField(QWidget* master, const QString& label_text, Dialog default_dialog, Kind kind)
    : FieldBase(master, label_text), dialog(std::move(default_dialog)), kind_(kind) {
    entry = new QLineEdit(this);
    place_input(entry);
    bind(entry, var);
    button_browse = new QPushButton(tr("Browse"), this);
    place_button(button_browse);
    QString what = label_text;
    if (what.endsWith(QLatin1Char(':'))) what.chop(1);
    button_browse->setAccessibleName(tr("Browse for %1").arg(what));
    const QString thing = kind == Kind::directory ? tr("folder") : tr("file");
    button_browse->setToolTip(tr("Choose the %1 in a dialog (Space or Enter when focused)").arg(thing));
    entry->setToolTip(tr("Type or paste the %1, or drop it here from a file manager").arg(thing));
    setAcceptDrops(true);
    entry->installEventFilter(this);
    connect(button_browse, &QPushButton::clicked, this, guarded([this] { browse(); }));
}

void PathField::browse() {
    const QString chosen = dialog(this, start_folder());
    if (!chosen.isEmpty()) var.set(chosen);  // a cancelled dialog leaves the field as it was
}

QString PathField::start_folder() const {
    const QString text = var.get().trimmed();
    if (text.isEmpty()) return {};
    QFileInfo at(text);
    if (kind_ == Kind::file || !at.isDir()) at = QFileInfo(at.absolutePath());
    // The nearest folder that exists, going up.
    for (int depth = 0; depth < 256 && !at.isDir(); ++depth) {
        const QString parent = at.absolutePath();
        if (parent == at.absoluteFilePath()) return {};
        at = QFileInfo(parent);
    }
    return at.isDir() ? at.absoluteFilePath() : QString();
}

std::optional<QString> PathField::dropped_path(const QMimeData* data) const {
    if (!data || !data->hasUrls()) return std::nullopt;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (kind_ == Kind::directory ? info.isDir() : info.isFile()) return QDir::toNativeSeparators(info.filePath());
    }
    return std::nullopt;
}

bool PathField::take_drop(const QMimeData* data) {
    const auto path = dropped_path(data);
    if (!path) return false;
    var.set(*path);
    return true;
}

bool PathField::eventFilter(QObject* watched, QEvent* event) {
    // The entry would insert a dropped URL into the middle of its text: a path the field takes
    // replaces the text instead, and other files are refused. Plain text drops stay as they are.
    if (watched == entry) {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (!drag->mimeData()->hasUrls()) break;
                if (dropped_path(drag->mimeData())) {
                    drag->acceptProposedAction();
                } else {
                    drag->ignore();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                if (!drop->mimeData()->hasUrls()) break;
                if (take_drop(drop->mimeData())) drop->acceptProposedAction();
                return true;
            }
            default: break;
        }
    }
    return FieldBase::eventFilter(watched, event);
}

void PathField::dragEnterEvent(QDragEnterEvent* event) {
    if (dropped_path(event->mimeData())) event->acceptProposedAction();
}

void PathField::dragMoveEvent(QDragMoveEvent* event) {
    if (dropped_path(event->mimeData())) event->acceptProposedAction();
}

void PathField::dropEvent(QDropEvent* event) {
    if (take_drop(event->mimeData())) event->acceptProposedAction();
}

FileField::FileField(QWidget* master, const QString& label_text)
    : PathField(master, label_text, [](QWidget* parent, const QString& start) { return QFileDialog::getOpenFileName(parent, {}, start); },
                Kind::file) {}

DirectoryField::DirectoryField(QWidget* master, const QString& label_text)
    : PathField(master, label_text, [](QWidget* parent, const QString& start) {
                    return QFileDialog::getExistingDirectory(parent, {}, start);
                },
                Kind::directory) {}

}  // namespace sharpsift::gui
