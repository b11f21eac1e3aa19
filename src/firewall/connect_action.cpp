#include "firewall/connect_action.h"

#include "app/settings.h"
#include "app/window.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "firewall/public_ip.h"
#include "instances/registrations.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

void replace_ip_public_ports() {
    const QString selection = instance_var().trimmed();
    if (selection.isEmpty()) {
        show_warning("Warning", "Select an instance first!");
        return;
    }
    BusyCursor busy;
    try {
        show_message("Getting your public IP...", "black");
        const std::string my_public_ip = fetch_public_ip(settings.lookup_config());
        aws::LightsailClient client(settings.client_config());
        UpdateOptions options;
        options.table = table.get();
        options.progress = [](const std::string& text) {
            show_message(QString::fromStdString(text), "black");
        };
        options.confirm = [](const std::string& question) {
            return ask_yes_no("Warning", QString::fromStdString(question));
        };
        const ConnectOutcome result =
            connect_replacing(client, table.get(), registrations_file(settings.INSTANCE_FILE),
                              selection.toStdString(), my_public_ip, options);
        show_message(QString::fromStdString(result.text), "green");
    } catch (const std::exception& e) {
        report_failure("Error in replace_ip_public_ports:", e);
    }
}

}  // namespace zolt
