#include "firewall/audit_view.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/action_runner.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/row_table_model.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "aws/lightsail.h"
#include "firewall/audit.h"
#include "instances/instance_list.h"
#include "platform/clock.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

AuditWidgets audit_ui;
const QStringList audit_table_columns = [] {
    QStringList out;
    for (const char* c : audit_columns) out << QString(c);
    return out << "Action";
}();

namespace {

// The rows the dialog shows, for Copy.
std::vector<AuditRow> shown_rows;

QString q(const std::string& s) { return QString::fromStdString(s); }

struct AuditData {
    PortRule rule;
    std::vector<VpnUserRecord> records;
    std::string my_ip;
    std::string ip_error;
};

// One GetInstancePortStates and one full read of the register; either failing throws. The
// address lookup only adds "this machine": its failure is printed and shown in the summary.
AuditData read_audit(const std::string& server) {
    AuditData data;
    show_message(q("Reading the allow-list of " + server + "..."), "black");
    {
        aws::LightsailClient client(program().settings.client_config());
        data.rule = read_rule(client, server);
    }
    show_message("Reading the register...", "black");
    data.records = program().table.read_all_records();
    try {
        data.my_ip = lookup_public_ip();
    } catch (const std::exception& e) {
        data.ip_error = e.what();
        print_line(std::string("Audit of ") + server +
                   " without this machine's address: " + e.what());
        print_trace("audit_allow_list", e);
    }
    aws::throw_if_cancelled();
    return data;
}

void enable_remove_stale(bool busy) {
    audit_ui.remove_stale_btn->setEnabled(!busy && !stale_ranges(shown_rows).empty());
}

void close_audit_dialog() {
    if (!audit_ui.dialog) return;
    QDialog* d = audit_ui.dialog;
    audit_ui = AuditWidgets{};
    shown_rows.clear();
    d->hide();
    d->deleteLater();  // may be inside one of its own events
}

void build_audit_dialog(const QString& server) {
    auto* d = new QDialog(ui.root);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Audit - " + server);
    d->resize(1000, 400);
    QObject::connect(d, &QObject::destroyed, [d] {
        if (audit_ui.dialog == d) {
            audit_ui = AuditWidgets{};
            shown_rows.clear();
        }
    });
    auto* box = new QVBoxLayout(d);
    auto* summary = new QLabel(d);
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(summary);

    auto* t = new QTableView(d);
    auto* model = new RowTableModel(audit_table_columns, t);
    t->setModel(model);
    t->setAccessibleName("Audit of " + server);
    t->verticalHeader()->hide();
    t->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setWordWrap(false);
    t->horizontalHeader()->setSectionsClickable(false);
    const int widths[] = {140, 110, 90, 175, 90, 100, 215, 60};
    for (int i = 0; i < 8; ++i) t->setColumnWidth(i, widths[i]);
    t->horizontalHeader()->setSectionResizeMode(6, QHeaderView::Stretch);
    bind_table_click(t, on_audit_table_click);
    box->addWidget(t, 1);
    model->set_actions_enabled(!action_running());

    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton("Copy", d);
    copy->setToolTip("Copy the table as CSV");
    auto* close = new QPushButton("Close", d);
    auto* stale = new QPushButton("Remove stale", d);
    stale->setToolTip(
        "Take every range whose owners have not connected for a long time off the "
        "allow-list");
    QObject::connect(copy, &QPushButton::clicked, [] { copy_audit_csv(); });
    QObject::connect(stale, &QPushButton::clicked, [] { remove_stale_ranges(); });
    QObject::connect(close, &QPushButton::clicked, d, &QDialog::close);
    buttons->addWidget(copy);
    buttons->addWidget(stale);
    buttons->addStretch(1);
    buttons->addWidget(close);
    box->addLayout(buttons);

    audit_ui = {d, summary, t, model, copy, close, stale, server};
    enable_remove_stale(action_running());
    // Remove and Remove stale start actions: grey while one runs.
    QObject::connect(action_runner(), &ActionRunner::busy_changed, model, [model](bool busy) {
        model->set_actions_enabled(!busy);
        if (audit_ui.model == model) enable_remove_stale(busy);
    });
}

void fill_audit_dialog(const AuditData& data) {
    const std::string server = audit_ui.instance.toStdString();
    shown_rows = audit_rows(data.rule, data.records, server, data.my_ip, unix_seconds_now(),
                            program().settings.stale_days);
    audit_ui.summary->setText(q(audit_summary(data.rule, data.my_ip, data.ip_error)));
    std::vector<TableRow> rows;
    for (const auto& row : shown_rows) {
        std::vector<std::string> cells = audit_cells(row);
        cells.push_back(row.removable() ? "Remove" : "");
        rows.push_back({std::move(cells), {row.range}});
    }
    audit_ui.model->clear_rows();
    audit_ui.model->append_rows(std::move(rows));
    enable_remove_stale(action_running());
}

// On the actions' thread: after a removal the outcome, with the failure's details when it failed.
void show_after_removal(const QString& server, const QString& outcome,
                        const std::optional<FailureDetails>& failure) {
    auto show_outcome = [&] {
        if (failure)
            show_failure(outcome, *failure);
        else
            show_message(outcome, "red");
    };
    // Closed meanwhile: nothing to show the rule in.
    if (!on_event_thread([] { return audit_ui.dialog != nullptr; })) {
        show_outcome();
        return;
    }
    // Whatever happened, the dialog shows the rule as it is now.
    try {
        AuditData data = read_audit(server.toStdString());
        on_event_thread([&] {
            if (audit_ui.dialog) fill_audit_dialog(data);
        });
    } catch (const std::exception& e) {
        on_event_thread([] { close_audit_dialog(); });
        report_failure("Error in audit_allow_list:", e, outcome + "; reading it again: Error: ");
        return;
    }
    show_outcome();
}

// On the actions' thread.
void audit_server(const std::string& server) {
    AuditData data;
    try {
        data = read_audit(server);
    } catch (const std::exception& e) {
        report_failure("Error in audit_allow_list:", e);
        return;
    }
    on_event_thread([&] {
        show_message(QString());
        build_audit_dialog(q(server));
        fill_audit_dialog(data);
        audit_ui.dialog->show();
        audit_ui.dialog->raise();
        audit_ui.dialog->activateWindow();
        audit_ui.close_btn->setFocus();
    });
}

// On the actions' thread.
void remove_confirmed(const QString& server, const QString& range) {
    QString outcome;
    std::optional<FailureDetails> failure;
    {
        aws::LightsailClient client(program().settings.client_config());
        RevokeResult result =
            remove_range(client, &program().table, server.toStdString(), range.toStdString(),
                         [](const std::string& text) { show_message(q(text), "black"); });
        if (result.outcome == RevokeOutcome::changed) {
            outcome = "⛔ Removed " + range + " from " + server;
        } else {
            // remove_range has printed its console line and the details already.
            outcome = q(shown_failure_text("Error: ", result.error));
            failure = result.details;
        }
    }
    show_after_removal(server, outcome, failure);
}

// On the actions' thread.
void remove_stale_confirmed(const QString& server, const std::vector<std::string>& ranges,
                            int stale_days) {
    QString outcome;
    std::optional<FailureDetails> failure;
    {
        aws::LightsailClient client(program().settings.client_config());
        RevokeResult result =
            remove_stale(client, program().table, server.toStdString(), ranges, stale_days,
                         [](const std::string& text) { show_message(q(text), "black"); });
        if (result.outcome == RevokeOutcome::changed) {
            const auto& removed = result.update.change.remove;
            outcome =
                "⛔ Removed " + QString::number(removed.size()) + " stale ranges from " + server;
        } else {
            outcome = q(shown_failure_text("Error: ", result.error));
            failure = result.details;
        }
    }
    show_after_removal(server, outcome, failure);
}

}  // namespace

void audit_allow_list() {
    const std::optional<QString> selection = selected_instance();
    if (!selection) return;
    close_audit_dialog();
    const std::string server = split_instance_key(selection->toStdString()).first;
    run_action([server] { audit_server(server); });
}

void on_audit_table_click(const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (hit.row < 0 || hit.column != audit_table_columns.size()) return;
    if (audit_ui.model->cells(hit.row).value(hit.column - 1) != "Remove") return;
    remove_audit_range(audit_ui.model->hidden(hit.row).value(0));
}

// An action like the others: the question on the event thread, then the change and the audit's
// second read on the actions' thread.
void remove_audit_range(const QString& range) {
    if (action_running()) return;  // its cell is grey
    const QString server = audit_ui.instance;
    if (!ask_yes_no("Revoke", "Remove " + range + " from the allow-list of " + server + "?"))
        return;
    run_action([server, range] { remove_confirmed(server, range); }, server);
}

// Like Remove: the question here, the update and the audit's second read on the actions' thread.
void remove_stale_ranges() {
    if (!audit_ui.dialog || action_running()) return;  // the button is grey while one runs
    const QString server = audit_ui.instance;
    const std::vector<std::string> ranges = stale_ranges(shown_rows);
    if (ranges.empty()) return;
    QStringList listed;
    for (const auto& r : ranges) listed << q(r);
    if (!ask_yes_no("Revoke", "Remove " + QString::number(ranges.size()) +
                                  " stale ranges from the allow-list of " + server + "?\n" +
                                  listed.join(", ")))
        return;
    const int stale_days = program().settings.stale_days;
    run_action([server, ranges, stale_days] { remove_stale_confirmed(server, ranges, stale_days); },
               server);
}

void copy_audit_csv() {
    if (!audit_ui.dialog) return;
    QGuiApplication::clipboard()->setText(q(audit_csv(shown_rows)));
    show_message("✅ Copied the audit of " + audit_ui.instance + " as CSV", "green");
}

}  // namespace zolt
