// The two views of the local instance list: the selector and the Local Instances table.
#pragma once

#include <QString>

#include "app/row_table_model.h"

namespace zolt {

class MainWindow;
struct TableClick;

// The Local Instances table's columns, in order; local_row builds the cells.
enum class LocalColumn { instance, company, action };
inline constexpr Column LOCAL_COLUMNS[] = {{"Instance", 300}, {"Company", 220}, {"Action", 80}};
inline int column(LocalColumn c) { return static_cast<int>(c); }

// An instance key's row: its server, its company and "Delete"; the key is hidden.
TableRow local_row(const std::string& key);

void populate_instance_dropdown(MainWindow& window);
void update_local_table(MainWindow& window);
void on_local_table_click(MainWindow& window, const TableClick& event);
// record_id holds an instance key.
void delete_local_instance(MainWindow& window, const QString& record_id);

}  // namespace zolt
