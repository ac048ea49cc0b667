// Tests of the form's fields and their observable values.
#include "app/common/observable.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"
#include "support/qt_drop.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include <stdexcept>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

struct ReadCase {
    const char* text;
    std::optional<int> value;  // nullopt: the read fails
};

class IntReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IntReading, FollowsTheEntryRules) {
    IntVar var;
    var.set_text(QString::fromUtf8(GetParam().text));
    if (GetParam().value) {
        EXPECT_EQ(var.get(), *GetParam().value);
    } else {
        EXPECT_THROW(var.get(), std::invalid_argument);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntReading,
    ::testing::Values(ReadCase{"600", 600}, ReadCase{"+600", 600}, ReadCase{"-12", -12}, ReadCase{"0", 0},
                      ReadCase{"600.9", 600}, ReadCase{"-600.9", -600}, ReadCase{"0.5", 0}, ReadCase{".5", 0},
                      ReadCase{"7.", 7}, ReadCase{"1e3", 1000}, ReadCase{" 42 ", 42}, ReadCase{"", std::nullopt},
                      ReadCase{"   ", std::nullopt}, ReadCase{"abc", std::nullopt}, ReadCase{"12abc", std::nullopt},
                      ReadCase{"--1", std::nullopt}, ReadCase{"+-1", std::nullopt}, ReadCase{"++1", std::nullopt},
                      ReadCase{"inf", std::nullopt}, ReadCase{"nan", std::nullopt}, ReadCase{"1,5", 1},
                      // A decimal comma is a decimal point; a possible thousands separator is refused.
                      ReadCase{"59,5", 59}, ReadCase{"59.5", 59}, ReadCase{"-0,9", 0}, ReadCase{",5", 0},
                      ReadCase{"600,", 600}, ReadCase{"1,5e2", 150}, ReadCase{"1,000", std::nullopt},
                      ReadCase{"61,234", std::nullopt}, ReadCase{"1,0000", 1}, ReadCase{"1.000,5", std::nullopt},
                      ReadCase{"1,000.5", std::nullopt}, ReadCase{"1,5,5", std::nullopt}, ReadCase{",", std::nullopt},
                      ReadCase{"99999999999", std::nullopt}, ReadCase{"0x10", std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class Fields : public ::testing::Test {
protected:
    QWidget parent;
};

TEST_F(Fields, IntFieldShowsItsDefault) {
    IntField with_default(&parent, "Threshold:", 600);
    IntField zero(&parent, "Zero:", 0);
    IntField none(&parent, "None:");
    EXPECT_EQ(with_default.entry->text(), "600");
    EXPECT_EQ(with_default.var.get(), 600);
    EXPECT_EQ(zero.entry->text(), "0");
    EXPECT_EQ(none.entry->text(), "0");
    EXPECT_EQ(with_default.label->text(), "Threshold:");
}

TEST_F(Fields, TypingNotifiesOncePerKeystroke) {
    IntField field(&parent, "Threshold:", 0);
    field.entry->clear();
    int notified = 0;
    field.var.subscribe([&] { ++notified; });
    QTest::keyClicks(field.entry, "125");
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(field.var.get(), 125);
}

// A screen reader, a password manager or an automation tool sets the text through the
// accessibility interface (setText, no key events); the value must follow, once per change.
TEST_F(Fields, TextSetFromOutsideTheKeyboardWritesTheValueOnce) {
    DirectoryField field(&parent, "Input Directory:");
    int notified = 0;
    field.var.subscribe([&] { ++notified; });

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field.entry);
    ASSERT_NE(accessible, nullptr);
    accessible->setText(QAccessible::Value, "/photos/in");
    EXPECT_EQ(field.var.get(), "/photos/in");
    EXPECT_EQ(notified, 1);

    field.entry->setText("/photos/other");  // a paste or a drop lands here too
    EXPECT_EQ(field.var.get(), "/photos/other");
    EXPECT_EQ(notified, 2);

    field.var.set("/photos/third");  // written by code: shown, notified once, no echo
    EXPECT_EQ(field.entry->text(), "/photos/third");
    EXPECT_EQ(notified, 3);
}

TEST_F(Fields, WritingTheValueUpdatesTheEntryAndNotifiesEvenWhenUnchanged) {
    StringField field(&parent, "Name:");
    int notified = 0;
    field.var.subscribe([&] { ++notified; });
    field.var.set("abc");
    field.var.set("abc");
    EXPECT_EQ(field.entry->text(), "abc");
    EXPECT_EQ(notified, 2);
}

TEST_F(Fields, OptionFieldStartsAtTheFirstOptionAndNotifiesOnEveryChoice) {
    OptionField field(&parent, "Algorithm:", {"laplacian", "sobel", "fourier"});
    EXPECT_EQ(field.var.get(), "laplacian");
    ASSERT_EQ(field.option_menu->count(), 3);
    EXPECT_EQ(field.option_menu->itemText(2), "fourier");

    QStringList seen;
    field.var.subscribe([&] { seen << field.var.get(); });
    emit field.option_menu->activated(1);  // the user picks "sobel"
    emit field.option_menu->activated(1);  // and picks it again
    EXPECT_EQ(seen, QStringList({"sobel", "sobel"}));
    EXPECT_EQ(field.option_menu->currentText(), "sobel");

    field.var.set("fourier");
    EXPECT_EQ(field.option_menu->currentText(), "fourier");
}

// The dialog opens in the field's folder (or the nearest one above it that exists); a cancelled
// dialog leaves the field as it was.
TEST_F(Fields, BrowseSetsThePathAndACancelledDialogKeepsTheField) {
    test::TempDir dir("browse");
    fs::create_directories(dir / "2026" / "05");
    DirectoryField field(&parent, "Input Directory:");
    QString answer = QString::fromStdString((dir / "2026").string());
    QStringList starts;
    field.dialog = [&](QWidget*, const QString& start) {
        starts << start;
        return answer;
    };
    EXPECT_EQ(field.button_browse->text(), "Browse");
    field.button_browse->click();
    EXPECT_EQ(field.var.get(), answer);
    EXPECT_EQ(field.entry->text(), answer);

    answer.clear();  // cancelled
    field.browse_directory();
    EXPECT_EQ(field.var.get().toStdString(), (dir / "2026").string());
    EXPECT_EQ(field.entry->text().toStdString(), (dir / "2026").string());

    field.var.set(QString::fromStdString((dir / "2026" / "05" / "not-yet" / "deeper").string()));
    field.browse_directory();
    field.var.set("");
    field.browse_directory();
    ASSERT_EQ(starts.size(), 4);
    EXPECT_EQ(starts[0], "");  // an empty field: the toolkit's default
    EXPECT_EQ(starts[1].toStdString(), (dir / "2026").string());
    EXPECT_EQ(starts[2].toStdString(), (dir / "2026" / "05").string());
    EXPECT_EQ(starts[3], "");

    FileField file(&parent, "File:");
    test::write_text(dir / "2026" / "a.jpg", "a");
    file.var.set(QString::fromStdString((dir / "2026" / "a.jpg").string()));
    QString file_start;
    file.dialog = [&](QWidget*, const QString& start) {
        file_start = start;
        return QString("/photos/a.jpg");
    };
    file.browse_file();
    EXPECT_EQ(file.var.get(), "/photos/a.jpg");
    EXPECT_EQ(file_start.toStdString(), (dir / "2026").string());
}

// A folder dragged from a file manager onto the field (or onto its entry) replaces the path; a
// file, or something that isn't on this machine, is refused and leaves the field as it was.
TEST_F(Fields, DroppedFolderSetsTheField) {
    test::TempDir dir("drop");
    test::write_text(dir / "photo.jpg", "x");
    const QString folder = QString::fromStdString(dir.path().string());
    const QString file = QString::fromStdString((dir / "photo.jpg").string());
    DirectoryField field(&parent, "Input Directory:");
    field.var.set("/old");
    int notified = 0;
    field.var.subscribe([&] { ++notified; });

    EXPECT_FALSE(test::drop_paths(field.entry, {file}));
    EXPECT_FALSE(test::drop_paths(&field, {dir.path().string().c_str() + QString("/missing")}));
    EXPECT_EQ(field.var.get(), "/old");
    EXPECT_EQ(field.entry->text(), "/old");  // not "/oldfile:///..."

    EXPECT_TRUE(test::drop_paths(field.entry, {file, folder}));  // the first folder among them
    EXPECT_EQ(field.var.get(), folder);
    EXPECT_EQ(field.entry->text(), folder);
    EXPECT_EQ(notified, 1);

    field.var.set("");
    EXPECT_TRUE(test::drop_paths(&field, {folder}));  // onto the label or the button
    EXPECT_EQ(field.var.get(), folder);

    FileField file_field(&parent, "File:");
    EXPECT_FALSE(test::drop_paths(file_field.entry, {folder}));
    EXPECT_TRUE(test::drop_paths(file_field.entry, {file}));
    EXPECT_EQ(file_field.var.get(), file);
}

// Inputs are named after their labels, so screen readers and automation find them; the two
// Browse buttons say which folder they browse for.
TEST_F(Fields, AccessibleNamesFollowTheLabels) {
    OptionField option(&parent, "Algorithm:", {"laplacian", "sobel"});
    DirectoryField folder(&parent, "Filtered Images Directory:");
    auto name = [](QWidget* widget) { return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name); };
    EXPECT_EQ(name(option.option_menu), "Algorithm:");  // not its current entry
    option.var.set("sobel");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(option.option_menu)->text(QAccessible::Value), "sobel");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(option.option_menu)->childCount(), 1);  // its list
    EXPECT_EQ(name(folder.entry), "Filtered Images Directory:");
    EXPECT_EQ(name(folder.button_browse), "Browse for Filtered Images Directory");
    EXPECT_FALSE(folder.button_browse->toolTip().isEmpty());
}

}  // namespace
}  // namespace sharpsift::gui
