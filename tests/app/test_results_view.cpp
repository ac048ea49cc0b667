// Tests of what assistive technology sees of the results table: the headings and the rows on
// screen as children, every row through the table interface, focus naming the right child.
#include "app/results/image_table.hpp"
#include "app/common/observable.hpp"
#include "app/results/results_view.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

// Far more rows than the 500-pixel window can show, so most rows are off screen. The tests below
// reach for rows 3217, 1000 to 3999 and ROWS - 1, and they mean something only while those rows
// exist and start out of view.
constexpr int ROWS = 5000;
// Has to equal the model's column count: the child numbers worked out below are built from it, and
// the first test checks it against the table interface.
constexpr int COLUMNS = 5;

// "img_00042.jpg"
std::string name_of(int number) {
    // The names made here take 13 characters and a terminator. Zero padding to five digits makes
    // text order agree with number order.
    char name[32];
    std::snprintf(name, sizeof name, "img_%05d.jpg", number);
    return name;
}

class AccessibleTable : public ::testing::Test {
protected:
    // A failed ASSERT here also keeps the test body from running, so the tests use `accessible`
    // without checking it for null.
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(&table);
        window.resize(900, 500);
        // Record k scores k, so with the highest first row r shows record ROWS - 1 - r.
        std::vector<ImageRecord> records;
        // The scores are all different, so no row's place depends on how ties are ordered.
        for (int k = 0; k < ROWS; ++k) {
            records.push_back(ImageRecord{.image_name = name_of(k), .image_path = fs::path("/photos") / name_of(k),
                                          .blurriness = static_cast<double>(k)});
        }
        table.add_values(std::move(records));
        window.show();
        // Which rows are children depends on the viewport's real height, so the window must be
        // laid out and on screen before a test counts them.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The interface belongs to the inner view, not to the ImageTable around it. Qt's
        // accessibility cache owns it, so the fixture never deletes it.
        accessible = QAccessible::queryAccessibleInterface(table.table);
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->tableInterface(), nullptr);
    }

    // The name row `row` shows: see SetUp.
    static std::string name_at(int row) { return name_of(ROWS - 1 - row); }

    // A null interface reads as "(none)", so a missing child fails a comparison instead of
    // crashing the test.
    std::string text(QAccessibleInterface* iface) const { return iface ? iface->text(QAccessible::Name).toStdString() : "(none)"; }

    void make_current(int row) {
        // Moves the current index and replaces the selection with the whole row, so focus and
        // selection name the same row.
        table.table->selectionModel()->setCurrentIndex(table.model->index(row, 0),
                                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // The order of these members matters: the table takes the window and the threshold when it is
    // built, and being declared after them it is destroyed first, before its parent window could
    // try to delete it as a child.
    QWidget window;
    IntVar threshold{600};
    ImageTable table{&window, threshold};
    QAccessibleInterface* accessible = nullptr;
};

TEST_F(AccessibleTable, ChildrenAreTheHeadingsAndTheCellsOfTheRowsOnScreen) {
    EXPECT_EQ(accessible->role(), QAccessible::Table);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Results table");
    EXPECT_EQ(accessible->tableInterface()->rowCount(), ROWS);
    EXPECT_EQ(accessible->tableInterface()->columnCount(), COLUMNS);

    // Rows of fixed height from the top: those starting above the viewport's bottom are on screen.
    const int row_height = table.table->verticalHeader()->defaultSectionSize();
    // Division rounded up, so a row cut off by the bottom edge still counts: with a viewport of
    // 455 and rows of 30, (455 + 29) / 30 = 16.
    const int on_screen = (table.table->viewport()->height() + row_height - 1) / row_height;
    // These bounds keep the test from passing on a viewport too small to show rows, or on a table
    // that hands out every row as a child.
    ASSERT_GT(on_screen, 3);
    ASSERT_LT(on_screen, 100);
    ASSERT_EQ(accessible->childCount(), COLUMNS + on_screen * COLUMNS);

    EXPECT_EQ(text(accessible->child(0)), "Image name");
    for (int i = 0; i < accessible->childCount(); ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface* child = accessible->child(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->parent(), accessible);
        EXPECT_EQ(accessible->indexOfChild(child), i);
        EXPECT_EQ(accessible->child(i), child) << "the same child is handed out again";
        if (i < COLUMNS) {
            EXPECT_EQ(child->role(), QAccessible::ColumnHeader);
            continue;
        }
        // Children run row by row after the headings, and the view isn't scrolled, so the first is
        // row 0. Child 13 gives (13 - 5) / 5 = 1 and (13 - 5) % 5 = 3: row 1, column 3.
        const int row = (i - COLUMNS) / COLUMNS;
        const int column = (i - COLUMNS) % COLUMNS;
        EXPECT_EQ(child->role(), QAccessible::Cell);
        ASSERT_NE(child->tableCellInterface(), nullptr);
        EXPECT_EQ(child->tableCellInterface()->rowIndex(), row);
        EXPECT_EQ(child->tableCellInterface()->columnIndex(), column);
        if (column == ImageTable::NAME_COLUMN) {
            EXPECT_EQ(text(child), name_at(row));
        } else if (column == ImageTable::BLURRINESS_COLUMN) {
            // Compared as a number, so the decimals shown don't matter; row 0 reads 4999.
            EXPECT_EQ(std::stod(text(child)), ROWS - 1 - row);
        }
    }
    // Valid child numbers end at childCount() - 1; either side of the range gives null.
    EXPECT_EQ(accessible->child(accessible->childCount()), nullptr);
    EXPECT_EQ(accessible->child(-1), nullptr);
}

TEST_F(AccessibleTable, EveryRowIsReachableByRowAndColumn) {
    // The table interface reaches a cell without scrolling to it, so this one exists while its row
    // stays out of view.
    QAccessibleInterface* last = accessible->tableInterface()->cellAt(ROWS - 1, ImageTable::NAME_COLUMN);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(text(last), name_at(ROWS - 1));
    EXPECT_EQ(last->tableCellInterface()->rowIndex(), ROWS - 1);
    EXPECT_TRUE(last->state().invisible);
    EXPECT_EQ(accessible->indexOfChild(last), -1) << "a row off screen is not a child";
    EXPECT_EQ(accessible->tableInterface()->cellAt(ROWS, 0), nullptr);
    EXPECT_EQ(accessible->tableInterface()->cellAt(0, COLUMNS), nullptr);
}

TEST_F(AccessibleTable, TheCurrentRowIsShownAndItsCellIsTheFocusedChild) {
    // Deep enough that the view must scroll; it shows record 5000 - 1 - 3217 = 1782,
    // "img_01782.jpg".
    const int row = 3217;
    make_current(row);
    const QModelIndex current = table.model->index(row, ImageTable::NAME_COLUMN);
    const int child_index = table.table->accessible_child_of(current);
    ASSERT_GE(child_index, COLUMNS) << "the view scrolled to the current row, so its cells are children";
    QAccessibleInterface* cell = accessible->child(child_index);
    EXPECT_EQ(text(cell), name_at(row));
    EXPECT_TRUE(cell->state().focused);
    EXPECT_TRUE(cell->state().selected);
    EXPECT_FALSE(cell->state().invisible);
    EXPECT_EQ(accessible->focusChild(), cell);
    // The first row's cells come right after the headings, whichever row is at the top now.
    EXPECT_EQ(accessible->child(COLUMNS)->tableCellInterface()->rowIndex(), table.table->rowAt(0));
    EXPECT_EQ(text(accessible->child(COLUMNS)), name_at(table.table->rowAt(0)));
    EXPECT_EQ(table.table->accessible_child_of(table.model->index(0, 0)), -1) << "row 0 is off screen now";
}

TEST_F(AccessibleTable, ACellsToggleSelectsItsRowAndAHeadingsPressSorts) {
    // Skips the five headings and the ten cells of rows 0 and 1.
    QAccessibleInterface* cell = accessible->child(COLUMNS + 2 * COLUMNS + ImageTable::BLURRINESS_COLUMN);  // row 2
    ASSERT_NE(cell->actionInterface(), nullptr);
    cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(table.table->selectionModel()->isRowSelected(2, {}));
    EXPECT_EQ(accessible->tableInterface()->selectedRows(), QList<int>{2});
    // Toggling one cell selects its whole row, hence five selected cells.
    EXPECT_EQ(accessible->tableInterface()->selectedCellCount(), COLUMNS);
    cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(table.table->selectionModel()->isRowSelected(2, {}));

    // Headings are the first children, so a heading's child number is its column.
    QAccessibleInterface* name_heading = accessible->child(ImageTable::NAME_COLUMN);
    ASSERT_NE(name_heading->actionInterface(), nullptr);
    name_heading->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(table.sort_by(), "name");
    // A cell is a place: the first row's name cell now reads the first name in order.
    EXPECT_EQ(text(accessible->child(COLUMNS)), table.model->record_at(0).image_name);
}

TEST_F(AccessibleTable, CellsPastTheEndAreGoneAndFewAreHeldWhateverIsAskedFor) {
    // Asking for many cells off screen keeps only a bounded number of them.
    QAccessibleInterface* far = accessible->tableInterface()->cellAt(ROWS - 1, 0);
    // Ids are kept because the loop below causes `far` to be released: its pointer must not be
    // used after that, while looking up its id just gives null.
    const QAccessible::Id far_id = QAccessible::uniqueId(far);
    QAccessibleInterface* shown = accessible->child(COLUMNS);
    const QAccessible::Id shown_id = QAccessible::uniqueId(shown);
    // 3000 different cells, none of them on screen, which is enough to push `far` out.
    for (int row = 1000; row < 4000; ++row) ASSERT_NE(accessible->tableInterface()->cellAt(row, 1), nullptr);
    EXPECT_EQ(QAccessible::accessibleInterface(far_id), nullptr) << "a cell off screen was let go";
    EXPECT_EQ(QAccessible::accessibleInterface(shown_id), shown) << "a cell on screen is kept";

    table.clear_values();
    // The cell object outlives its row: it turns invalid and reads as empty text rather than
    // repeating the old name.
    EXPECT_FALSE(shown->isValid());
    EXPECT_EQ(shown->text(QAccessible::Name), "");
    EXPECT_EQ(accessible->childCount(), COLUMNS);
    EXPECT_EQ(accessible->tableInterface()->rowCount(), 0);
    EXPECT_EQ(accessible->child(COLUMNS), nullptr);
}

}  // namespace
}  // namespace sharpsift::gui
