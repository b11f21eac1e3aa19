// The All VPN Users table and its Revoke action.
#pragma once

#include <QString>

namespace zolt {

struct TableClick;

void update_all_users_table();
void on_all_users_table_click(const TableClick& event);
void revoke_record(const QString& record_id, const QString& instance_name, const QString& ip);

}  // namespace zolt
