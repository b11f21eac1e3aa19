// Presses as a person makes them: at a control's position on the screen, delivered to the
// top-level window it is shown in, which passes them to whatever widget is there.
#pragma once

#include <QAbstractItemView>
#include <QWidget>
#include <QWindow>
#include <QtTest>

namespace zolt::test {

// A left-button click at `at` in w's coordinates (its centre by default).
inline void press(QWidget* w, QPoint at = QPoint(-1, -1)) {
    if (at == QPoint(-1, -1)) at = w->rect().center();
    QWidget* top = w->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, at));
}

// A click in a table's cell.
inline void press_cell(QAbstractItemView* t, int row, int column) {
    press(t->viewport(), t->visualRect(t->model()->index(row, column)).center());
}

}  // namespace zolt::test
