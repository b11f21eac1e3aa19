#include "register/add_action.h"

#include <QLineEdit>

#include "app/action_context.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/window.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/registration.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// On the actions' thread.
void add_entries(MainWindow& window, ActionContext& context, const AddEntries& entries) {
    Program& program = window.program();
    try {
        // Nothing is sent, not even the address lookup, for a region no request could reach.
        if (auto problem = region_problem(program.settings)) throw std::runtime_error(*problem);
        const std::string ip = lookup_public_ip(context, program.lookup_config());
        const AddOutcome added = add_registration(
            entries, ip, program.table, program.settings.INSTANCE_FILE,
            [&] {
                context.update_view([&window] {
                    populate_instance_dropdown(window);
                    update_local_table(window);
                });
            },
            [&] { context.progress("Saving the record..."); });
        if (!added.registration_error.empty())
            print_line("⚠ The registration of " + added.record.userName + " on " +
                       added.record.server + " was not noted on this machine (" +
                       added.registration_error + "): Connect will add addresses only");
        context.outcome("✅ Instance added: " + added.record.server + " (" + added.record.ip +
                            ") [not connected yet]",
                        Tone::success);
        context.update_view([&window] {
            const Widgets& w = window.widgets();
            for (QLineEdit* e :
                 {w.instance_entry, w.staff_entry, w.email_entry, w.country_entry, w.company_entry})
                e->clear();
        });
        refresh_all_users(window, context);
    } catch (const RecordNotSaved& e) {
        report_failure(context, "Error in add_instance:", e, "");  // the text says what happened
    } catch (const std::exception& e) {
        report_failure(context, "Error in add_instance:", e);
    }
}

}  // namespace

void add_instance(MainWindow& window) {
    const Widgets& w = window.widgets();
    auto value = [](QLineEdit* e) { return e->text().trimmed().toStdString(); };
    const AddEntries entries{value(w.instance_entry), value(w.company_entry), value(w.staff_entry),
                             value(w.email_entry), value(w.country_entry)};
    if (!entries_complete(entries)) {
        window.dialogs().warn("Warning", "Enter all details including company and country!");
        return;
    }
    window.run(
        [&window, entries](ActionContext& context) { add_entries(window, context, entries); });
}

}  // namespace zolt
