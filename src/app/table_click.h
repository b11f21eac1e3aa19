// Presses on a table, mapped to the row and column under the pointer.
#pragma once

#include <QPoint>
#include <functional>

class QTableView;

namespace zolt {

class ActionRunner;

// A primary-button press on a table; pos is in the table widget's coordinates.
struct TableClick {
    QTableView* table = nullptr;
    QPoint pos;
};

// The row under the pointer (-1 on the heading and below the last row) and the display
// column under it, counted from 1 (0 outside every column).
struct CellHit {
    int row = -1;
    int column = 0;
    // Whether the press is on a row, in the column at index (counted from 0, as the tables'
    // column definitions are).
    bool in(int index) const { return row >= 0 && column == index + 1; }
};
CellHit identify_cell(const TableClick& event);

// Calls handler for every primary-button press on the table (its cells and its heading), except
// while runner runs an action: every table click starts one, so then a press only selects.
void bind_table_click(QTableView* table, const ActionRunner& runner,
                      std::function<void(const TableClick&)> handler);

}  // namespace zolt
