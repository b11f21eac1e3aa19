#include "register/users_view.h"

#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>
#include <iostream>

#include "app/action_runner.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/row_table_model.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "instances/instance_list.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// "Reading the register..." over the empty table while the register is read.
void show_reading(bool shown) {
    auto* label = ui.all_users_table->viewport()->findChild<QLabel*>("reading_register");
    if (!label) {
        if (!shown) return;
        label = new QLabel("Reading the register...", ui.all_users_table->viewport());
        label->setObjectName("reading_register");
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("color: #666;");
        auto* layout = new QVBoxLayout(ui.all_users_table->viewport());
        layout->addWidget(label);
    }
    label->setVisible(shown);
}

struct ReadingShown {
    ReadingShown() {
        on_event_thread([] { show_reading(true); });
    }
    ~ReadingShown() {
        on_event_thread([] { show_reading(false); });
    }
};

// On the actions' thread.
void refresh_all_users() {
    on_event_thread([] { ui.all_users_model->clear_rows(); });
    const auto pairs = local_pairs(load_instances(program().settings.INSTANCE_FILE));
    if (pairs.empty()) return;
    ReadingShown reading;
    std::vector<VpnUserRecord> records;
    try {
        StepText step("Reading the register...");
        records = program().table.read_all_records(&pairs);
    } catch (const std::exception& e) {
        report_failure("Error scanning DynamoDB:", e, "Error reading DynamoDB: ");
        return;
    }
    aws::throw_if_cancelled();
    std::vector<TableRow> rows;
    for (auto& r : sort_records(std::move(records))) {
        std::string ip = shown_ip(r);
        rows.push_back({{r.server, r.company, std::move(r.userName), std::move(r.userEmail), ip,
                         std::move(r.country), "Revoke"},
                        {std::move(r.id), std::move(r.server), ip}});
    }
    on_event_thread([&rows] { ui.all_users_model->append_rows(std::move(rows)); });
}

}  // namespace

void update_all_users_table() {
    if (in_event_thread())
        run_action(refresh_all_users);
    else
        refresh_all_users();  // the end of an action
}

void on_all_users_table_click(const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (hit.row < 0 || hit.column != 7) return;
    const QStringList hidden = ui.all_users_model->hidden(hit.row);
    revoke_record(hidden.value(0), hidden.value(1), hidden.value(2));
}

namespace {

// On the actions' thread.
void revoke_confirmed(const QString& record_id, const QString& instance_name, const QString& ip) {
    aws::LightsailClient client(program().settings.client_config());
    const RevokeOwnedOutcome result = revoke_owned(
        client, program().table, record_id.toStdString(), instance_name.toStdString(),
        ip.toStdString(), [](const std::string& text) { show_message(q(text), "black"); });
    if (!result.deleted) {
        // The failure is on the console already.
        show_failure(q(shown_failure_text("Error: ", result.text)), result.details);
        return;
    }
    show_message(q(result.text), "red");
    update_all_users_table();
}

}  // namespace

void revoke_record(const QString& record_id, const QString& instance_name, const QString& ip) {
    if (action_running()) return;  // its cell is grey
    if (!ask_yes_no("Revoke", "Remove this VPN access for " + instance_name + " - " + ip + "?"))
        return;
    run_action([=] { revoke_confirmed(record_id, instance_name, ip); }, instance_name);
}

}  // namespace zolt
