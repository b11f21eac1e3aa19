// The Lightsail port-state reader, and the edits made from what it read: whatever the service
// answers, connect never opens port 443 to everyone or to no one, and revoke never to no one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "firewall/address.h"
#include "firewall/port_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json response = nlohmann::json::parse(data, data + size, nullptr, false);
    if (response.is_discarded()) return 0;
    const zolt::PortRule rule = zolt::rule_of_port_states(response);
    const std::vector<std::string>& current = rule.cidrs;
    if (!response.is_object() || !response.contains("portStates") ||
        !response["portStates"].is_array())
        FUZZ_CHECK(current.empty() && !rule.present);
    if (!rule.present) FUZZ_CHECK(current.empty() && rule.ipv6_cidrs.empty());
    // Only IPv6 range text is ever sent back as one.
    for (const auto& c : rule.ipv6_cidrs) FUZZ_CHECK(zolt::is_ipv6_cidr(c));

    const std::string mine = "203.0.113.7/32";
    const auto with = zolt::cidrs_with(current, mine);
    FUZZ_CHECK(std::count(with.begin(), with.end(), mine) == 1);
    FUZZ_CHECK(std::find(with.begin(), with.end(), zolt::OPEN_TO_ALL) == with.end());
    for (const auto& c : current)  // nobody else loses access
        FUZZ_CHECK(c == zolt::OPEN_TO_ALL || std::find(with.begin(), with.end(), c) != with.end());

    const std::string target = current.empty() ? mine : current.front();
    bool fallback = false;
    const auto without = zolt::cidrs_without(current, target, &fallback);
    FUZZ_CHECK(!without.empty());
    FUZZ_CHECK(fallback == (without == std::vector<std::string>{zolt::fallback_ip} &&
                            std::all_of(current.begin(), current.end(),
                                        [&](const auto& c) { return c == target; })));
    if (target != zolt::fallback_ip)
        FUZZ_CHECK(std::find(without.begin(), without.end(), target) == without.end());
    return 0;
}
