// The All VPN Users table and its Revoke action.
#pragma once

#include <QString>
#include <string>

namespace zolt {

struct TableClick;

void update_all_users_table();
// After a Connect: the record's row shows the address it claims now, and a Revoke of that row
// names it. On the event thread.
void show_connected_ip(const std::string& record_id, const std::string& ip);
void on_all_users_table_click(const TableClick& event);
void revoke_record(const QString& record_id, const QString& instance_name, const QString& ip);

}  // namespace zolt
