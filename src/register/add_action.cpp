#include "register/add_action.h"

#include <QLineEdit>
#include <algorithm>
#include <chrono>

#include "app/settings.h"
#include "app/window.h"
#include "firewall/public_ip.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/users_view.h"

namespace zolt {

void add_instance() {
    auto value = [](QLineEdit* e) { return e->text().trimmed().toStdString(); };
    const std::string name = value(ui.instance_entry);
    const std::string company_name = value(ui.company_entry);
    const std::string staff_name = value(ui.staff_entry);
    const std::string staff_email = value(ui.email_entry);
    const std::string staff_country = value(ui.country_entry);
    if (name.empty() || company_name.empty() || staff_name.empty() || staff_email.empty() ||
        staff_country.empty()) {
        show_warning("Warning", "Enter all details including company and country!");
        return;
    }
    BusyCursor busy;
    try {
        show_message("Getting your public IP...", "black");
        const std::string ip = fetch_public_ip(settings.lookup_config());

        const std::string local_key = name + "||" + company_name;
        auto data = load_instances(settings.INSTANCE_FILE);
        if (std::find(data.begin(), data.end(), local_key) == data.end()) {
            data.push_back(local_key);
            save_instances(settings.INSTANCE_FILE, data);
            populate_instance_dropdown();
            update_local_table();
        }

        VpnUserRecord record;
        record.id = new_record_id();
        record.server = name;
        record.company = company_name;
        record.userName = staff_name;
        record.userEmail = staff_email;
        record.ip = ip;
        record.country = staff_country;
        record.createdAt = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        show_message("Saving the record...", "black");
        table->put_record(record);

        show_message(QString::fromStdString("✅ Instance added: " + name + " (" + ip +
                                            ") [not connected yet]"),
                     "green");
        for (QLineEdit* e : {ui.instance_entry, ui.staff_entry, ui.email_entry, ui.country_entry,
                             ui.company_entry})
            e->clear();
        update_all_users_table();
    } catch (const std::exception& e) {
        report_failure("Error in add_instance:", e);
    }
}

}  // namespace zolt
