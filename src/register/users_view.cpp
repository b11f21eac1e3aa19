#include "register/users_view.h"

#include <iostream>

#include "app/diagnostics.h"
#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "instances/instance_list.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void update_all_users_table() {
    ui.all_users_model->clear_rows();
    const auto pairs = local_pairs(load_instances(settings.INSTANCE_FILE));
    if (pairs.empty()) return;
    std::vector<VpnUserRecord> records;
    try {
        StepText step("Reading the register...");
        records = table->read_all_records(&pairs);
    } catch (const std::exception& e) {
        report_failure("Error scanning DynamoDB:", e, "Error reading DynamoDB: ");
        return;
    }
    std::vector<TableRow> rows;
    for (auto& r : sort_records(std::move(records))) {
        std::string ip = shown_ip(r);
        rows.push_back({{r.server, r.company, std::move(r.userName), std::move(r.userEmail), ip,
                         std::move(r.country), "Revoke"},
                        {std::move(r.id), std::move(r.server), ip}});
    }
    ui.all_users_model->append_rows(std::move(rows));
}

void on_all_users_table_click(const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (hit.row < 0 || hit.column != 7) return;
    const QStringList hidden = ui.all_users_model->hidden(hit.row);
    revoke_record(hidden.value(0), hidden.value(1), hidden.value(2));
}

void revoke_record(const QString& record_id, const QString& instance_name, const QString& ip) {
    if (!ask_yes_no("Revoke", "Remove this VPN access for " + instance_name + " - " + ip + "?"))
        return;
    BusyCursor busy;
    aws::LightsailClient client(settings.client_config());
    const RevokeOwnedOutcome result = revoke_owned(
        client, *table, record_id.toStdString(), instance_name.toStdString(), ip.toStdString(),
        [](const std::string& text) { show_message(q(text), "black"); });
    if (!result.deleted) {
        // The failure is on the console already.
        show_failure("Error: " + q(result.text), result.details);
        return;
    }
    show_message(q(result.text), "red");
    update_all_users_table();
}

}  // namespace zolt
