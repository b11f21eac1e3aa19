// Presses as a person makes them: at a point on the screen, sent to the top-level window, so that
// Qt routes them to whatever widget is there.
#pragma once

#include <QAbstractItemView>
#include <QPoint>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace zolt::test {

// A press and release of `button` (the primary one unless told) at `local` (in w's
// coordinates), delivered to w's top-level window: the main window, or a dialog's own.
inline void click_at(QWidget* w, QPoint local, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* top = w->window();
    const QPoint at = w->mapTo(top, local);
    QTest::mouseClick(top->windowHandle(), button, {}, at);
}

// The same at w's centre.
inline void click_centre(QWidget* w) { click_at(w, w->rect().center()); }

// The same at the centre of a table's cell.
inline void click_cell(QAbstractItemView* t, int row, int column) {
    click_at(t->viewport(), t->visualRect(t->model()->index(row, column)).center());
}

}  // namespace zolt::test
