// What is known of a failure, for its console line and the details dialog.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace zolt {

struct FailureDetails {
    std::string text;         // the status line's whole text
    std::string cause;        // what lies behind a text that only says what to do
    std::string action;       // the action, as a person names it ("Add Instance")
    std::string operation;    // the AWS operation that failed ("PutItem"), when one did
    std::string aws_message;  // the service's own words, when the text does not hold them
    std::string request_id;   // AWS's request id, when the service sent one
};

// The program's version, as CMake sets it.
std::string program_version();

// The action a failure was caught in, named as the window names it: "Connect & Replace IP" for
// replace_ip_public_ports, "Add Instance" for add_instance, ...; a name it does not know stays.
std::string action_title(std::string_view where);

// The facts of e (or of the AWS failure it carries nested inside it); text is left to the caller.
// action is where it was caught (the console's context: "add_instance"); the details name it with
// action_title.
FailureDetails describe_failure(std::string_view action, const std::exception& e);
FailureDetails describe_failure(std::string_view action, const std::exception_ptr& e);

// What a failure's console line adds to its text: AWS's message where the text replaced it, and
// the request id ("; AWS: ... (Request ID: ...)"). Empty when there is neither.
std::string console_extras(const FailureDetails& d);

// The status line's text of a failure: prefix + text, but a text that says first that port 443
// admits nobody or everybody ("Port 443 of vpn-a is closed to everyone: ...") keeps that first.
std::string shown_failure_text(std::string_view prefix, const std::string& text);
// Such a text: its details stay reachable until the next action.
bool says_port_exposed(std::string_view text);

// Each field of the dialog holds at most this many bytes of a text; the rest is cut.
inline constexpr std::size_t DETAILS_FIELD_LIMIT = 8000;

// The details dialog's text, which Copy copies: plain lines, each field bounded, control
// characters other than line breaks and tabs shown as their visible symbols.
std::string details_text(const FailureDetails& d);

}  // namespace zolt
