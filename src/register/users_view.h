// The All VPN Users table and its Revoke action.
#pragma once

#include <QString>
#include <string>

#include "app/row_table_model.h"

namespace zolt {

class ActionContext;
class MainWindow;
struct TableClick;
struct VpnUserRecord;

// The All VPN Users table's columns, in order; users_row builds the cells.
enum class UsersColumn { server, company, name, email, ip, country, action };
inline constexpr Column USERS_COLUMNS[] = {{"Server", 160}, {"Company", 160}, {"Name", 160},
                                           {"Email", 240},  {"IP", 120},      {"Country", 120},
                                           {"Action", 120}};
inline int column(UsersColumn c) { return static_cast<int>(c); }

// A record's row (its texts are moved out): the address shown is the one it claims now
// (shown_ip), "Revoke" in the last column; the id, the server and that address are hidden.
TableRow users_row(VpnUserRecord&& record);

// Starts the users refresh as an action (event thread).
void update_all_users_table(MainWindow& window);
// The refresh itself, on the worker: the end of an action that changed the register
// (on_status_line false: the table says that it is being read, and the action's outcome stays on
// the status line), or the whole of the one update_all_users_table starts.
void refresh_all_users(MainWindow& window, ActionContext& context, bool on_status_line = false);
// After a Delete: only the users of the instances still in the local list stay listed, as a
// refresh would list them. On the event thread.
void keep_local_users(MainWindow& window);
// After a Connect: the record's row shows the address it claims now, and a Revoke of that row
// names it. On the event thread.
void show_connected_ip(MainWindow& window, const std::string& record_id, const std::string& ip);

void on_all_users_table_click(MainWindow& window, const TableClick& event);
void revoke_record(MainWindow& window, const QString& record_id, const QString& instance_name,
                   const QString& ip);

}  // namespace zolt
