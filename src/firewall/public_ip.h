// The machine's public IPv4 address, as a public echo service sees it.
#pragma once

#include <string>
#include <string_view>

namespace zolt {

// Dotted-decimal IPv4 exactly: four parts of 1-3 ASCII digits, each <= 255, no leading zeros.
bool is_valid_ipv4(std::string_view text);

// The "ip" member of the echo service's JSON answer; throws std::runtime_error when the body
// is not a JSON object or the member is missing or not a valid IPv4 address.
std::string parse_public_ip_answer(std::string_view body);

// One HTTPS GET of the echo service; the address text exactly as received.
// Throws std::runtime_error describing what went wrong.
std::string fetch_public_ip();

}  // namespace zolt
