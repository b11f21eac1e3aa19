#include "firewall/connect_action.h"

#include "app/action_runner.h"
#include "app/program.h"
#include "app/window.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/ownership.h"
#include "register/records.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// On the actions' thread.
void connect_selection(const QString& selection) {
    try {
        const std::string my_public_ip = lookup_public_ip();
        aws::LightsailClient client(program().client_config());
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
        if (!result.record_id.empty())
            on_event_thread([&] { show_connected_ip(result.record_id, my_public_ip); });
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
