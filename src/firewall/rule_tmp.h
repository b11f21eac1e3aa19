// TEMPORARY stand-in for the allow-list API that lands on main; removed on merge.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firewall/allow_list.h"

namespace zolt {

class RecordTable;

inline constexpr const char* OPEN_TO_ALL_V6 = "::/0";
inline constexpr std::size_t RULE_RANGE_LIMIT = 60;

struct PortRule {
    bool present = false;
    std::vector<std::string> cidrs;
    std::vector<std::string> ipv6_cidrs;
};
PortRule rule_of_port_states(const nlohmann::json& response);
PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name);

using Progress = std::function<void(const std::string&)>;

RevokeResult remove_range(aws::LightsailClient& client, RecordTable* table,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress = {});

}  // namespace zolt
