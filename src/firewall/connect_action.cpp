#include "firewall/connect_action.h"

#include "app/action_runner.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

// On the actions' thread.
void connect_selection(const QString& selection) {
    try {
        // Nothing is sent, not even the address lookup, for a region no request could reach.
        if (auto problem = region_problem(program().settings)) throw std::runtime_error(*problem);
        const std::string my_public_ip = lookup_public_ip();
        aws::LightsailClient client(program().settings.client_config());
        UpdateOptions options;
        options.table = &program().table;
        options.progress = [](const std::string& text) {
            show_message(QString::fromStdString(text), "black");
        };
        options.confirm = [](const std::string& question) {
            return ask_yes_no("Warning", QString::fromStdString(question));
        };
        const ConnectOutcome result = connect_replacing(
            client, &program().table, registrations_file(program().settings.INSTANCE_FILE),
            selection.toStdString(), my_public_ip, options);
        show_message(QString::fromStdString(result.text), "green");
    } catch (const std::exception& e) {
        report_failure("Error in replace_ip_public_ports:", e);
    }
}

}  // namespace

void replace_ip_public_ports() {
    const std::optional<QString> selection = selected_instance();
    if (!selection) return;
    const std::string server = split_instance_key(selection->toStdString()).first;
    run_action([key = *selection] { connect_selection(key); }, QString::fromStdString(server));
}

}  // namespace zolt
