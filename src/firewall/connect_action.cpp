#include "firewall/connect_action.h"

#include "app/action_context.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/ownership.h"
#include "register/records.h"
#include "register/users_view.h"

namespace zolt {

bool connect_with_address(MainWindow& window, ActionContext& context, const std::string& key,
                          const std::string& ip) {
    Program& program = window.program();
    try {
        // Nothing is sent to AWS for a region no request could reach.
        if (auto problem = region_problem(program.settings)) throw std::runtime_error(*problem);
        aws::LightsailClient client(program.client_config());
        UpdateOptions options;
        options.table = &program.table;
        options.progress = [&context](const std::string& text) { context.progress(text); };
        options.confirm = [&context](const std::string& question) {
            return context.ask("Warning", question);
        };
        const ConnectOutcome result =
            connect_replacing(client, &program.table,
                              registrations_file(program.settings.INSTANCE_FILE), key, ip, options);
        if (!result.record_id.empty())
            context.update_view([&] { show_connected_ip(window, result.record_id, ip); });
        context.outcome(result.text, Tone::success);
        return true;
    } catch (const std::exception& e) {
        report_failure(context, "Error in replace_ip_public_ports:", e);
        return false;
    }
}

namespace {

// On the actions' thread.
void connect_selection(MainWindow& window, ActionContext& context, const std::string& selection) {
    std::string my_public_ip;
    try {
        // Nothing is sent, not even the address lookup, for a region no request could reach.
        if (auto problem = region_problem(window.program().settings))
            throw std::runtime_error(*problem);
        my_public_ip = lookup_public_ip(context, window.program().lookup_config());
    } catch (const std::exception& e) {
        report_failure(context, "Error in replace_ip_public_ports:", e);
        return;
    }
    connect_with_address(window, context, selection, my_public_ip);
}

}  // namespace

void replace_ip_public_ports(MainWindow& window) {
    const std::optional<QString> selection = window.selected_instance();
    if (!selection) return;
    const std::string key = selection->toStdString();
    const std::string server = split_instance_key(key).first;
    window.run([&window, key](ActionContext& context) { connect_selection(window, context, key); },
               QString::fromStdString(server));
}

}  // namespace zolt
