#include "app/action_context.h"

#include <string_view>

#include "app/diagnostics.h"
#include "firewall/public_ip.h"

namespace zolt {

ShownFailure print_failure(const char* where, const std::exception& e,
                           const std::string& shown_prefix) {
    const std::string_view place(where);
    const std::string trace_where(place.substr(0, place.find_last_not_of(':') + 1));
    // "Error in add_instance:" was caught in add_instance.
    std::string_view action = trace_where;
    for (std::string_view lead : {"Error in ", "Error "})
        if (action.starts_with(lead)) {
            action.remove_prefix(lead.size());
            break;
        }
    FailureDetails details = describe_failure(action, e);
    // AWS's words and the request id are what whoever runs the account needs; too long for a
    // status line, so they are on the console and in the details.
    print_line(std::string(place) + " " + e.what() + console_extras(details));
    print_trace(trace_where, e);
    return {shown_prefix + e.what(), std::move(details)};
}

void report_failure(ActionContext& context, const char* where, const std::exception& e,
                    const std::string& shown_prefix) {
    ShownFailure shown = print_failure(where, e, shown_prefix);
    context.failed(shown.text, std::move(shown.details));
}

std::string lookup_public_ip(ActionContext& context, const LookupConfig& config) {
    context.progress("Getting your public IP...");
    return fetch_public_ip(config);
}

}  // namespace zolt
