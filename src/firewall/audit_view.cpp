/*
 * Shows the audit of one server in a dialog and carries out the removals started from it. The
 * event thread opens the dialog, asks the questions and starts actions through window_.run; the
 * actions' thread does the network work and touches widgets only inside update_view. An audit goes
 * read, build, fill, and each removal ends in show_after_removal, which reads everything again and
 * refills the open dialog. w_ and shown_rows_ are the shared state: they describe the dialog now
 * open and are reset together when it goes, so code that runs after a wait has to check w_.dialog
 * first.
 */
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

#include "app/action_context.h"
#include "app/action_runner.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/status_line.h"
#include "app/table_click.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "aws/lightsail.h"
#include "firewall/audit.h"
#include "firewall/lease.h"
#include "firewall/revoke.h"
#include "instances/instance_list.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QString stale_count(size_t n) {
    return QString::number(n) + (n == 1 ? " stale range" : " stale ranges");
}

}  // namespace

// One reading of everything the audit needs, collected on the actions' thread and handed whole to
// fill, so that the summary and the rows come from the same moment.
struct AuditView::Data {
    PortRule rule;
    std::vector<VpnUserRecord> records;
    std::string my_ip;
    std::string ip_error;
    std::int64_t now = 0;  // Unix seconds by the services' clock, which ages are judged by
};

// One GetInstancePortStates and one full read of the register; either failing throws. The
// address lookup only adds "this machine": its failure is printed and shown in the summary.
AuditView::Data AuditView::read(ActionContext& context, const std::string& server) {
    Program& program = window_.program();
    Data data;
    context.progress("Reading the allow-list of " + server + "...");
    {
        // The block ends the client's life before the register is read.
        aws::LightsailClient client(program.client_config());
        data.rule = read_rule(client, server);
    }
    context.progress("Reading the register...");
    data.records = program.table.read_all_records();
    // The scan has taught the register client the services' clock.
    data.now = service_now_ms(program.table) / 1000;
    // Records of this server whose times lie ahead of the services' clock are reported on the
    // console only; they stay in the data.
    for (const auto& r : data.records)
        if (r.server == server)
            if (auto line = future_time_line(r, data.now); !line.empty()) print_line(line);
    try {
        // On failure my_ip stays empty, which audit_summary takes as unknown and explains with
        // ip_error. The audit itself goes on.
        data.my_ip = lookup_public_ip(context, program.lookup_config());
    } catch (const std::exception& e) {
        data.ip_error = e.what();
        print_line(std::string("Audit of ") + server +
                   " without this machine's address: " + e.what());
        print_trace("audit_allow_list", e);
    }
    // The catch above turns exceptions from the lookup into a mere note, so cancellation is tested
    // once more before the data is returned as complete.
    aws::throw_if_cancelled();
    return data;
}

// Needs both an idle runner and at least one stale row, so it has to be called again whenever
// either changes: from fill after new rows, and from the busy_changed handler.
void AuditView::enable_remove_stale(bool busy) {
    w_.remove_stale_btn->setEnabled(!busy && !stale_ranges(shown_rows_).empty());
}

void AuditView::close() {
    if (!w_.dialog) return;
    QDialog* d = w_.dialog;
    // The pointers are cleared before the dialog is destroyed. Its destroyed handler then finds
    // another dialog, or none, in w_ and leaves that state alone.
    w_ = AuditWidgets{};
    shown_rows_.clear();
    d->hide();
    d->deleteLater();  // may be inside one of its own events
}

void AuditView::build(const QString& server) {
    auto* d = new QDialog(window_.widgets().root);
    // Closing the window deletes the dialog too, so the Close button needs no cleanup of its own;
    // the destroyed handler below clears the state.
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Audit - " + server);
    d->resize(1000, 400);
    QObject::connect(d, &QObject::destroyed, [this, d] {
        // An old dialog may be destroyed after its successor was built, because close defers the
        // deletion. Without this comparison it would wipe the new dialog's pointers and rows.
        if (w_.dialog == d) {
            w_ = AuditWidgets{};
            shown_rows_.clear();
        }
    });
    auto* box = new QVBoxLayout(d);
    auto* summary = new QLabel(d);
    // The summary can contain an error message from the address lookup, and plain text keeps any
    // markup in it from being interpreted.
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(summary);

    auto* t = new QTableView(d);
    // The model belongs to the table and the table to the dialog, so all of them go when the
    // dialog does.
    auto* model = new RowTableModel(column_headings(AUDIT_COLUMNS), t);
    t->setModel(model);
    t->setAccessibleName("Audit of " + server);
    t->verticalHeader()->hide();
    // Rows grow with their content because a range with several owners has one line per owner.
    // Word wrap is off below, so only those line breaks add height.
    t->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setWordWrap(false);
    t->horizontalHeader()->setSectionsClickable(false);
    for (int i = 0; i < static_cast<int>(std::size(AUDIT_COLUMNS)); ++i)
        t->setColumnWidth(i, AUDIT_COLUMNS[i].width);
    // The remark column takes whatever width is left, so its number in AUDIT_COLUMNS does not fix
    // its size.
    t->horizontalHeader()->setSectionResizeMode(column(AuditColumn::remark), QHeaderView::Stretch);
    bind_table_click(t, window_.runner(), [this](const TableClick& e) { on_table_click(e); });
    box->addWidget(t, 1);
    // The dialog can be built while an action runs, as the audit that opens it is one itself, so
    // the cells start in the runner's present state.
    model->set_actions_enabled(!window_.action_running());

    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton("Copy", d);
    copy->setToolTip("Copy the table as CSV");
    auto* close = new QPushButton("Close", d);
    auto* stale = new QPushButton("Remove stale", d);
    stale->setToolTip(
        "Take every range whose owners have not connected for a long time off the "
        "allow-list");
    QObject::connect(copy, &QPushButton::clicked, [this] { copy_csv(); });
    QObject::connect(stale, &QPushButton::clicked, [this] { remove_stale(); });
    QObject::connect(close, &QPushButton::clicked, d, &QDialog::close);
    buttons->addWidget(copy);
    buttons->addWidget(stale);
    buttons->addStretch(1);
    buttons->addWidget(close);
    box->addLayout(buttons);

    // The order must match the members of AuditWidgets. The three buttons share a type, so
    // swapping two of them would compile and leave, say, the wrong one greyed out.
    w_ = {d, summary, t, model, copy, close, stale, server};
    enable_remove_stale(window_.action_running());
    // Remove and Remove stale start actions: grey while one runs.
    QObject::connect(&window_.runner(), &ActionRunner::busy_changed, model,
                     [this, model](bool busy) {
                         // The model is the connection's context object, so the connection ends
                         // with it. An old dialog awaiting deletion can still get the signal,
                         // hence the check before the current dialog's button is touched.
                         model->set_actions_enabled(!busy);
                         if (w_.model == model) enable_remove_stale(busy);
                     });
}

void AuditView::fill(const Data& data) {
    // The server comes from w_, so build must have run before the first fill.
    const std::string server = w_.instance.toStdString();
    // These rows are kept because Copy and Remove stale work from them rather than from the
    // table's text.
    shown_rows_ = audit_rows(data.rule, data.records, server, data.my_ip, data.now,
                             window_.program().settings.stale_days);
    w_.summary->setText(q(audit_summary(data.rule, data.my_ip, data.ip_error)));
    std::vector<TableRow> rows;
    for (const auto& row : shown_rows_) {
        // audit_cells gives the seven shared columns and the action cell is the eighth. The range
        // also goes in as a hidden value, which on_table_click reads back.
        std::vector<std::string> cells = audit_cells(row);
        cells.push_back(row.removable() ? "Remove" : "");
        rows.push_back({std::move(cells), {row.range}});
    }
    w_.model->clear_rows();
    w_.model->append_rows(std::move(rows));
    // The new rows may have gained or lost stale ranges, so the button is judged afresh.
    enable_remove_stale(window_.action_running());
}

// On the actions' thread: after a removal the outcome, with the failure's details when it failed.
void AuditView::show_after_removal(ActionContext& context, const QString& server,
                                   const QString& outcome,
                                   const std::optional<FailureDetails>& failure) {
    // Held back until the second read is over, so that the read's progress messages do not replace
    // the outcome.
    auto show_outcome = [&] {
        if (failure)
            context.failed(outcome.toStdString(), *failure);
        else
            context.outcome(outcome.toStdString(), Tone::removal);
    };
    // Closed meanwhile: nothing to show the rule in.
    bool open = false;
    // The lambda writes to a local variable that is read right after, so this relies on
    // update_view returning only once it has run.
    context.update_view([&] { open = w_.dialog != nullptr; });
    if (!open) {
        show_outcome();
        return;
    }
    // Whatever happened, the dialog shows the rule as it is now.
    try {
        // The dialog may be closed during this read, which is why w_.dialog is tested again before
        // the refill.
        Data data = read(context, server.toStdString());
        context.update_view([&] {
            if (w_.dialog) fill(data);
        });
    } catch (const std::exception& e) {
        // The rows shown predate the removal and could not be refreshed, so the dialog is closed
        // rather than left with them. The removal's outcome is put in front of the read error, so
        // both are reported.
        context.update_view([this] { close(); });
        report_failure(context, "Error in audit_allow_list:", e,
                       (outcome + "; reading it again: Error: ").toStdString());
        return;
    }
    show_outcome();
}

// On the actions' thread.
void AuditView::audit_server(ActionContext& context, const std::string& server) {
    // Everything is read before any widget exists, so a failed audit opens no dialog.
    Data data;
    try {
        data = read(context, server);
    } catch (const std::exception& e) {
        report_failure(context, "Error in audit_allow_list:", e);
        return;
    }
    context.update_view([&] {
        window_.status().show_message(QString());
        // build comes first because fill writes into the widgets and reads the server name that it
        // stores.
        build(q(server));
        fill(data);
        w_.dialog->show();
        w_.dialog->raise();
        w_.dialog->activateWindow();
        w_.close_btn->setFocus();
    });
}

// On the actions' thread.
void AuditView::remove_confirmed(ActionContext& context, const QString& server,
                                 const QString& range) {
    QString outcome;
    std::optional<FailureDetails> failure;
    {
        Program& program = window_.program();
        aws::LightsailClient client(program.client_config());
        // The zolt:: qualifier is needed: inside the class, the plain name would find the member
        // that asks the question.
        RevokeResult result =
            zolt::remove_range(client, &program.table, server.toStdString(), range.toStdString(),
                               [&context](const std::string& text) { context.progress(text); });
        if (result.outcome == RevokeOutcome::changed) {
            outcome = "⛔ Removed " + range + " from " + server;
        } else {
            // remove_range has printed its console line and the details already.
            outcome = q(shown_failure_text("Error: ", result.error));
            // The details mark the outcome as a failure for show_after_removal, which picks the
            // way to report it by their presence.
            failure = result.details;
        }
    }
    show_after_removal(context, server, outcome, failure);
}

// On the actions' thread.
void AuditView::remove_stale_confirmed(ActionContext& context, const QString& server,
                                       const std::vector<std::string>& ranges, int stale_days) {
    QString outcome;
    std::optional<FailureDetails> failure;
    {
        Program& program = window_.program();
        aws::LightsailClient client(program.client_config());
        // The ranges are those the user saw, and stale_days goes along with them. What was taken
        // off is read from the result and can be less than what was asked for.
        RevokeResult result =
            zolt::remove_stale(client, program.table, server.toStdString(), ranges, stale_days,
                               [&context](const std::string& text) { context.progress(text); });
        if (result.outcome == RevokeOutcome::changed) {
            // A successful call may have removed nothing, so the message depends on this list and
            // counts it, not the ranges passed in: 3 asked for and 2 taken off reads "2 stale
            // ranges".
            const auto& removed = result.update.change.remove;
            outcome = removed.empty()
                          ? "📌 Nothing removed from " + server +
                                ": each of those ranges has an owner who connected recently"
                          : "⛔ Removed " + stale_count(removed.size()) + " from " + server;
        } else {
            outcome = q(shown_failure_text("Error: ", result.error));
            failure = result.details;
        }
    }
    show_after_removal(context, server, outcome, failure);
}

void AuditView::open() {
    const std::optional<QString> selection = window_.selected_instance();
    if (!selection) return;
    // Any earlier dialog goes at once, before the new reading starts, so the old server's rows
    // cannot be acted on meanwhile.
    close();
    // The selection is a combined key, of which the audit needs only the first part, the server.
    const std::string server = split_instance_key(selection->toStdString()).first;
    window_.run([this, server](ActionContext& context) { audit_server(context, server); });
}

void AuditView::on_table_click(const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (!hit.in(column(AuditColumn::action))) return;
    // The text must stay the same as the one fill writes. An empty action cell means the row is
    // not removable, and clicking it does nothing.
    if (w_.model->cells(hit.row).value(column(AuditColumn::action)) != "Remove") return;
    remove_range(w_.model->hidden(hit.row).value(0));
}

// An action like the others: the question on the event thread, then the change and the audit's
// second read on the actions' thread.
void AuditView::remove_range(const QString& range) {
    if (window_.action_running()) return;  // its cell is grey
    // Copied before the question is asked, since w_ may be reset while the question is open. The
    // action then captures its own copies of server and range.
    const QString server = w_.instance;
    if (!window_.dialogs().ask_yes_no(
            "Revoke", "Remove " + range + " from the allow-list of " + server + "?"))
        return;
    window_.run(
        [this, server, range](ActionContext& context) { remove_confirmed(context, server, range); },
        server);
}

// Like Remove: the question here, the update and the audit's second read on the actions' thread.
void AuditView::remove_stale() {
    if (!w_.dialog || window_.action_running()) return;  // the button is grey while one runs
    const QString server = w_.instance;
    // The list is fixed before the question, so the action receives exactly the ranges the user
    // was shown, even if shown_rows_ changes in between.
    const std::vector<std::string> ranges = stale_ranges(shown_rows_);
    if (ranges.empty()) return;
    QStringList listed;
    for (const auto& r : ranges) listed << q(r);
    if (!window_.dialogs().ask_yes_no("Revoke", "Remove " + stale_count(ranges.size()) +
                                                    " from the allow-list of " + server + "?\n" +
                                                    listed.join(", ")))
        return;
    // Read here on the event thread and passed by value, so the action does not read the settings
    // itself.
    const int stale_days = window_.program().settings.stale_days;
    window_.run(
        [this, server, ranges, stale_days](ActionContext& context) {
            remove_stale_confirmed(context, server, ranges, stale_days);
        },
        server);
}

void AuditView::copy_csv() {
    if (!w_.dialog) return;
    // The CSV is made from the stored rows, so it has the seven audit columns and no action
    // column.
    QGuiApplication::clipboard()->setText(q(audit_csv(shown_rows_)));
    window_.status().show_message("✅ Copied the audit of " + w_.instance + " as CSV",
                                  Tone::success);
}

}  // namespace zolt
