#include "firewall/connect_action.h"

#include <functional>
#include <stdexcept>

#include "app/action_context.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/cancel.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "firewall/public_ip.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/ownership.h"
#include "register/records.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// The address from `address`, which may wait for a lookup started before (it is called while
// the lease is taken).
bool connect_from(MainWindow& window, ActionContext& context, const std::string& key,
                  const std::function<std::string()>& address) {
    Program& program = window.program();
    try {
        // Nothing is sent to AWS for a region no request could reach.
        if (auto problem = region_problem(program.settings)) throw std::runtime_error(*problem);
        aws::LightsailClient client(program.client_config());
        UpdateOptions options;
        options.table = &program.table;
        options.give_back_later = true;  // when `result` goes, after the outcome is shown
        options.progress = [&context](const std::string& text) { context.progress(text); };
        options.confirm = [&context](const std::string& question) {
            return context.ask("Warning", question);
        };
        std::string ip;
        const ConnectOutcome result = connect_replacing(
            client, &program.table, registrations_file(program.settings.INSTANCE_FILE), key,
            [&] { return ip = address(); }, options);
        if (!result.record_id.empty())
            context.update_view([&] { show_connected_ip(window, result.record_id, ip); });
        context.outcome(result.text, Tone::success);
        return true;
    } catch (const std::exception& e) {
        report_failure(context, "Error in replace_ip_public_ports:", e);
        return false;
    }
}

// On the actions' thread.
void connect_selection(MainWindow& window, ActionContext& context, const std::string& selection) {
    // Nothing is sent, not even the address lookup, for a region no request could reach.
    if (auto problem = region_problem(window.program().settings)) {
        report_failure(context, "Error in replace_ip_public_ports:", std::runtime_error(*problem));
        return;
    }
    // Looked up while the lease is taken: the lease does not depend on the address.
    context.progress("Getting your public IP...");
    std::string ip;
    aws::Beside lookup(
        [&ip, config = window.program().lookup_config()] { ip = fetch_public_ip(config); });
    connect_from(window, context, selection, [&] {
        lookup.join();
        return ip;
    });
}

}  // namespace

bool connect_with_address(MainWindow& window, ActionContext& context, const std::string& key,
                          const std::string& ip) {
    return connect_from(window, context, key, [&ip] { return ip; });
}

void replace_ip_public_ports(MainWindow& window) {
    const std::optional<QString> selection = window.selected_instance();
    if (!selection) return;
    const std::string key = selection->toStdString();
    const std::string server = split_instance_key(key).first;
    window.run([&window, key](ActionContext& context) { connect_selection(window, context, key); },
               QString::fromStdString(server));
}

}  // namespace zolt
