// The 443/tcp allow-list of a Lightsail instance: reading it, and the edits connect and revoke
// make.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zolt {

namespace aws {
class LightsailClient;
}

inline constexpr int VPN_PORT = 443;
inline constexpr const char* VPN_PROTOCOL = "tcp";
inline constexpr const char* fallback_ip = "192.168.1.1/32";
inline constexpr const char* OPEN_TO_ALL = "0.0.0.0/0";

// The ranges of the first 443/tcp entry of a GetInstancePortStates response; empty when there
// is none. Entries that cannot be examined are skipped.
std::vector<std::string> cidrs_of_port_states(const nlohmann::json& response);

// Reads the instance's allow-list. A failed call is printed and then thrown: treating it as an
// empty list would make the next update wipe everyone else's addresses.
std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name);

// "['a', 'b']", as the console lines show lists.
std::string format_cidr_list(const std::vector<std::string>& cidrs);

// The list without every entry equal to target_cidr; the fallback range when nothing is left.
std::vector<std::string> cidrs_without(const std::vector<std::string>& current,
                                       const std::string& target_cidr, bool* used_fallback);

// The list without 0.0.0.0/0 and duplicates, with new_cidr at the end unless already there.
std::vector<std::string> cidrs_with(const std::vector<std::string>& current,
                                    const std::string& new_cidr);

// portInfo of the 443/tcp rule, with cidrs when given.
nlohmann::json port_info(const std::vector<std::string>* cidrs = nullptr);

// Closes the rule and opens it with `updated`. When the open fails after the close, the rule is
// reopened once with `previous` and the open's failure is thrown; if that restore fails as
// well, the thrown text says that port 443 of the instance is now closed.
void replace_allow_list(aws::LightsailClient& client, const std::string& instance_name,
                        const std::vector<std::string>& previous,
                        const std::vector<std::string>& updated);

// Puts ip + "/32" on the instance's allow-list (dropping 0.0.0.0/0); throws on failure.
void connect_address(aws::LightsailClient& client, const std::string& server_name,
                     const std::string& ip);

// instance_gone: reading the allow-list answered NotFound.
enum class RevokeOutcome { changed, instance_gone, failed };

struct RevokeResult {
    RevokeOutcome outcome = RevokeOutcome::failed;
    std::string error;  // the failure's text unless changed
};

// Takes ip + "/32" off the instance's allow-list, printing its progress. Never throws.
RevokeResult revoke_ip(const std::string& instance_name, const std::string& ip);

}  // namespace zolt
