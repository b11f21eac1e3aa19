// A table model of text rows, each carrying hidden values for the click handlers.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <span>
#include <string>
#include <vector>

namespace zolt {

// One column of a table, as its view defines it beside the code that builds the cells: the
// heading and the nominal width in pixels.
struct Column {
    const char* heading;
    int width;
};

// The headings of columns, in order.
QStringList column_headings(std::span<const Column> columns);

// Texts are kept as UTF-8 and turned into QStrings only when the view asks for them: a refresh
// of tens of thousands of rows then costs no conversions for rows nobody looks at.
struct TableRow {
    std::vector<std::string> cells;
    std::vector<std::string> hidden;
};

class RowTableModel : public QAbstractTableModel {
public:
    explicit RowTableModel(QStringList columns, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The changes below are the event thread's (the view reads the rows there).
    void clear_rows();
    void append_rows(std::vector<TableRow> rows);  // one insertion for many rows
    const TableRow& row(int index) const { return rows_.at(static_cast<size_t>(index)); }
    QStringList cells(int index) const;
    QStringList hidden(int index) const;
    // Replaces the row's cells and hidden values (same number of cells).
    void replace_row(int index, TableRow row);
    // The last column's cells ("Delete", "Revoke", "Remove") start actions: grey while one runs.
    void set_actions_enabled(bool enabled);

private:
    QStringList columns_;
    std::vector<TableRow> rows_;
    bool actions_enabled_ = true;
};

}  // namespace zolt
