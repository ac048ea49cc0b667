// Tests of what a screen reader hears from the window: the count line and the buttons' names.
#include "support/window_fixture.hpp"

#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

QString accessible(QWidget* widget, QAccessible::Text text) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(text) : QString();
}

// What a button shows, as a person reads it (a mnemonic's ampersand is not shown).
QString shown(const QAbstractButton* button) {
    QString text = button->text();
    text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return text;
}

class WindowAccessibility : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Two flat (blurry) pictures and four noisy (sharp) ones.
        for (int i = 0; i < 2; ++i) test::write_image(input / test::numbered("flat", i, ".png"), test::uniform_bgr(30, 30, 60 + i));
        for (int i = 0; i < 4; ++i) test::write_image(input / test::numbered("noise", i, ".png"), test::noise_colour(30, 30, i));
    }
    void load() {
        ui.input_field()->entry->setText(QString::fromStdString(input.path().string()));
        ui.output_field()->entry->setText(QString::fromStdString(output.path().string()));
        ui.load_button()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains("Image processing done!"); }, 60000));
        QTest::qWait(250);
        ASSERT_EQ(ui.results()->session().size(), 6u);
    }
    // Every button of the window (the preview's too): its accessible name is what it shows. The
    // two "Browse" buttons are told apart by what they browse for, after what they show.
    void expect_buttons_named_as_shown(const char* when) {
        int checked = 0;
        for (QAbstractButton* button : ui.window()->findChildren<QAbstractButton*>()) {
            const QString name = accessible(button, QAccessible::Name);
            if (shown(button) == "Browse") {
                EXPECT_TRUE(name.startsWith("Browse for ")) << when << ": " << name.toStdString();
                continue;
            }
            EXPECT_EQ(name.toStdString(), shown(button).toStdString()) << when;
            ++checked;
        }
        EXPECT_GE(checked, 9) << when;  // six in the buttons' row, three under the picture
    }
};

// The count line is read by its text, also after it changed; its description says what it is.
TEST_F(WindowAccessibility, TheCountLineIsReadAsItsText) {
    load();
    QLabel* count = ui.count_line();
    ASSERT_TRUE(count->text().startsWith("2 of 6 images below the threshold")) << count->text().toStdString();
    EXPECT_EQ(accessible(count, QAccessible::Name).toStdString(), count->text().toStdString());
    EXPECT_EQ(accessible(count, QAccessible::Description), "What a filter would move");

    ui.threshold_field()->entry->setText("0");  // nothing is below it now
    EXPECT_TRUE(count->text().startsWith("0 of 6 images below the threshold")) << count->text().toStdString();
    EXPECT_EQ(accessible(count, QAccessible::Name).toStdString(), count->text().toStdString());
}

TEST_F(WindowAccessibility, EveryButtonIsNamedAsItShows) {
    expect_buttons_named_as_shown("at the start");
    load();
    ui.mark_button()->click();
    ASSERT_EQ(ui.undo_button()->text(), "Undo Mark");
    expect_buttons_named_as_shown("after a mark");
    EXPECT_EQ(accessible(ui.undo_button(), QAccessible::Name), "Undo Mark");
    ui.undo_button()->click();
    ASSERT_EQ(ui.undo_button()->text(), "Undo Filter");
    expect_buttons_named_as_shown("after its undo");
    ui.filter_button()->click();
    ASSERT_TRUE(ui.undo_button()->isEnabled());
    expect_buttons_named_as_shown("after a filter");
    EXPECT_EQ(accessible(ui.undo_button(), QAccessible::Name), "Undo Filter");
    EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace sharpsift::gui
