// TEMPORARY stand-in for the allow-list API that lands on main; removed on merge.
#include "firewall/rule_tmp.h"

#include "aws/lightsail.h"

namespace zolt {

namespace {
std::vector<std::string> strings(const nlohmann::json& entry, const char* member) {
    std::vector<std::string> out;
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}
}  // namespace

PortRule rule_of_port_states(const nlohmann::json& response) {
    PortRule rule;
    if (!response.is_object() || !response.contains("portStates")) return rule;
    for (const auto& e : response["portStates"]) {
        if (!e.is_object()) continue;
        if (e.value("fromPort", -1) == VPN_PORT && e.value("toPort", -1) == VPN_PORT &&
            e.value("protocol", "") == std::string(VPN_PROTOCOL)) {
            rule.present = true;
            rule.cidrs = strings(e, "cidrs");
            rule.ipv6_cidrs = strings(e, "ipv6Cidrs");
            return rule;
        }
    }
    return rule;
}

PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name) {
    return rule_of_port_states(client.get_instance_port_states(instance_name));
}

RevokeResult remove_range(aws::LightsailClient& client, RecordTable*,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress) {
    try {
        if (progress) progress("Reading the allow-list of " + instance_name + "...");
        PortRule rule = read_rule(client, instance_name);
        auto keep = [&](const std::vector<std::string>& in) {
            std::vector<std::string> out;
            for (const auto& c : in)
                if (c != range) out.push_back(c);
            return out;
        };
        std::vector<std::string> v4 = keep(rule.cidrs), v6 = keep(rule.ipv6_cidrs);
        if (v4.empty() && v6.empty()) v4.push_back(fallback_ip);
        client.close_instance_public_ports(instance_name, port_info());
        nlohmann::json info = port_info(&v4);
        info["ipv6Cidrs"] = v6;
        client.open_instance_public_ports(instance_name, info);
        return {RevokeOutcome::changed, {}};
    } catch (const std::exception& e) {
        return {RevokeOutcome::failed, e.what()};
    }
}

}  // namespace zolt
