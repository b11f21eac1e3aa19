// The two views of the local instance list: the selector and the Local Instances table.
#pragma once

#include <QString>

namespace zolt {

struct TableClick;

void populate_instance_dropdown();
void update_local_table();
void on_local_table_click(const TableClick& event);
// record_id holds an instance key.
void delete_local_instance(const QString& record_id);

}  // namespace zolt
