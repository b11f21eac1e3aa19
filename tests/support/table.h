// What a table model shows, as the view asks for it.
#pragma once

#include <QAbstractItemModel>
#include <QStringList>

namespace zolt::test {

// The display texts of one row.
inline QStringList shown_row(const QAbstractItemModel* model, int row) {
    QStringList out;
    for (int c = 0; c < model->columnCount(); ++c)
        out << model->data(model->index(row, c), Qt::DisplayRole).toString();
    return out;
}

// The column headings.
inline QStringList headings(const QAbstractItemModel* model) {
    QStringList out;
    for (int c = 0; c < model->columnCount(); ++c)
        out << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return out;
}

}  // namespace zolt::test
