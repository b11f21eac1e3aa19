// "Audit": the selected instance's 443/tcp allow-list beside the register, in a dialog, with
// Remove for ranges that nobody registered, Remove stale for ranges whose owners stay away, and
// Copy as CSV.
#pragma once

#include <QString>

class QDialog;
class QLabel;
class QPushButton;
class QTableView;

namespace zolt {

class RowTableModel;
struct TableClick;

// The open audit dialog; every pointer is null while none is open. A table of declarations,
// one row per widget, like the main window's.
struct AuditWidgets {
    QDialog* dialog = nullptr;
    QLabel* summary = nullptr;
    QTableView* table = nullptr;
    RowTableModel* model = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QPushButton* remove_stale_btn = nullptr;  // enabled while the table shows stale ranges
    QString instance;                         // the server it audits
};
extern AuditWidgets audit_ui;
extern const QStringList audit_table_columns;

// The "Audit" button: reads the rule, the register and this machine's address, then shows them.
void audit_allow_list();
void on_audit_table_click(const TableClick& event);
// Takes a range that nobody registered off the audited instance's rule, then audits again.
void remove_audit_range(const QString& range);
void copy_audit_csv();
// "Remove stale": asks, then takes every stale range off in one update (records stay), then
// audits again.
void remove_stale_ranges();

}  // namespace zolt
