// The machine's public IPv4 address, as a public echo service sees it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zolt {

namespace aws {
class KeptConnections;
}

// Where the lookup asks and how long it waits. Filled in one place (Settings::lookup_config).
struct LookupConfig {
    // Answers over IPv4 only, so a dual-stack machine still gets the address its firewall rules
    // need.
    std::string url = "https://api.ipify.org/";
    std::chrono::milliseconds connect_timeout{10000};
    // Each wait for data once connected.
    std::chrono::milliseconds data_wait{10000};
    std::string extra_ca_file;  // trusted besides the system roots (tests only)
    // Where the lookup leaves its connection for the next one (aws/https.h); none: it ends with
    // the lookup.
    std::shared_ptr<aws::KeptConnections> kept_connections;
};

// The "ip" member of the echo service's JSON answer; throws DetailedError (aws/error.h) when the
// body is not a JSON object or the member is missing or not a valid IPv4 address.
std::string parse_public_ip_answer(std::string_view body);

// One HTTPS GET of the echo service; the address text exactly as received.
// Throws DetailedError: the text says what went wrong, the details hold curl's wording and an
// excerpt of the answer.
std::string fetch_public_ip(const LookupConfig& config);

}  // namespace zolt
