// The results table's view, and what assistive technology sees of it: a table whose accessible
// children are its column headings and the cells of the rows on screen, not of every row.
//
// Qt's own accessible table makes every cell of every row a child: 600,006 children at 100,000
// rows, and a screen reader or test tool that walks the tree one call at a time then spends
// minutes in it while the window answers each call. Here the children are the headings and a
// screenful of cells, numbered so:
//   0 .. C - 1                  the column headings (C columns),
//   C + (r - first) C + c       the cell of row r, column c, for first <= r < end (exposed_rows()).
// The table interface still covers every row: rowCount() is the model's, cellAt() and the row
// selection reach any row, so "row 51,000 of 100,000" is still said and any cell can be asked for.
// A cell is a place in the table (row, column), not a record: after a sort it reads what that
// row shows now, as the screen does. Focus and selection events name the child of the cell they
// concern, counted as above (Qt's own events count every row's cells, which these children do not
// match): a focus on a cell whose row is not on screen names the table itself, and a selection
// change there is not announced.
//
// Threads: the user-interface thread only.
#pragma once

#include <QTableView>

namespace sharpsift::gui {

class ResultsView : public QTableView {
public:
    // The rows whose cells are accessible children: [first, end).
    struct RowSpan {
        int first = 0;
        int end = 0;
        bool contains(int row) const { return row >= first && row < end; }
        int size() const { return end - first; }
    };

    explicit ResultsView(QWidget* parent = nullptr);
    ResultsView(const ResultsView&) = delete;
    ResultsView& operator=(const ResultsView&) = delete;

    // The rows at least partly on screen (empty without rows).
    RowSpan exposed_rows() const;
    // The accessible child holding the cell at `index`, or -1 when its row is not exposed.
    int accessible_child_of(const QModelIndex& index) const;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
};

}  // namespace sharpsift::gui
