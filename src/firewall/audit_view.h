// "Audit": the selected instance's 443/tcp allow-list beside the register, in a dialog, with
// Remove for ranges that nobody registered, Remove stale for ranges whose owners stay away, and
// Copy as CSV.
#pragma once

#include <QString>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/failure.h"
#include "app/row_table_model.h"
#include "firewall/audit.h"

class QDialog;
class QLabel;
class QPushButton;
class QTableView;

namespace zolt {

class ActionContext;
class MainWindow;
struct TableClick;

// The audit table's columns: the core's (audit_columns, audit_cells), then "Action".
enum class AuditColumn { range, name, company, email, registered, last_connected, remark, action };
inline constexpr Column AUDIT_COLUMNS[] = {{audit_columns[0], 140}, {audit_columns[1], 110},
                                           {audit_columns[2], 90},  {audit_columns[3], 175},
                                           {audit_columns[4], 90},  {audit_columns[5], 100},
                                           {audit_columns[6], 215}, {"Action", 60}};
static_assert(std::size(AUDIT_COLUMNS) == audit_columns.size() + 1);
inline int column(AuditColumn c) { return static_cast<int>(c); }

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

// The window's audit dialog and the rows it shows. Event thread, but for the actions' work.
class AuditView {
public:
    explicit AuditView(MainWindow& window) : window_(window) {}

    // The "Audit" button: reads the rule, the register and this machine's address, then shows
    // them.
    void open();
    void on_table_click(const TableClick& event);
    // Takes a range that nobody registered off the audited instance's rule, then audits again.
    void remove_range(const QString& range);
    void copy_csv();
    // "Remove stale": asks, then takes every stale range off in one update (records stay), then
    // audits again.
    void remove_stale();

    const AuditWidgets& widgets() const { return w_; }

private:
    struct Data;
    Data read(ActionContext& context, const std::string& server);
    void audit_server(ActionContext& context, const std::string& server);
    void show_after_removal(ActionContext& context, const QString& server, const QString& outcome,
                            const std::optional<FailureDetails>& failure);
    void remove_confirmed(ActionContext& context, const QString& server, const QString& range);
    void remove_stale_confirmed(ActionContext& context, const QString& server,
                                const std::vector<std::string>& ranges, int stale_days);
    void build(const QString& server);
    void fill(const Data& data);
    void close();
    void enable_remove_stale(bool busy);

    MainWindow& window_;
    AuditWidgets w_;
    // The rows the dialog shows, for Copy.
    std::vector<AuditRow> shown_rows_;
};

}  // namespace zolt
