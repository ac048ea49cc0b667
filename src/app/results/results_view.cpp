// The results table's view and its accessible table, whose children are the headings and the
// cells of the rows on screen.
#include "app/results/results_view.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <map>
#include <utility>

namespace sharpsift::gui {

namespace {

// Past this many cells held, those of rows no longer on screen are let go (a client that still
// holds one is told it is gone, as when its row is removed).
constexpr std::size_t MAX_HELD_CELLS = 2048;

// Moves a rectangle from the widget's own coordinates to the screen's. With the widget's corner at
// (100, 50) on screen, one at (10, 20) lands at (110, 70). A null rectangle stays null, so
// "nothing to show" doesn't turn into a spot on screen.
QRect global_rect(const QWidget* widget, QRect rect) {
    return rect.isNull() ? QRect() : rect.translated(widget->mapToGlobal(QPoint(0, 0)));
}

// Accepts null, which is what a part passes once its view is gone. The result is also null while
// the top-level widget has no native window yet.
QWindow* window_of(const QWidget* widget) {
    const QWidget* top = widget ? widget->window() : nullptr;
    return top ? top->windowHandle() : nullptr;
}

// What a heading and a cell share: a leaf of the table, without an object of its own.
class TablePartAccessible : public QAccessibleInterface {
public:
    explicit TablePartAccessible(ResultsView* view) : view_(view) {}

    // With no QObject behind it, a part can't be found through an object: it is known by the id
    // that TableAccessible::held registers for it.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return window_of(view_); }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // Asks Qt for the view's interface each time instead of storing a pointer. The result is null
    // once the view is gone, so callers test it before use.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    void setText(QAccessible::Text, const QString&) override {}

protected:
    // A client may keep a part longer than the view lives. The QPointer turns null when the view
    // is destroyed, and isValid() in both subclasses tests it before anything else is read.
    QPointer<ResultsView> view_;
};

// A column heading: its text, and a press that sorts by it as a click does.
class HeadingAccessible : public TablePartAccessible, public QAccessibleActionInterface {
public:
    HeadingAccessible(ResultsView* view, int column) : TablePartAccessible(view), column_(column) {}

    int column() const { return column_; }

    bool isValid() const override { return view_ && view_->model() && column_ < view_->model()->columnCount(); }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QAbstractItemModel* model = view_->model();
        if (t == QAccessible::Name) return model->headerData(column_, Qt::Horizontal, Qt::DisplayRole).toString();
        if (t == QAccessible::Description) return model->headerData(column_, Qt::Horizontal, Qt::ToolTipRole).toString();
        return {};
    }
    // The section's position already takes horizontal scrolling into account, so it is relative to
    // the header's viewport, and that is the widget whose corner is added.
    QRect rect() const override {
        if (!isValid()) return {};
        const QHeaderView* header = view_->horizontalHeader();
        return global_rect(header->viewport(), QRect(header->sectionViewportPosition(column_), 0,
                                                     header->sectionSize(column_), header->height()));
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) return state;
        state.invisible = view_->horizontalHeader()->isHidden() || view_->isColumnHidden(column_);
        state.disabled = !view_->isEnabled();
        return state;
    }
    // The caller gets a bare void* and casts it back to the interface it asked for. With several
    // base classes their addresses differ, so the cast to the exact base must happen here.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override {
        return isValid() && view_->horizontalHeader()->sectionsClickable() ? QStringList{pressAction()} : QStringList{};
    }
    // Emits the header's own signal, so whatever is connected to a mouse click on the heading runs
    // for this press too. The conditions are those of actionNames(): a header that can't be
    // clicked offers no action and ignores one.
    void doAction(const QString& action) override {
        if (action == pressAction() && isValid() && view_->horizontalHeader()->sectionsClickable()) {
            emit view_->horizontalHeader()->sectionClicked(column_);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    int column_;
};

// The cell at a place in the table: row and column, whatever record the row shows.
class CellAccessible : public TablePartAccessible,
                       public QAccessibleTableCellInterface,
                       public QAccessibleActionInterface {
public:
    CellAccessible(ResultsView* view, int row, int column) : TablePartAccessible(view), row_(row), column_(column) {}

    bool isValid() const override {
        return view_ && view_->model() && row_ < view_->model()->rowCount() && column_ < view_->model()->columnCount();
    }
    // The accessible roles come first, so a model can give a spoken text that differs from the
    // painted one. Where it gives none, the name falls back to the displayed text and the
    // description to the tooltip.
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QModelIndex at = index();
        if (t == QAccessible::Name) {
            const QString spoken = at.data(Qt::AccessibleTextRole).toString();
            return spoken.isEmpty() ? at.data(Qt::DisplayRole).toString() : spoken;
        }
        if (t == QAccessible::Description) {
            const QString description = at.data(Qt::AccessibleDescriptionRole).toString();
            return description.isEmpty() ? at.data(Qt::ToolTipRole).toString() : description;
        }
        return {};
    }
    QRect rect() const override { return isValid() ? global_rect(view_->viewport(), view_->visualRect(index())) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) return state;
        const QModelIndex at = index();
        // Both rectangles are in viewport coordinates. A cell showing only partly still counts as
        // visible; one with an empty rectangle intersects nothing and is invisible.
        state.invisible = !view_->viewport()->rect().intersects(view_->visualRect(at));
        const QItemSelectionModel* selection = view_->selectionModel();
        state.selected = selection && selection->isSelected(at);
        // This follows the view's current index, whether or not the cell is selected: a current
        // cell can be taken out of the selection and remain current.
        state.focused = selection && selection->currentIndex() == at;
        const Qt::ItemFlags flags = at.flags();
        if (flags & Qt::ItemIsSelectable) {
            state.selectable = true;
            state.focusable = true;
            state.multiSelectable = view_->selectionMode() == QAbstractItemView::MultiSelection;
            state.extSelectable = view_->selectionMode() == QAbstractItemView::ExtendedSelection;
        }
        if (flags & Qt::ItemIsUserCheckable) {
            state.checkable = true;
            state.checked = at.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        }
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override { return isValid() && view_->selectionModel() && view_->selectionModel()->isSelected(index()); }
    // Defined below TableAccessible, because the body calls held() and needs that class complete.
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

    // Toggle selects the cell's row, or takes it out of the selection.
    QStringList actionNames() const override { return {toggleAction()}; }
    // Goes through the table's interface and not straight to the selection model, so that
    // select_row applies the view's selection mode. The test looks at this cell, but the change
    // covers its whole row.
    void doAction(const QString& action) override {
        QAccessibleInterface* table_interface = table();
        if (action != toggleAction() || !isValid() || !table_interface || !table_interface->tableInterface()) return;
        if (isSelected()) {
            table_interface->tableInterface()->unselectRow(row_);
        } else {
            table_interface->tableInterface()->selectRow(row_);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    int row() const { return row_; }
    int column() const { return column_; }

private:
    // Requires isValid(): the view and its model are used without a test here, so each caller
    // checks first.
    QModelIndex index() const { return view_->model()->index(row_, column_, view_->rootIndex()); }

    int row_;
    int column_;
};

// Works with two numberings. Children are the headings followed by the cells of the exposed rows
// only, so a child's number changes as the view scrolls; the table interface uses the model's row
// numbers and reaches every row. Both end in held(), which makes the parts on demand, so a large
// table costs only what clients ask for.
class TableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit TableAccessible(ResultsView* view) : QAccessibleWidget(view, QAccessible::Table) {}
    // The registered parts belong to Qt's accessibility cache, not to this object's memory, so
    // they must be deleted by id here or they would outlive their table.
    ~TableAccessible() override {
        for (const auto& [place, id] : held_) QAccessible::deleteAccessibleInterface(id);
    }
    // A copy would hold the same ids, and both tables would delete the same parts.
    TableAccessible(const TableAccessible&) = delete;
    TableAccessible& operator=(const TableAccessible&) = delete;

    // The interface of the heading of `column` (row -1) or of the cell at `row`, `column`, made
    // once and kept while it is valid.
    QAccessibleInterface* held(int row, int column) const {
        // The key is the place: {-1, 2} is the heading of column 2, {7, 0} the first cell of row
        // 7. Ids are stored instead of pointers because an id can be looked up after its interface
        // was deleted, when a pointer would dangle.
        const auto found = held_.find({row, column});
        if (found != held_.end()) {
            if (QAccessibleInterface* kept = QAccessible::accessibleInterface(found->second)) return kept;
            held_.erase(found);  // deleted elsewhere: made again
        }
        // Runs before the new part exists, so it can't remove the one about to be returned. The
        // limit starts a sweep and is no hard cap: headings, exposed rows and the current row stay
        // even if that leaves the map above it. At five columns, 2048 entries are about 409 rows.
        if (held_.size() >= MAX_HELD_CELLS) let_go_of_rows_off_screen();
        QAccessibleInterface* made = row < 0 ? static_cast<QAccessibleInterface*>(new HeadingAccessible(view(), column))
                                             : new CellAccessible(view(), row, column);
        // Registering gives ownership to Qt; from here on the part is deleted through its id,
        // never with delete.
        const QAccessible::Id id = QAccessible::registerAccessibleInterface(made);
        held_.emplace(std::pair{row, column}, id);
        return made;
    }

    // QAccessibleInterface
    bool isValid() const override { return QAccessibleWidget::isValid() && view(); }
    // With 5 columns and 20 exposed rows this gives 5 + 20 * 5 = 105, however many rows the model
    // has. It must agree with child() and accessible_child_of(), which number the same children.
    int childCount() const override {
        if (!view()) return 0;
        const int columns = column_count();
        return columns + view()->exposed_rows().size() * columns;
    }
    QAccessibleInterface* child(int index) const override {
        const int columns = column_count();
        // The test for zero columns also protects the division and the remainder below.
        if (index < 0 || columns == 0 || !view()) return nullptr;
        if (index < columns) return held(-1, index);
        const ResultsView::RowSpan rows = view()->exposed_rows();
        // With 5 columns and row 40 the first exposed, child 12 is (12 - 5) / 5 = 1 row further
        // down, so row 41, and column 7 % 5 = 2.
        const int row = rows.first + (index - columns) / columns;
        if (!rows.contains(row)) return nullptr;
        return held(row, (index - columns) % columns);
    }
    // The reverse of child(). Comparing the parent with this table refuses parts of another
    // results view, whose row and column could be just as plausible here. A held cell that has
    // scrolled away is still valid but is no child at present, so it gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!view()) return -1;
        if (const auto* heading = dynamic_cast<const HeadingAccessible*>(child)) {
            return heading->isValid() && heading->parent() == this ? heading->column() : -1;
        }
        if (const auto* cell = dynamic_cast<const CellAccessible*>(child)) {
            if (!cell->isValid() || cell->parent() != this) return -1;
            return view()->accessible_child_of(view()->model()->index(cell->row(), cell->column(), view()->rootIndex()));
        }
        return -1;
    }
    // Tries the header first, since it has a viewport of its own with its own coordinates. A point
    // on empty space below the rows gives an invalid index, then -1, then null.
    QAccessibleInterface* childAt(int x, int y) const override {
        if (!view()) return nullptr;
        const QPoint global(x, y);
        const QHeaderView* header = view()->horizontalHeader();
        if (header->isVisible()) {
            const QPoint in_header = header->viewport()->mapFromGlobal(global);
            if (header->viewport()->rect().contains(in_header)) {
                // The logical index is the model's column, so the right heading is found even if
                // the columns are shown in another order.
                const int column = header->logicalIndexAt(in_header.x());
                return column < 0 ? nullptr : held(-1, column);
            }
        }
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(global));
        const int child_index = view()->accessible_child_of(index);
        return child_index < 0 ? nullptr : child(child_index);
    }
    // Null when the current row is scrolled out of sight, because its cell then has no child
    // number.
    QAccessibleInterface* focusChild() const override {
        if (!view()) return nullptr;
        const int child_index = view()->accessible_child_of(view()->currentIndex());
        return child_index < 0 ? nullptr : child(child_index);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // QAccessibleTableInterface: every row; the selected cells are those among the children.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    // Takes model rows, so it also makes cells for rows off screen. Those are the ones a later
    // sweep in held() may delete.
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
        return held(row, column);
    }
    // Differs from selectedRowCount(), which covers the whole model: with 1,000 rows of 5 columns
    // all selected and 20 of them exposed, this gives 100 cells while the row count is 1,000.
    int selectedCellCount() const override { return static_cast<int>(selected_children().size()); }
    QList<QAccessibleInterface*> selectedCells() const override { return selected_children(); }
    QString columnDescription(int column) const override {
        return view() && view()->model() ? view()->model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    int columnCount() const override { return column_count(); }
    int rowCount() const override { return view() && view()->model() ? view()->model()->rowCount(view()->rootIndex()) : 0; }
    QList<int> selectedColumns() const override {
        QList<int> columns;
        if (!view() || !view()->selectionModel()) return columns;
        for (const QModelIndex& index : view()->selectionModel()->selectedColumns()) columns << index.column();
        return columns;
    }
    // Lists the rows selected across all their columns, on screen or not, in the order the
    // selection model gives them.
    QList<int> selectedRows() const override {
        QList<int> rows;
        if (!view() || !view()->selectionModel()) return rows;
        for (const QModelIndex& index : view()->selectionModel()->selectedRows()) rows << index.row();
        return rows;
    }
    bool isColumnSelected(int column) const override {
        return view() && view()->selectionModel() && view()->selectionModel()->isColumnSelected(column, view()->rootIndex());
    }
    bool isRowSelected(int row) const override {
        return view() && view()->selectionModel() && view()->selectionModel()->isRowSelected(row, view()->rootIndex());
    }
    bool selectRow(int row) override { return select_row(row, QItemSelectionModel::Select); }
    bool unselectRow(int row) override { return select_row(row, QItemSelectionModel::Deselect); }
    bool selectColumn(int) override { return false; }  // the table selects whole rows
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {
        // A cell is a place: rows that still exist keep theirs; places past the end are gone.
        const int rows = rowCount();
        const int columns = columnCount();
        // If the table shrinks from 10 rows to 6, the cells held for rows 6 to 9 are deleted. A
        // cell in row 3 stays and from then on speaks for whatever record row 3 shows.
        let_go_if([&](int row, int column) { return row >= rows || column >= columns; });
    }

private:
    ResultsView* view() const { return static_cast<ResultsView*>(widget()); }
    int column_count() const { return view() && view()->model() ? view()->model()->columnCount(view()->rootIndex()) : 0; }

    QList<QAccessibleInterface*> selected_children() const {
        QList<QAccessibleInterface*> cells;
        const QItemSelectionModel* selection = view() ? view()->selectionModel() : nullptr;
        if (!selection) return cells;
        const ResultsView::RowSpan rows = view()->exposed_rows();
        const int columns = column_count();
        for (int row = rows.first; row < rows.end; ++row) {
            for (int column = 0; column < columns; ++column) {
                if (selection->isSelected(view()->model()->index(row, column, view()->rootIndex()))) {
                    // Calling held() repeatedly may start a sweep, but the sweep spares exposed
                    // rows, and only those are collected here. The pointers already in the list
                    // therefore stay valid.
                    cells << held(row, column);
                }
            }
        }
        return cells;
    }

    bool select_row(int row, QItemSelectionModel::SelectionFlag how) {
        QItemSelectionModel* selection = view() ? view()->selectionModel() : nullptr;
        // Returns false when nothing can be selected: no selection model, a row outside the model,
        // or a view that allows no selection. Otherwise the result is true, even if the row
        // already was in the wanted state.
        if (!selection || row < 0 || row >= rowCount() || view()->selectionMode() == QAbstractItemView::NoSelection) return false;
        const QModelIndex index = view()->model()->index(row, 0, view()->rootIndex());
        if (how == QItemSelectionModel::Select && view()->selectionMode() == QAbstractItemView::SingleSelection) {
            // Changing the selection model directly bypasses the view's selection mode, so a
            // single-selection view would end up with two rows selected unless the old one is
            // cleared in the same step.
            selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        } else {
            // The index names only column 0; the Rows flag widens the change to the whole row.
            selection->select(index, how | QItemSelectionModel::Rows);
        }
        return true;
    }

    template <typename Predicate>
    void let_go_if(Predicate&& gone) const {
        for (auto place = held_.begin(); place != held_.end();) {
            // Headings, held under row -1, are passed over whatever the predicate says.
            if (place->first.first >= 0 && gone(place->first.first, place->first.second)) {
                QAccessible::deleteAccessibleInterface(place->second);
                // Erasing invalidates this iterator, so the loop goes on from the one erase()
                // returns and advances by itself only in the other branch.
                place = held_.erase(place);
            } else {
                ++place;
            }
        }
    }

    void let_go_of_rows_off_screen() const {
        if (!view()) return;
        const ResultsView::RowSpan rows = view()->exposed_rows();
        // The current row is spared although it may be off screen, since a client is likely to be
        // following its cell. Without a current index this is -1, which matches no cell.
        const int current = view()->currentIndex().row();
        let_go_if([&](int row, int) { return !rows.contains(row) && row != current; });
    }

    // (row, column) -> the interface's id; row -1 for the headings.
    mutable std::map<std::pair<int, int>, QAccessible::Id> held_;
};

QList<QAccessibleInterface*> CellAccessible::columnHeaderCells() const {
    auto* table_interface = dynamic_cast<TableAccessible*>(table());
    if (!isValid() || !table_interface) return {};
    // Goes through held(), so every cell of a column gives the same heading interface that child()
    // gives, not a new one each time.
    return {table_interface->held(-1, column_)};
}

// The object's type decides, not the class name passed in. Null for anything else leaves that
// object to Qt's other factories.
QAccessibleInterface* results_view_accessible(const QString&, QObject* object) {
    auto* view = dynamic_cast<ResultsView*>(object);
    return view ? new TableAccessible(view) : nullptr;
}

// Installs the factory before the first view's base class is built, so no view ever gets Qt's
// own accessible table.
QWidget* with_accessible_table(QWidget* parent) {
    // A static local is initialised once, so further views don't install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(results_view_accessible);
        return true;
    }();
    (void)installed;
    return parent;
}

}  // namespace

// The argument is evaluated before QTableView's constructor runs; a call in this constructor's
// body would come after it.
ResultsView::ResultsView(QWidget* parent) : QTableView(with_accessible_table(parent)) {}

// Works from the view's geometry alone, so its cost doesn't grow with the number of rows. The span
// is half-open and, if the model has rows, holds at least one.
ResultsView::RowSpan ResultsView::exposed_rows() const {
    const int rows = model() ? model()->rowCount(rootIndex()) : 0;
    if (rows <= 0) return {};
    // A viewport of no height counts as one pixel, so the lookup of the last row below asks for y
    // = 0 and not -1.
    const int height = std::max(1, viewport()->height());
    const int top = rowAt(0);
    // rowAt() gives -1 where no row lies, as before the layout is done; the span then starts at
    // row 0.
    const int first = std::clamp(top, 0, rows - 1);
    int last = rowAt(height - 1);
    if (last < 0) {
        // Past the last row (or before the rows are laid out): at most a screenful.
        last = std::min(rows - 1, first + height / std::max(1, rowHeight(first)) + 1);
    }
    // The end is one past the last row: rows 5 to 16 give {5, 17}. The maximum keeps the end above
    // the start.
    return {first, std::max(first, last) + 1};
}

// Numbers a cell as TableAccessible::child reads it: with 5 columns and row 40 the first exposed,
// row 43, column 1 is 5 + 3 * 5 + 1 = 21. The number holds only until the view scrolls or is
// resized, so it should be used at once and not stored.
int ResultsView::accessible_child_of(const QModelIndex& index) const {
    // An index of another model, such as the source behind a proxy, could have a fitting row and
    // column yet mean a different record, so it is refused.
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex()) return -1;
    const RowSpan rows = exposed_rows();
    if (!rows.contains(index.row())) return -1;
    const int columns = model()->columnCount(rootIndex());
    return columns + (index.row() - rows.first) * columns + index.column();
}

void ResultsView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // The item view's own handling (which scrolls to the new current cell), without the table
    // view's accessibility event, which would name the cell by its place among every row's cells.
    QAbstractItemView::currentChanged(current, previous);  // NOLINT(bugprone-parent-virtual-call)
    if (!QAccessible::isActive() || !current.isValid()) return;
    QAccessibleEvent event(this, QAccessible::Focus);
    // Computed after the base class has handled the change, because its scrolling alters which
    // rows are exposed and so the cell's number.
    const int child = accessible_child_of(current);
    // If the cell still isn't exposed, the event goes out without a child and reports focus on the
    // table itself.
    if (child >= 0) event.setChild(child);
    QAccessible::updateAccessibility(&event);
}

void ResultsView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QAbstractItemView::selectionChanged(selected, deselected);  // NOLINT(bugprone-parent-virtual-call)
    if (!QAccessible::isActive()) return;
    // The first cell of each change, as the table view does, without listing every selected cell
    // (a whole selection of 100,000 rows would be half a million indexes).
    const auto announce = [this](const QItemSelection& change, QAccessible::Event type) {
        // first() may not be called on an empty selection, and one side of a change often is
        // empty, as when a first row is selected.
        if (change.isEmpty()) return;
        const int child = accessible_child_of(change.first().topLeft());
        // Without a child number the event would name the whole table as selected or deselected,
        // so nothing is sent when the first cell is off screen.
        if (child < 0) return;
        QAccessibleEvent event(this, type);
        event.setChild(child);
        QAccessible::updateAccessibility(&event);
    };
    // Moving the selection from row 3 to row 4 sends an addition for row 4's first cell, then a
    // removal for row 3's, if both are exposed.
    announce(selected, QAccessible::SelectionAdd);
    announce(deselected, QAccessible::SelectionRemove);
}

}  // namespace sharpsift::gui
