#include "firewall/allow_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <optional>

#include "app/diagnostics.h"
#include "app/settings.h"
#include "aws/error.h"
#include "aws/lightsail.h"

namespace zolt {

namespace {

using nlohmann::json;

// A port member as an integer: missing is -1, anything that is not a whole number is unusable.
std::optional<long long> port_of(const json& entry, const char* member) {
    auto it = entry.find(member);
    if (it == entry.end() || it->is_null()) return -1;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<std::string> protocol_of(const json& entry) {
    auto it = entry.find("protocol");
    if (it == entry.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    std::string p = it->get<std::string>();
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return p;
}

std::vector<std::string> ranges_of(const json& entry) {
    for (const char* member : {"cidrs", "ipv4Cidrs", "cidrList"}) {
        auto it = entry.find(member);
        if (it == entry.end() || !it->is_array() || it->empty()) continue;
        std::vector<std::string> out;
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    }
    return {};
}

bool is_gone(const std::exception& e) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    return aws_error && aws_error->code() == "NotFoundException";
}

}  // namespace

std::vector<std::string> cidrs_of_port_states(const json& response) {
    if (!response.is_object()) return {};
    auto states = response.find("portStates");
    if (states == response.end() || !states->is_array()) return {};
    for (const auto& entry : *states) {
        if (!entry.is_object()) continue;
        auto from = port_of(entry, "fromPort");
        auto to = port_of(entry, "toPort");
        auto protocol = protocol_of(entry);
        if (!from || !to || !protocol) continue;
        if (*from == VPN_PORT && *to == VPN_PORT && *protocol == VPN_PROTOCOL)
            return ranges_of(entry);
    }
    return {};
}

std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name) {
    try {
        return cidrs_of_port_states(client.get_instance_port_states(instance_name));
    } catch (const std::exception& e) {
        std::cout << "Error fetching current CIDRs: " << e.what() << std::endl;
        print_trace("get_current_cidrs", e);
        throw;
    }
}

std::string format_cidr_list(const std::vector<std::string>& cidrs) {
    std::string out = "[";
    for (size_t i = 0; i < cidrs.size(); ++i) {
        if (i) out += ", ";
        out += "'" + cidrs[i] + "'";
    }
    return out + "]";
}

std::vector<std::string> cidrs_without(const std::vector<std::string>& current,
                                       const std::string& target_cidr, bool* used_fallback) {
    std::vector<std::string> updated;
    for (const auto& c : current)
        if (c != target_cidr) updated.push_back(c);
    if (used_fallback) *used_fallback = updated.empty();
    // The rule is never reopened with an empty list.
    if (updated.empty()) updated.push_back(fallback_ip);
    return updated;
}

std::vector<std::string> cidrs_with(const std::vector<std::string>& current,
                                    const std::string& new_cidr) {
    std::vector<std::string> updated;
    for (const auto& c : current)
        if (c != OPEN_TO_ALL && std::find(updated.begin(), updated.end(), c) == updated.end())
            updated.push_back(c);
    if (std::find(updated.begin(), updated.end(), new_cidr) == updated.end())
        updated.push_back(new_cidr);
    return updated;
}

json port_info(const std::vector<std::string>* cidrs) {
    json info = {{"fromPort", VPN_PORT}, {"toPort", VPN_PORT}, {"protocol", VPN_PROTOCOL}};
    if (cidrs) info["cidrs"] = *cidrs;
    return info;
}

void replace_allow_list(aws::LightsailClient& client, const std::string& instance_name,
                        const std::vector<std::string>& previous,
                        const std::vector<std::string>& updated) {
    if (updated.empty()) throw std::logic_error("refusing to open port 443 for no address");
    client.close_instance_public_ports(instance_name, port_info());
    try {
        client.open_instance_public_ports(instance_name, port_info(&updated));
    } catch (const std::exception& open_failure) {
        // Without this the port would stay closed to everyone, in silence.
        if (previous.empty()) throw;
        try {
            client.open_instance_public_ports(instance_name, port_info(&previous));
        } catch (const std::exception& restore_failure) {
            throw std::runtime_error(std::string(open_failure.what()) + "; port 443 of " +
                                     instance_name +
                                     " is now closed: restoring its previous allow-list failed: " +
                                     restore_failure.what());
        }
        throw;
    }
}

void connect_address(aws::LightsailClient& client, const std::string& server_name,
                     const std::string& ip) {
    const std::string new_cidr = ip + "/32";
    std::vector<std::string> previous = get_current_cidrs(client, server_name);
    replace_allow_list(client, server_name, previous, cidrs_with(previous, new_cidr));
}

RevokeResult revoke_ip(const std::string& instance_name, const std::string& ip) {
    std::cout << "\n🔹 Starting revoke_ip for instance '" << instance_name << "' and IP '" << ip
              << "'" << std::endl;
    bool read = false;
    try {
        aws::LightsailClient client(settings.client_config());
        std::cout << "✅ Connected to Lightsail client" << std::endl;
        std::vector<std::string> current_cidrs = get_current_cidrs(client, instance_name);
        read = true;
        std::cout << "Current allowed CIDRs on port 443: " << format_cidr_list(current_cidrs)
                  << std::endl;
        const std::string target_cidr = ip + "/32";
        bool used_fallback = false;
        std::vector<std::string> updated_cidrs =
            cidrs_without(current_cidrs, target_cidr, &used_fallback);
        if (used_fallback)
            std::cout << "⛔ No IPs left after removing " << target_cidr << ", using fallback "
                      << fallback_ip << std::endl;
        replace_allow_list(client, instance_name, current_cidrs, updated_cidrs);
        std::cout << "✅ Successfully updated CIDRs for " << instance_name << ": "
                  << format_cidr_list(updated_cidrs) << std::endl;
        return {RevokeOutcome::changed, {}};
    } catch (const std::exception& e) {
        std::cout << "❌ Error in revoke_ip: " << e.what() << std::endl;
        print_trace("revoke_ip", e);
        // Only the read can tell that the instance is gone: a NotFound from the close or the open
        // leaves the address where it was (or restored), so its record must stay.
        return {!read && is_gone(e) ? RevokeOutcome::instance_gone : RevokeOutcome::failed,
                e.what()};
    }
}

}  // namespace zolt
