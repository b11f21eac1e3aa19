#include "app/row_table_model.h"

#include <QColor>

#include "app/action_runner.h"

namespace zolt {

QStringList column_headings(std::span<const Column> columns) {
    QStringList out;
    for (const Column& c : columns) out << QString(c.heading);
    return out;
}

RowTableModel::RowTableModel(QStringList columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

int RowTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RowTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant RowTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        const auto& cells = rows_[static_cast<size_t>(index.row())].cells;
        const auto column = static_cast<size_t>(index.column());
        return column < cells.size() ? QString::fromStdString(cells[column]) : QString();
    }
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    if (role == Qt::ForegroundRole && !actions_enabled_ && index.column() == columnCount() - 1)
        return QColor("#9e9e9e");
    return {};
}

QVariant RowTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < columns_.size())
        return columns_[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

namespace {

QStringList to_list(const std::vector<std::string>& texts) {
    QStringList out;
    for (const auto& t : texts) out << QString::fromStdString(t);
    return out;
}

}  // namespace

QStringList RowTableModel::cells(int index) const { return to_list(row(index).cells); }

QStringList RowTableModel::hidden(int index) const { return to_list(row(index).hidden); }

void RowTableModel::set_actions_enabled(bool enabled) {
    assert_event_thread("RowTableModel::set_actions_enabled");
    if (enabled == actions_enabled_) return;
    actions_enabled_ = enabled;
    if (!rows_.empty())
        emit dataChanged(index(0, columnCount() - 1), index(rowCount() - 1, columnCount() - 1),
                         {Qt::ForegroundRole});
}

void RowTableModel::clear_rows() {
    assert_event_thread("RowTableModel::clear_rows");
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

void RowTableModel::replace_row(int index, TableRow row) {
    rows_.at(static_cast<size_t>(index)) = std::move(row);
    emit dataChanged(this->index(index, 0), this->index(index, columnCount() - 1));
}

void RowTableModel::append_rows(std::vector<TableRow> rows) {
    assert_event_thread("RowTableModel::append_rows");
    if (rows.empty()) return;
    int at = rowCount();
    beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
    endInsertRows();
}

}  // namespace zolt
