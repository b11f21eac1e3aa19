// Console diagnostics of failures.
#pragma once

#include <exception>
#include <string_view>

namespace zolt {

// Writes the failure's details to the error stream: where it was caught, its type and text,
// the details of a DetailedError (aws/error.h: addresses, request id, curl's wording, an excerpt
// of the answer), and any nested failures it carries.
void print_trace(std::string_view where, const std::exception& e);

}  // namespace zolt
