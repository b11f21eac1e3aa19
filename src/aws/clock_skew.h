// The difference between this machine's clock and the services', learnt from their Date header
// when they refuse a request as too old or too new. Kept for the run, for every client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws/error.h"

namespace zolt::aws {

// What a request is signed with: local plus the learnt offset (zero until a service objected).
std::chrono::system_clock::time_point signing_time(std::chrono::system_clock::time_point local);
std::chrono::seconds clock_offset();
void set_clock_offset(std::chrono::seconds offset);  // tests

// RequestTimeTooSkewed and its kin, or a signature error whose text says the time is off.
bool is_clock_skew_error(const AwsError& e);

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT" (the only form the services send).
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text);

// After a refused request: when e is a skew error and the Date header shows a clock that differs
// from local (the time the request was signed by, before any offset) by more than what the
// offset already covers, takes the new offset and returns true: sign again.
bool learn_clock_offset(const AwsError& e, const std::string& date_header,
                        std::chrono::system_clock::time_point local);

}  // namespace zolt::aws
