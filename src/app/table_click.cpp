/*
 * Turns left-button presses on a table's cells or heading into handler calls while no action runs,
 * with the position in the table's own coordinates, from which identify_cell later works out row
 * and display column.
 */
#include "app/table_click.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QTableView>

#include "app/action_runner.h"

namespace zolt {

namespace {

class ClickFilter : public QObject {
public:
    ClickFilter(QTableView* table, const ActionRunner& runner,
                std::function<void(const TableClick&)> handler)
        : QObject(table), table_(table), runner_(runner), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && !runner_.busy()) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                auto* w = static_cast<QWidget*>(watched);
                handler_(TableClick{table_, w->mapTo(table_, me->position().toPoint())});
            }
        }
        // False lets the press go on to the table, which selects after the handler has run.
        return false;
    }

private:
    QTableView* table_;
    const ActionRunner& runner_;
    std::function<void(const TableClick&)> handler_;
};

}  // namespace

CellHit identify_cell(const TableClick& event) {
    CellHit hit;
    QTableView* t = event.table;
    QPoint vp = t->viewport()->mapFrom(t, event.pos);
    // Such a press keeps the defaults, row -1 and column 0.
    if (!t->viewport()->rect().contains(vp)) return hit;  // heading, scroll bar or border
    hit.row = t->rowAt(vp.y());
    int logical = t->columnAt(vp.x());
    // Columns may be reordered: logical column 2 dragged to the front has visual index 0 and gives
    // 1.
    hit.column = logical < 0 ? 0 : t->horizontalHeader()->visualIndex(logical) + 1;
    return hit;
}

void bind_table_click(QTableView* table, const ActionRunner& runner,
                      std::function<void(const TableClick&)> handler) {
    auto* filter = new ClickFilter(table, runner, std::move(handler));
    // The filter is the table's child, so it goes with the table; runner must outlive both.
    table->viewport()->installEventFilter(filter);
    table->horizontalHeader()->viewport()->installEventFilter(filter);
}

}  // namespace zolt
