/*
 * Fills the table of registered users from the register and carries out a revoke on one of its
 * rows. A refresh empties the model, reads the records for the server and company pairs in the
 * local instance file, sorts them and appends one row each; a revoke goes through revoke_owned
 * and, once it has deleted, ends with that same refresh. Code on the worker reaches the widgets
 * through ActionContext::update_view, while the event-thread functions edit the model directly. A
 * row's hidden values are the record id, the server and the address, in that order, and both the
 * click handler and show_connected_ip rely on those positions.
 */
#include "register/users_view.h"

#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>
#include <optional>

#include "app/action_context.h"
#include "app/dialogs.h"
#include "app/program.h"
#include "app/table_click.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "aws/lightsail.h"
#include "instances/instance_list.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

// "Reading the register..." over the empty table while the register is read.
void show_reading(QTableView* table, bool shown) {
    // The label is found again by its object name, so one is created at the first showing and
    // reused after that. Hiding it before it exists does nothing.
    auto* label = table->viewport()->findChild<QLabel*>("reading_register");
    if (!label) {
        if (!shown) return;
        label = new QLabel("Reading the register...", table->viewport());
        label->setObjectName("reading_register");
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("color: #666;");
        // A widget takes a single layout, so one already on the viewport is reused instead of
        // being given a rival.
        QLayout* layout = table->viewport()->layout();
        if (!layout) layout = new QVBoxLayout(table->viewport());
        layout->addWidget(label);
    }
    label->setVisible(shown);
    // What stood in the way is shown again if this read fails too.
    if (shown)
        if (auto* problem = table->viewport()->findChild<QWidget*>("register_problem"))
            problem->hide();
}

// Ties the label to a scope: however the refresh leaves it, by return or by exception, the
// destructor hides the label again. The context and the table must outlive it.
struct ReadingShown {
    ReadingShown(ActionContext& context, QTableView* table) : context_(context), table_(table) {
        context_.update_view([this] { show_reading(table_, true); });
    }
    ~ReadingShown() {
        context_.update_view([this] { show_reading(table_, false); });
    }
    ActionContext& context_;
    QTableView* table_;
};

}  // namespace

TableRow users_row(VpnUserRecord&& r) {
    // Must come before the moves below, because it reads the record while its texts are still in
    // place.
    std::string ip = shown_ip(r);
    std::vector<std::string> cells(std::size(USERS_COLUMNS));
    // Copied, not moved: the server is needed once more as the second hidden value.
    cells[column(UsersColumn::server)] = r.server;
    cells[column(UsersColumn::company)] = r.company;
    cells[column(UsersColumn::name)] = std::move(r.userName);
    cells[column(UsersColumn::email)] = std::move(r.userEmail);
    cells[column(UsersColumn::ip)] = ip;
    cells[column(UsersColumn::country)] = std::move(r.country);
    cells[column(UsersColumn::action)] = "Revoke";
    return {std::move(cells), {std::move(r.id), std::move(r.server), std::move(ip)}};
}

void refresh_all_users(MainWindow& window, ActionContext& context, bool on_status_line) {
    RowTableModel* model = window.widgets().all_users_model;
    // The old rows go first, so a read that fails or is cancelled leaves an empty table and no
    // stale users.
    context.update_view([model] { model->clear_rows(); });
    Program& program = window.program();
    const auto pairs = local_pairs(load_instances(program.settings.INSTANCE_FILE));
    if (pairs.empty()) {
        context.update_view([&window] { window.register_read(); });  // nothing to read
        return;
    }
    // Made only when there is something to read, so an empty local list shows no reading label.
    ReadingShown reading(context, window.widgets().all_users_table);
    std::vector<VpnUserRecord> records;
    try {
        std::optional<StepText> step;
        // The step text lives inside the try block, so it has ended before the handler reports a
        // failure.
        if (on_status_line) step.emplace(context, "Reading the register...");
        records = program.table.read_all_records(&pairs);
    } catch (const std::exception& e) {
        report_failure(context, "Error scanning DynamoDB:", e, "Error reading DynamoDB: ");
        const QString problem =
            "Could not read the register: " + QString::fromUtf8(e.what()) + " —";
        context.update_view([&window, &problem] { window.show_register_problem(problem, true); });
        return;
    }
    // A cancel leaves by exception here, before any row is added; unwinding still hides the
    // reading label.
    aws::throw_if_cancelled();
    context.update_view([&window] { window.register_read(); });
    std::vector<TableRow> rows;
    for (auto& r : sort_records(std::move(records))) rows.push_back(users_row(std::move(r)));
    // The lambda borrows rows from this frame, so it has to have run before the function returns.
    context.update_view([model, &rows] { model->append_rows(std::move(rows)); });
}

void update_all_users_table(MainWindow& window) {
    window.run([&window](ActionContext& context) { refresh_all_users(window, context, true); });
}

void keep_local_users(MainWindow& window) {
    RowTableModel* model = window.widgets().all_users_model;
    const auto pairs = local_pairs(load_instances(window.program().settings.INSTANCE_FILE));
    std::vector<TableRow> kept;
    for (int r = 0; r < model->rowCount(); ++r) {
        TableRow row = model->row(r);
        const InstancePair pair{row.cells[column(UsersColumn::server)],
                                row.cells[column(UsersColumn::company)]};
        if (pairs.contains(pair)) kept.push_back(std::move(row));
    }
    // The kept rows are a subset in the same order, so an equal count means that none was dropped.
    // With 5 of 5 kept the model is left untouched; with 4 of 5 it is rebuilt.
    if (static_cast<int>(kept.size()) == model->rowCount()) return;
    model->clear_rows();
    model->append_rows(std::move(kept));
}

void show_connected_ip(MainWindow& window, const std::string& record_id, const std::string& ip) {
    RowTableModel* model = window.widgets().all_users_model;
    for (int r = 0; r < model->rowCount(); ++r) {
        TableRow row = model->row(r);
        if (row.hidden.empty() || row.hidden[0] != record_id) continue;
        row.cells[column(UsersColumn::ip)] = ip;
        // The hidden copy must change with the visible cell, since a click passes this one to
        // revoke_record.
        row.hidden[2] = ip;
        model->replace_row(r, std::move(row));
    }
}

void on_all_users_table_click(MainWindow& window, const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (!hit.in(column(UsersColumn::action))) return;
    // value() gives an empty string for a position the list does not have, where indexing would be
    // out of range.
    const QStringList hidden = window.widgets().all_users_model->hidden(hit.row);
    revoke_record(window, hidden.value(0), hidden.value(1), hidden.value(2));
}

namespace {

// On the actions' thread.
void revoke_confirmed(MainWindow& window, ActionContext& context, const std::string& record_id,
                      const std::string& instance_name, const std::string& ip) {
    Program& program = window.program();
    aws::LightsailClient client(program.client_config());
    RevokeOwnedOutcome result = revoke_owned(
        client, program.table, record_id, instance_name, ip,
        [&context](const std::string& text) { context.progress(text); }, true);
    if (!result.deleted) {
        // The failure is on the console already.
        context.failed(shown_failure_text("Error: ", result.text), result.details);
        return;
    }
    context.outcome(result.text, Tone::removal);
    // Released before the refresh, so the lease is not held while the register is read.
    result.lease_back.reset();  // given back once the text is shown
    refresh_all_users(window, context);
}

}  // namespace

void revoke_record(MainWindow& window, const QString& record_id, const QString& instance_name,
                   const QString& ip) {
    if (window.action_running()) return;  // its cell is grey
    if (!window.dialogs().ask_yes_no(
            "Revoke", "Remove this VPN access for " + instance_name + " - " + ip + "?"))
        return;
    // The texts are copied into the action as std::string, because it may still need them after
    // this function and its QString references are gone.
    window.run(
        [&window, id = record_id.toStdString(), server = instance_name.toStdString(),
         address = ip.toStdString()](ActionContext& context) {
            revoke_confirmed(window, context, id, server, address);
        },
        instance_name);
}

}  // namespace zolt
