#include "register/add_action.h"

#include <QLineEdit>

#include "app/diagnostics.h"
#include "app/settings.h"
#include "app/window.h"
#include "firewall/public_ip.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/registration.h"
#include "register/users_view.h"

namespace zolt {

void add_instance() {
    auto value = [](QLineEdit* e) { return e->text().trimmed().toStdString(); };
    const AddEntries entries{value(ui.instance_entry), value(ui.company_entry),
                             value(ui.staff_entry), value(ui.email_entry), value(ui.country_entry)};
    if (!entries_complete(entries)) {
        show_warning("Warning", "Enter all details including company and country!");
        return;
    }
    BusyCursor busy;
    try {
        show_message("Getting your public IP...", "black");
        const std::string ip = fetch_public_ip(settings.lookup_config());
        const AddOutcome added = add_registration(
            entries, ip, *table, settings.INSTANCE_FILE,
            [] {
                populate_instance_dropdown();
                update_local_table();
            },
            [] { show_message("Saving the record...", "black"); });
        if (!added.registration_error.empty())
            print_line("⚠ The registration of " + added.record.userName + " on " +
                       added.record.server + " was not noted on this machine (" +
                       added.registration_error + "): Connect will add addresses only");
        show_message(QString::fromStdString("✅ Instance added: " + added.record.server + " (" +
                                            added.record.ip + ") [not connected yet]"),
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
