// The console: every line the program prints on standard output and every failure detail on
// the error stream goes through here, so that tests can take it over.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "app/failure.h"

namespace zolt {

// Where console text goes. Each member gets whole lines, newline included; an empty member
// writes to the real stream.
struct ConsoleSink {
    std::function<void(std::string_view text)> out;  // standard output
    std::function<void(std::string_view text)> err;  // the error stream
};

// Puts sink in place and returns the one it replaces.
ConsoleSink set_console_sink(ConsoleSink sink);

// line and a newline on standard output, flushed at once: a handler may block on the network
// right after it.
void print_line(std::string_view line);
// line and a newline on the error stream.
void print_error_line(std::string_view line);

// Writes the failure's details to the error stream: where it was caught, its type and text,
// the details of a DetailedError (aws/error.h: addresses, request id, curl's wording, an excerpt
// of the answer), and any nested failures it carries.
void print_trace(std::string_view where, const std::exception& e);

// An action's failure on the console, as the window reports one: "{context} {error}{extras}" on
// standard output ("Error in replace_ip_public_ports: ..."), the details on the error stream;
// returns the failure's facts.
FailureDetails print_failure(std::string_view context, const std::exception& e);

}  // namespace zolt
