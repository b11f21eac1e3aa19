#include "register/add_action.h"

#include <QLineEdit>

#include "app/action_runner.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/registration.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// On the actions' thread.
void add_entries(const AddEntries& entries) {
    try {
        // Nothing is sent, not even the address lookup, for a region no request could reach.
        if (auto problem = region_problem(program().settings)) throw std::runtime_error(*problem);
        const std::string ip = lookup_public_ip();
        aws::begin_write();  // the local list, then the record
        const AddOutcome added = add_registration(
            entries, ip, program().table, program().settings.INSTANCE_FILE,
            [] {
                on_event_thread([] {
                    populate_instance_dropdown();
                    update_local_table();
                });
            },
            [] { show_message("Saving the record...", "black"); });
        if (!added.registration_error.empty())
            print_line("⚠ The registration of " + added.record.userName + " on " +
                       added.record.server + " was not noted on this machine (" +
                       added.registration_error + "): Connect will add addresses only");
        show_message(QString::fromStdString("✅ Instance added: " + added.record.server + " (" +
                                            added.record.ip + ") [not connected yet]"),
                     "green");
        on_event_thread([] {
            for (QLineEdit* e : {ui.instance_entry, ui.staff_entry, ui.email_entry,
                                 ui.country_entry, ui.company_entry})
                e->clear();
        });
        update_all_users_table();
    } catch (const std::exception& e) {
        report_failure("Error in add_instance:", e);
    }
}

}  // namespace

void add_instance() {
    auto value = [](QLineEdit* e) { return e->text().trimmed().toStdString(); };
    const AddEntries entries{value(ui.instance_entry), value(ui.company_entry),
                             value(ui.staff_entry), value(ui.email_entry), value(ui.country_entry)};
    if (!entries_complete(entries)) {
        show_warning("Warning", "Enter all details including company and country!");
        return;
    }
    run_action([entries] { add_entries(entries); });
}

}  // namespace zolt
