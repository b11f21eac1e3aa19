#include "app/action_context.h"

#include <string_view>

#include "app/diagnostics.h"
#include "firewall/public_ip.h"

namespace zolt {

ShownFailure print_failure(const char* where, const std::exception& e,
                           const std::string& shown_prefix) {
    // AWS's words and the request id are what whoever runs the account needs; too long for a
    // status line, so they are on the console and in the details.
    return {shown_failure_text(shown_prefix, e.what()), print_failure(std::string_view(where), e)};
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
